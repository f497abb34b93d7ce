// Names and descriptions of the stand-in's error codes.
#include <kova_internal/error_reason.hpp>

#include <kova/error.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Each thread has its own buffer, so one thread's failure text never overwrites another's; the
// pointer handed out by priv_kova_last_error_reason stays valid but its text changes on that
// thread's next set or clear.
thread_local char error_reason[512];

struct error_text {
	const char *name;
	const char *descr;
};

// lookup reads entry i for code i, so the entries must stay in code order: inserting one shifts
// the text of every later code.
constexpr error_text error_texts[] = {
	{"KOVA_SUCCESS", "Success"},
	{"KOVA_ERROR_UNKNOWN", "Unknown error"},
	{"KOVA_ERROR_NOT_PERMITTED", "Operation not permitted"},
	{"KOVA_ERROR_IN_USE", "Resource is in use"},
	{"KOVA_ERROR_NOT_SUPPORTED", "Operation not supported"},
	{"KOVA_ERROR_AGAIN", "Resource temporarily unavailable, try again"},
	{"KOVA_ERROR_INVALID_VALUE", "Invalid input"},
	{"KOVA_ERROR_NO_MEMORY", "Memory or resources exhausted"},
	{"KOVA_ERROR_INITIALIZATION", "Initialization failed"},
	{"KOVA_ERROR_TIME_OUT", "Operation timed out"},
	{"KOVA_ERROR_SHUTDOWN", "Shutdown in progress"},
	{"KOVA_ERROR_CONNECTION_RESET", "Connection reset by peer"},
	{"KOVA_ERROR_CONNECTION_ABORTED", "Connection aborted"},
	{"KOVA_ERROR_CONNECTION_INPROGRESS", "Connection in progress"},
	{"KOVA_ERROR_NOT_CONNECTED", "Not connected"},
	{"KOVA_ERROR_NO_LOCK", "Unable to acquire lock"},
	{"KOVA_ERROR_NOT_FOUND", "Resource not found"},
	{"KOVA_ERROR_IO_FAILED", "Input/output operation failed"},
	{"KOVA_ERROR_BAD_STATE", "Bad state"},
	{"KOVA_ERROR_UNSUPPORTED_VERSION", "Unsupported version"},
	{"KOVA_ERROR_OPERATING_SYSTEM", "Operating system call failed"},
	{"KOVA_ERROR_DRIVER", "Driver call failed"},
	{"KOVA_ERROR_UNEXPECTED", "Unexpected failure"},
	{"KOVA_ERROR_ALREADY_EXIST", "Resource already exists"},
	{"KOVA_ERROR_FULL", "Resource is full"},
	{"KOVA_ERROR_EMPTY", "Resource is empty"},
	{"KOVA_ERROR_IN_PROGRESS", "Operation in progress"},
	{"KOVA_ERROR_TOO_BIG", "Data too big"},
};

constexpr error_text unrecognized{"KOVA_ERROR_UNRECOGNIZED", "Unrecognized error code"};

const error_text &lookup(kova_error error)
{
	// With 28 entries, codes 0 to 27 find their own entry and 28 or above gets the unrecognized
	// texts, so callers always get a non-null string.
	return error < sizeof(error_texts) / sizeof(error_texts[0]) ? error_texts[error] : unrecognized;
}

} // namespace

namespace kova::sdk {

void clear_error_reason() noexcept
{
	// Only the first byte is cleared; readers see an empty text.
	error_reason[0] = '\0';
}

void set_error_reason(const char *format, ...) noexcept
{
	va_list args;
	va_start(args, format);
	// Text beyond 511 characters is cut, and the buffer stays terminated. A negative result means
	// formatting failed, so the reason is emptied rather than left partly written.
	if (std::vsnprintf(error_reason, sizeof(error_reason), format, args) < 0)
		error_reason[0] = '\0';
	va_end(args);
}

} // namespace kova::sdk

KOVA_EXPORT const char *kova_error_get_name(kova_error error)
{
	return lookup(error).name;
}

KOVA_EXPORT const char *kova_error_get_descr(kova_error error)
{
	return lookup(error).descr;
}

KOVA_EXPORT const char *priv_kova_strerror(int errnum, char *buf, size_t buflen)
{
	if (buf == nullptr || buflen == 0)
		return nullptr;
	// GNU strerror_r may return a static text instead of filling buf.
	const char *text = strerror_r(errnum, buf, buflen);
	if (text != buf) {
		// Copies at most buflen - 1 bytes so the terminator fits: with buflen 8, a 20-character
		// text keeps its first 7 characters.
		size_t const length = std::min(std::strlen(text), buflen - 1);
		std::memcpy(buf, text, length);
		buf[length] = '\0';
	}
	return buf;
}

KOVA_EXPORT const char *priv_kova_last_error_reason(void)
{
	return error_reason;
}

// Encoders and decoders of the version-1 messages.
#include "companion/api/v1/codecs.hpp"

#include "kova_exception.hpp"
#include "utility/escape_non_printable.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kova::bench::companion::api::v1 {
namespace {

// Room to set aside for a list announced by the peer: never more elements than
// the rest of the body can hold.
size_t bounded_reservation(const message_buffer &buffer, size_t offset, uint64_t count, size_t element_size)
{
	// An announced count of 2^40 with 80 body bytes left and 8-byte elements reserves only 10.
	// Reading still loops over the full count and ends by throwing once the body runs out.
	return static_cast<size_t>(std::min<uint64_t>(count, buffer.remaining_body(offset) / element_size));
}

void write_versions(message_buffer &buffer, const std::vector<version> &versions)
{
	// The layout is a u64 count, then each version as u32 major and u32 minor, which is the 8-byte
	// element that read_versions passes to bounded_reservation.
	buffer.append_body(static_cast<uint64_t>(versions.size()));
	for (const version &v : versions) {
		buffer.append_body(v.major);
		buffer.append_body(v.minor);
	}
}

void read_versions(const message_buffer &buffer, size_t &offset, std::vector<version> &versions)
{
	uint64_t count = 0;
	buffer.read_body_or_throw(offset, count);
	// The reservation adds to the current size because decoding appends to whatever the list
	// already holds.
	versions.reserve(versions.size() + bounded_reservation(buffer, offset, count, 2 * sizeof(uint32_t)));
	for (uint64_t i = 0; i < count; ++i) {
		version v{};
		buffer.read_body_or_throw(offset, v.major);
		buffer.read_body_or_throw(offset, v.minor);
		versions.push_back(v);
	}
}

void write_byte_vectors(message_buffer &buffer, const std::vector<std::vector<char>> &vectors)
{
	buffer.append_body(static_cast<uint64_t>(vectors.size()));
	for (const auto &bytes : vectors)
		buffer.append_body(bytes);
}

// A list of byte runs, each a vector of its own or a view into the buffer.
template <typename Run>
void read_byte_vectors(const message_buffer &buffer, size_t &offset, std::vector<Run> &vectors)
{
	uint64_t count = 0;
	buffer.read_body_or_throw(offset, count);
	// Each run takes at least its 8-byte length prefix, even when it is empty, so 8 bytes bound
	// how many runs can remain.
	vectors.reserve(vectors.size() + bounded_reservation(buffer, offset, count, sizeof(uint64_t)));
	for (uint64_t i = 0; i < count; ++i) {
		// With std::vector<char> each run is copied; with a span it points into the buffer. The
		// read_body overload is chosen by the type.
		Run bytes;
		buffer.read_body_or_throw(offset, bytes);
		vectors.push_back(std::move(bytes));
	}
}

// Ids are written in the set's iteration order, not sorted, and an empty set gives an empty
// string.
std::string cores_to_text(const std::unordered_set<uint16_t> &cores)
{
	std::string text;
	for (uint16_t core : cores) {
		if (!text.empty())
			text += ',';
		text += std::to_string(core);
	}
	return text;
}

bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Each piece between commas, white space around it ignored, must be a decimal
// core id of at most 65535.
void text_to_cores(const std::string &text, std::unordered_set<uint16_t> &cores)
{
	// An empty text means no cores. A lone "," is not empty: its first piece is empty and throws.
	if (text.empty())
		return;
	size_t start = 0;
	for (;;) {
		size_t const comma = text.find(',', start);
		size_t const end = comma == std::string::npos ? text.size() : comma;
		size_t first = start;
		size_t last = end;
		while (first < last && is_blank(text[first]))
			++first;
		while (last > first && is_blank(text[last - 1]))
			--last;
		std::string_view const piece{text.data() + first, last - first};
		uint32_t value = 0;
		// An empty piece, as in "1,,2", a trailing "1," or "  ", is rejected.
		bool valid = !piece.empty();
		for (char c : piece) {
			// Checking before each multiply keeps the value within uint32. "123456789" stops at
			// 123456 on the next digit, while "70000" leaves the loop and is caught by the check
			// below.
			if (c < '0' || c > '9' || value > 65535) {
				valid = false;
				break;
			}
			value = value * 10 + static_cast<uint32_t>(c - '0');
		}
		if (!valid || value > 65535)
			KOVA_THROW(KOVA_ERROR_INVALID_VALUE,
				   "Invalid core id: \"" + utility::escape_non_printable(piece) + "\"");
		// Repeated ids collapse, and ids are added to whatever the set already holds.
		cores.insert(static_cast<uint16_t>(value));
		if (comma == std::string::npos)
			return;
		start = comma + 1;
	}
}

// Body items of each type, in field order. Types without fields have none.
template <typename T>
void write_fields(message_buffer &, const T &)
{
}

// The default reads nothing, so any body bytes are ignored.
template <typename T>
void read_fields(const message_buffer &, size_t &, T &)
{
}

template <>
void write_fields(message_buffer &buffer, const error_response &m)
{
	// The code is written as u32 and read back through a u32 before being assigned to the field.
	buffer.append_body(static_cast<uint32_t>(m.error_code));
	buffer.append_body(m.message);
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, error_response &m)
{
	uint32_t code = 0;
	buffer.read_body_or_throw(offset, code);
	m.error_code = code;
	buffer.read_body_or_throw(offset, m.message);
}

template <>
void write_fields(message_buffer &buffer, const hello_response &m)
{
	write_versions(buffer, m.supported_api_versions);
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, hello_response &m)
{
	read_versions(buffer, offset, m.supported_api_versions);
}

template <>
void write_fields(message_buffer &buffer, const hello_request &m)
{
	write_versions(buffer, m.supported_api_versions);
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, hello_request &m)
{
	read_versions(buffer, offset, m.supported_api_versions);
}

template <>
void write_fields(message_buffer &buffer, const create_remote_mmaps_response &m)
{
	write_byte_vectors(buffer, m.exported_mmaps);
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, create_remote_mmaps_response &m)
{
	read_byte_vectors(buffer, offset, m.exported_mmaps);
}

template <>
void write_fields(message_buffer &buffer, const create_remote_mmaps_with_data_request &m)
{
	write_byte_vectors(buffer, m.buffers);
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, create_remote_mmaps_with_data_request &m)
{
	read_byte_vectors(buffer, offset, m.buffers);
}

template <>
void write_fields(message_buffer &buffer, const create_uninitialized_remote_mmaps_request &m)
{
	// The count comes first and then the size. Reading must take them in the same order, because
	// body items carry no tags.
	buffer.append_body(m.mmap_count);
	buffer.append_body(m.mmap_size);
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, create_uninitialized_remote_mmaps_request &m)
{
	buffer.read_body_or_throw(offset, m.mmap_count);
	buffer.read_body_or_throw(offset, m.mmap_size);
}

template <>
void write_fields(message_buffer &buffer, const get_environment_information_response &m)
{
	buffer.append_body(m.information);
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, get_environment_information_response &m)
{
	buffer.read_body_or_throw(offset, m.information);
}

template <>
void write_fields(message_buffer &buffer, const configure_worker_pool_request &m)
{
	// Cores are sent as text. Decoding parses the text and throws INVALID_VALUE for a bad id,
	// which decode_api_message then rewraps with the type's name.
	buffer.append_body(cores_to_text(m.cores));
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, configure_worker_pool_request &m)
{
	std::string text;
	buffer.read_body_or_throw(offset, text);
	text_to_cores(text, m.cores);
}

template <>
void write_fields(message_buffer &buffer, const create_worker_response &m)
{
	buffer.append_body(m.worker_id);
	// The worker id comes before the fields, in the same order as read_fields below.
	buffer.append_body(m.fields);
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, create_worker_response &m)
{
	buffer.read_body_or_throw(offset, m.worker_id);
	buffer.read_body_or_throw(offset, m.fields);
}

template <>
void write_fields(message_buffer &buffer, const create_worker_request &m)
{
	buffer.append_body(m.worker_type);
	buffer.append_body(m.command);
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, create_worker_request &m)
{
	buffer.read_body_or_throw(offset, m.worker_type);
	buffer.read_body_or_throw(offset, m.command);
}

template <>
void write_fields(message_buffer &buffer, const stop_worker_request &m)
{
	buffer.append_body(m.worker_id);
}

template <>
void read_fields(const message_buffer &buffer, size_t &offset, stop_worker_request &m)
{
	buffer.read_body_or_throw(offset, m.worker_id);
}

} // namespace

template <typename T>
void throw_if_message_is_not_a(const message_buffer &buffer)
{
	// Only the major version and the type id are compared, so a message of any minor version
	// passes.
	if (is_a<T>(buffer))
		return;
	version const v = buffer.get_api_version();
	KOVA_THROW(KOVA_ERROR_INVALID_VALUE,
		   "Unable to interpret a message of api version: " + std::to_string(v.major) + "." +
			   std::to_string(v.minor) + ", type : " + std::to_string(buffer.get_message_type_id()) +
			   " using a codec for api version: 1.24, type " + std::to_string(T::type_id));
}

template <typename T>
message_buffer &encode_api_message(const T &message, message_buffer &buffer)
{
	// clear_body keeps any existing header and drops the old body, so a reused buffer holds only
	// this message. The setters then grow a shorter frame to the header's size.
	buffer.clear_body();
	try {
		buffer.set_api_version(api_version);
		buffer.set_message_type_id(T::type_id);
		buffer.set_message_id(message.id);
		write_fields(buffer, message);
	} catch (const std::runtime_error &e) {
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unable to format " + std::string{T::type_name} + ": " + e.what());
	}
	return buffer;
}

template <typename T>
void decode_api_message(const message_buffer &buffer, T &message)
{
	// The header is checked before the id or any field is read.
	throw_if_message_is_not_a<T>(buffer);
	message.id = buffer.get_message_id();
	try {
		size_t offset = 0;
		read_fields(buffer, offset, message);
	} catch (const kova::exception &e) {
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE,
			   "Unable to parse malformed " + std::string{T::type_name} + ": " + e.what());
	}
}

void decode_with_data_views(const message_buffer &buffer, uint64_t &id, std::vector<utility::span<char const>> &contents)
{
	using request = create_remote_mmaps_with_data_request;
	throw_if_message_is_not_a<request>(buffer);
	id = buffer.get_message_id();
	try {
		size_t offset = 0;
		// The runs are spans into `buffer`, so no bytes are copied.
		read_byte_vectors(buffer, offset, contents);
	} catch (const kova::exception &e) {
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE,
			   "Unable to parse malformed " + std::string{request::type_name} + ": " + e.what());
	}
}

// Explicit instantiations let other files link to the templates defined here. A type missing from
// KOVA_V1_MESSAGE_TYPES has no encoder, decoder or type check to link against.
#define KOVA_V1_CODEC(T)                                                                                       \
	template message_buffer &encode_api_message<T>(const T &, message_buffer &);                           \
	template void decode_api_message<T>(const message_buffer &, T &);                                      \
	template void throw_if_message_is_not_a<T>(const message_buffer &);

KOVA_V1_MESSAGE_TYPES(KOVA_V1_CODEC)

#undef KOVA_V1_CODEC

} // namespace kova::bench::companion::api::v1

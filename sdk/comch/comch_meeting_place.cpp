// Where the clients and servers of one user meet: a directory only that user can enter, holding
// each server name's socket and lock file. Sockets in the file system, unlike abstract ones, reach
// across network namespaces. A refusal leaves its reason (priv_kova_last_error_reason);
// priv_kova_comch_meeting_place names the place in the same words.
#include "comch_shared.hpp"

#include <kova_internal/error_reason.hpp>

#include <kova/comch.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kova::sdk::comch {
namespace {

// The longest socket path, without its terminating zero.
constexpr std::size_t max_socket_path = sizeof(sockaddr_un::sun_path) - 1;

const char *chosen_dir() noexcept
{
	const char *chosen = std::getenv(meeting_dir_variable);
	return chosen != nullptr && chosen[0] != '\0' ? chosen : nullptr;
}

// The default place's path, "<default_meeting_dir>-<uid>"; snprintf's result.
int write_default_dir(char *dir, std::size_t len) noexcept
{
	return std::snprintf(dir, len, "%s-%u", default_meeting_dir, static_cast<unsigned>(::geteuid()));
}

// Where the place's path came from.
const char *place_origin() noexcept
{
	return chosen_dir() != nullptr ? meeting_dir_variable : "the default; KOVA_COMCH_DIR chooses another";
}

// Names the place, where its path came from and why it cannot be used.
void refuse_place(const char *dir, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
void refuse_place(const char *dir, const char *format, ...) noexcept
{
	char why[256];
	va_list args;
	va_start(args, format);
	if (std::vsnprintf(why, sizeof(why), format, args) < 0)
		why[0] = '\0';
	va_end(args);
	set_error_reason("comch meeting place \"%s\" (%s) refused: %s", dir, place_origin(), why);
}

} // namespace

bool valid_name(const char *name) noexcept
{
	if (name == nullptr || name[0] == '\0') {
		set_error_reason("comch server name refused: it is empty");
		return false;
	}
	if (std::strlen(name) > max_name_len) {
		set_error_reason("comch server name \"%s\" refused: longer than %u bytes", name, max_name_len);
		return false;
	}
	// Its files lie in the meeting place, under the name itself.
	if (std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
		set_error_reason("comch server name \"%s\" refused: a name may not hold '/' nor be \".\" or \"..\"",
				 name);
		return false;
	}
	return true;
}

bool meeting_dir(char *dir, std::size_t len) noexcept
{
	const char *chosen = chosen_dir();
	if (chosen != nullptr && chosen[0] != '/') {
		refuse_place(chosen, "a relative path; the two sides of an ssh link would each resolve it from "
				     "their own working directory");
		return false;
	}
	int written = 0;
	if (chosen != nullptr)
		written = std::snprintf(dir, len, "%s", chosen);
	else
		written = write_default_dir(dir, len);
	if (written <= 0 || static_cast<std::size_t>(written) >= len) {
		refuse_place(chosen != nullptr ? chosen : default_meeting_dir,
			     "%d bytes, too long for a socket path (at most %zu bytes with the server name)", written,
			     max_socket_path);
		return false;
	}
	// A trailing slash would make O_NOFOLLOW follow a link.
	for (std::size_t end = static_cast<std::size_t>(written); end > 1 && dir[end - 1] == '/'; --end)
		dir[end - 1] = '\0';
	return true;
}

bool prepare_meeting_dir() noexcept
{
	char dir[sizeof(sockaddr_un::sun_path)];
	if (!meeting_dir(dir, sizeof(dir)))
		return false;
	if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
		refuse_place(dir, "cannot be made: %s", std::strerror(errno));
		return false;
	}
	// A link or anything but a directory is refused here (ENOTDIR or ELOOP).
	int const fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		int const error = errno;
		struct stat named {};
		if (::lstat(dir, &named) == 0 && S_ISLNK(named.st_mode))
			refuse_place(dir, "a symbolic link");
		else if (error == ENOTDIR)
			refuse_place(dir, "not a directory");
		else
			refuse_place(dir, "cannot be opened: %s", std::strerror(error));
		return false;
	}
	struct stat found {};
	bool const seen = ::fstat(fd, &found) == 0;
	int const error = errno;
	::close(fd);
	if (!seen) {
		refuse_place(dir, "cannot be examined: %s", std::strerror(error));
		return false;
	}
	if (found.st_uid != ::geteuid()) {
		refuse_place(dir, "owned by another user (uid %u, not %u)", static_cast<unsigned>(found.st_uid),
			     static_cast<unsigned>(::geteuid()));
		return false;
	}
	if ((found.st_mode & 077) != 0) {
		refuse_place(dir, "open to others (mode %04o; only its owner may have access)",
			     static_cast<unsigned>(found.st_mode & 07777));
		return false;
	}
	return true;
}

bool socket_path(const char *name, char *path, std::size_t len, const char *suffix) noexcept
{
	if (!valid_name(name))
		return false;
	char dir[sizeof(sockaddr_un::sun_path)];
	if (!meeting_dir(dir, sizeof(dir)))
		return false;
	int const written = std::snprintf(path, len, "%s/%s%s", dir, name, suffix);
	if (written <= 0 || static_cast<std::size_t>(written) >= len) {
		refuse_place(dir, "too long for a socket path: with the server name \"%s\" it takes %d bytes, "
				  "at most %zu fit",
			     name, written, len - 1);
		return false;
	}
	return true;
}

} // namespace kova::sdk::comch

KOVA_EXPORT const char *priv_kova_comch_meeting_place(void)
{
	thread_local char described[PATH_MAX + 128];
	const char *place = kova::sdk::comch::chosen_dir();
	char default_dir[PATH_MAX];
	if (place == nullptr) {
		kova::sdk::comch::write_default_dir(default_dir, sizeof(default_dir));
		place = default_dir;
	}
	std::snprintf(described, sizeof(described), "comch meeting place \"%s\" (%s)", place,
		      kova::sdk::comch::place_origin());
	return described;
}

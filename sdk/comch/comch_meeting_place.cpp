// Where the clients and servers of one user meet: a directory only that user can enter, holding
// each server name's socket and lock file. Sockets in the file system, unlike abstract ones, reach
// across network namespaces.
#include "comch_shared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kova::sdk::comch {

bool meeting_dir(char *dir, std::size_t len) noexcept
{
	const char *chosen = std::getenv(meeting_dir_variable);
	int written = 0;
	if (chosen != nullptr && chosen[0] != '\0')
		written = std::snprintf(dir, len, "%s", chosen);
	else
		written = std::snprintf(dir, len, "%s-%u", default_meeting_dir, static_cast<unsigned>(::geteuid()));
	if (written <= 0 || static_cast<std::size_t>(written) >= len)
		return false;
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
	if (::mkdir(dir, 0700) != 0 && errno != EEXIST)
		return false;
	// A link (ELOOP) or anything but a directory (ENOTDIR) is refused here.
	int const fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat found {};
	bool const ours = ::fstat(fd, &found) == 0 && S_ISDIR(found.st_mode) && found.st_uid == ::geteuid() &&
			  (found.st_mode & 077) == 0;
	::close(fd);
	return ours;
}

bool socket_path(const char *name, char *path, std::size_t len, const char *suffix) noexcept
{
	if (name == nullptr || name[0] == '\0' || std::strlen(name) > max_name_len || std::strchr(name, '/') != nullptr)
		return false;
	char dir[sizeof(sockaddr_un::sun_path)];
	if (!meeting_dir(dir, sizeof(dir)))
		return false;
	int const written = std::snprintf(path, len, "%s/%s%s", dir, name, suffix);
	return written > 0 && static_cast<std::size_t>(written) < len;
}

} // namespace kova::sdk::comch

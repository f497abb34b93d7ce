// The comch server of one name: a detached process, started by the first client that finds none,
// that carries the control traffic of the name's clients and ends when the last one has left.
//
// The server welcomes each client with its id, announces every running consumer once to each of
// the other clients (those that join later included), retires a consumer (announcement of its
// expiry, its ring marked dead) when it stops or its owner leaves, and forwards messages. When one
// client of two leaves, the other is disconnected as well. It never touches message data.
#include "comch_shared.hpp"
#include "comch_wake.hpp"

#include <kova_internal/error_reason.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kova::sdk::comch {
namespace {

struct server_client {
	int fd;
	uint32_t id;
};

struct server_consumer {
	uint32_t id;
	uint32_t owner;
	int fds[num_ring_fds]; // the ring and its doorbells
	ring_header *header;
};

class server {
public:
	server(int listen_fd, const char *path, const char *lock_path)
		: m_listen{listen_fd}, m_path{path}, m_lock_path{lock_path}
	{
	}

	void run()
	{
		auto idle_since = std::chrono::steady_clock::now();
		for (;;) {
			std::vector<pollfd> fds;
			fds.push_back({m_listen, POLLIN, 0});
			for (const server_client &c : m_clients)
				fds.push_back({c.fd, POLLIN, 0});
			int const ready = ::poll(fds.data(), fds.size(), 1000);
			if (ready < 0 && errno != EINTR)
				return;
			std::vector<int> leaving;
			for (std::size_t i = 1; i < fds.size(); ++i) {
				if (fds[i].revents != 0 && !serve(fds[i].fd))
					leaving.push_back(fds[i].fd);
			}
			for (int fd : leaving)
				leave(fd);
			if (m_had_client && m_clients.empty())
				return;
			if ((fds[0].revents & POLLIN) != 0)
				accept_client();
			if (m_clients.empty() && std::chrono::steady_clock::now() - idle_since > std::chrono::seconds(10))
				return; // started, but nobody came
			if (!m_clients.empty())
				idle_since = std::chrono::steady_clock::now();
		}
	}

	~server()
	{
		// New clients find no socket and start a server of their own. The lock file goes while it
		// is still held: a server starting meanwhile finds its lock file gone and makes a new one.
		::unlink(m_path);
		::unlink(m_lock_path);
		for (const server_client &c : m_clients)
			::close(c.fd);
		for (const server_consumer &c : m_consumers)
			release(c);
		::close(m_listen);
	}

private:
	void accept_client()
	{
		int const fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			return;
		uint32_t const id = m_next_client_id++;
		if (!send_packet(fd, op::welcome, id, nullptr, 0)) {
			::close(fd);
			return;
		}
		// Replay: the consumers that run already.
		for (const server_consumer &c : m_consumers)
			send_packet(fd, op::consumer_announce, c.id, nullptr, 0, c.fds, num_ring_fds);
		m_clients.push_back({fd, id});
		m_had_client = true;
	}

	// False when the client has left.
	bool serve(int fd)
	{
		server_client *client = find_client(fd);
		if (client == nullptr)
			return false;
		alignas(packet_header) std::byte buffer[max_packet];
		iovec iov{buffer, sizeof(buffer)};
		alignas(cmsghdr) char control[fds_control_size];
		msghdr msg{};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		ssize_t const n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
		if (n < 0)
			return errno == EAGAIN || errno == EINTR;
		int passed[num_ring_fds];
		int const num_passed = take_fds(msg, passed);
		// A consumer comes with its ring and doorbells; nothing else carries descriptors.
		if (n < static_cast<ssize_t>(sizeof(packet_header)) ||
		    (header_kind(buffer) == op::consumer_new) != (num_passed == num_ring_fds)) {
			for (int i = 0; i < num_passed; ++i)
				::close(passed[i]);
			return false;
		}
		packet_header header{};
		std::memcpy(&header, buffer, sizeof(header));
		uint32_t const client_id = client->id;
		switch (header.kind) {
		case op::consumer_new:
			add_consumer(client_id, passed);
			return true;
		case op::consumer_gone:
			retire(header.id, client_id);
			return true;
		case op::message:
			if (header.len > max_msg_size || n != static_cast<ssize_t>(sizeof(header) + header.len))
				return false;
			for (const server_client &other : m_clients) {
				if (other.id != client_id)
					send_packet(other.fd, op::message, client_id, buffer + sizeof(header), header.len);
			}
			return true;
		default:
			return false;
		}
	}

	static op header_kind(const std::byte *buffer) noexcept
	{
		packet_header header{};
		std::memcpy(&header, buffer, sizeof(header));
		return header.kind;
	}

	void add_consumer(uint32_t owner, const int *fds)
	{
		void *mapped = ::mmap(nullptr, ring_header_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[fd_ring], 0);
		if (mapped == MAP_FAILED) {
			for (int i = 0; i < num_ring_fds; ++i)
				::close(fds[i]);
			return;
		}
		server_consumer consumer{m_next_consumer_id++, owner, {}, static_cast<ring_header *>(mapped)};
		std::memcpy(consumer.fds, fds, sizeof(consumer.fds));
		m_consumers.push_back(consumer);
		for (const server_client &other : m_clients) {
			if (other.id != owner)
				send_packet(other.fd, op::consumer_announce, consumer.id, nullptr, 0, consumer.fds,
					    num_ring_fds);
		}
		// The consumer runs from here on; its peers already have the announcement waiting.
		consumer.header->id.store(consumer.id, std::memory_order_release);
		wake_consumer(*consumer.header, consumer.fds[fd_consumer_bell]);
	}

	void retire(uint32_t id, uint32_t owner)
	{
		for (auto it = m_consumers.begin(); it != m_consumers.end(); ++it) {
			if (it->id != id || it->owner != owner)
				continue;
			it->header->alive.store(0, std::memory_order_release);
			for (const server_client &other : m_clients) {
				if (other.id != owner)
					send_packet(other.fd, op::consumer_expired, id, nullptr, 0);
			}
			release(*it);
			m_consumers.erase(it);
			return;
		}
	}

	void leave(int fd)
	{
		server_client *client = find_client(fd);
		if (client == nullptr)
			return;
		uint32_t const id = client->id;
		std::size_t const group = m_clients.size();
		std::vector<uint32_t> owned;
		for (const server_consumer &c : m_consumers) {
			if (c.owner == id)
				owned.push_back(c.id);
		}
		// Its peers hear the consumers expire before anything else happens to them.
		for (uint32_t consumer : owned)
			retire(consumer, id);
		remove_client(fd);
		if (group == 2 && m_clients.size() == 1)
			remove_client(m_clients.front().fd); // the channel of a pair ends with either side
	}

	void remove_client(int fd)
	{
		for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
			if (it->fd == fd) {
				::close(fd);
				m_clients.erase(it);
				return;
			}
		}
	}

	server_client *find_client(int fd)
	{
		for (server_client &c : m_clients) {
			if (c.fd == fd)
				return &c;
		}
		return nullptr;
	}

	static void release(const server_consumer &c)
	{
		c.header->alive.store(0, std::memory_order_release);
		// Producers waiting for this consumer learn that it is gone.
		ring_bell(c.fds[fd_producer_bell]);
		::munmap(c.header, ring_header_bytes);
		for (int fd : c.fds)
			::close(fd);
	}

	int m_listen;
	const char *m_path;
	const char *m_lock_path;
	std::vector<server_client> m_clients;
	std::vector<server_consumer> m_consumers;
	uint32_t m_next_client_id = 1;
	uint32_t m_next_consumer_id = 1;
	bool m_had_client = false;
};

constexpr const char *lock_suffix = ".lock";

// Reports one byte to the client that started the server: 'R' ready, 'L' another server holds
// the name, 'F' failed.
void report(int fd, char byte) noexcept
{
	ssize_t const ignored = ::write(fd, &byte, 1);
	(void)ignored;
	::close(fd);
}

// Opens and locks the name's lock file: its descriptor, -2 when another server holds it, -1 on
// failure. A lock taken on a file that its ending server removed meanwhile is dropped and taken again.
int hold_lock(const char *lock_path) noexcept
{
	for (int attempt = 0; attempt < 100; ++attempt) {
		int const lock = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
		if (lock < 0)
			return -1;
		if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
			::close(lock);
			return -2;
		}
		struct stat held {};
		struct stat named {};
		if (::fstat(lock, &held) == 0 && ::lstat(lock_path, &named) == 0 && held.st_dev == named.st_dev &&
		    held.st_ino == named.st_ino)
			return lock;
		::close(lock);
	}
	return -1;
}

// Removes the socket and lock file that each server killed before it could remove them left: its
// lock file is not locked. They are removed under the lock, so that no server of the name starts
// meanwhile.
void remove_dead_leftovers() noexcept
{
	char dir[sizeof(sockaddr_un::sun_path)];
	if (!meeting_dir(dir, sizeof(dir)))
		return;
	DIR *place = ::opendir(dir);
	if (place == nullptr)
		return;
	constexpr std::size_t suffix_len = std::char_traits<char>::length(lock_suffix);
	while (const dirent *entry = ::readdir(place)) {
		std::size_t const len = std::strlen(entry->d_name);
		if (len <= suffix_len || len - suffix_len > max_name_len ||
		    std::strcmp(entry->d_name + len - suffix_len, lock_suffix) != 0)
			continue;
		char name[max_name_len + 1];
		std::memcpy(name, entry->d_name, len - suffix_len);
		name[len - suffix_len] = '\0';
		char path[sizeof(sockaddr_un::sun_path)];
		char lock_path[sizeof(sockaddr_un::sun_path) + 8];
		if (!socket_path(name, path, sizeof(path)) ||
		    !socket_path(name, lock_path, sizeof(lock_path), lock_suffix))
			continue;
		int const lock = hold_lock(lock_path);
		if (lock < 0)
			continue; // its server lives (this one's own included)
		struct stat found {};
		if (::lstat(path, &found) == 0 && S_ISSOCK(found.st_mode))
			::unlink(path);
		::unlink(lock_path);
		::close(lock);
	}
	::closedir(place);
}

[[noreturn]] void serve_name(const char *name, int report_fd)
{
	// Its socket and lock file are for its own user only.
	::umask(077);
	char path[sizeof(sockaddr_un::sun_path)];
	char lock_path[sizeof(sockaddr_un::sun_path) + 8];
	if (!socket_path(name, path, sizeof(path)) || !socket_path(name, lock_path, sizeof(lock_path), lock_suffix)) {
		report(report_fd, 'F');
		::_exit(1);
	}
	if (!prepare_meeting_dir()) {
		report(report_fd, 'F');
		::_exit(1);
	}
	int const lock = hold_lock(lock_path);
	if (lock == -2) {
		report(report_fd, 'L');
		::_exit(0);
	}
	if (lock < 0) {
		report(report_fd, 'F');
		::_exit(1);
	}
	struct stat found {};
	if (::lstat(path, &found) == 0) {
		if (!S_ISSOCK(found.st_mode)) {
			report(report_fd, 'F');
			::_exit(1);
		}
		::unlink(path); // left by a server that was killed
	}
	remove_dead_leftovers();
	int const listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
	if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
	    ::listen(listen_fd, 64) != 0) {
		report(report_fd, 'F');
		::_exit(1);
	}
	report(report_fd, 'R');
	{
		server s{listen_fd, path, lock_path};
		s.run();
	}
	::_exit(0);
}

// Starts a detached server for the name; the byte it reported, or 'F'.
char spawn_server(const char *name) noexcept
{
	int report_pipe[2];
	if (::pipe2(report_pipe, O_CLOEXEC) != 0)
		return 'F';
	pid_t const child = ::fork();
	if (child < 0) {
		::close(report_pipe[0]);
		::close(report_pipe[1]);
		return 'F';
	}
	if (child == 0) {
		// Detach: the grandchild serves, owned by nobody that waits for it.
		if (::fork() != 0)
			::_exit(0);
		::setsid();
		sigset_t all;
		sigemptyset(&all);
		::sigprocmask(SIG_SETMASK, &all, nullptr);
		::signal(SIGPIPE, SIG_IGN);
		::signal(SIGINT, SIG_IGN);
		::dup2(report_pipe[1], 3);
		::close_range(4, ~0U, 0);
		int const null_fd = ::open("/dev/null", O_RDWR);
		::dup2(null_fd, 0);
		::dup2(null_fd, 1);
		::dup2(null_fd, 2);
		if (null_fd > 3)
			::close(null_fd);
		serve_name(name, 3);
	}
	::close(report_pipe[1]);
	int status = 0;
	while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
	}
	char byte = 'F';
	pollfd p{report_pipe[0], POLLIN, 0};
	if (::poll(&p, 1, 5000) == 1 && ::read(report_pipe[0], &byte, 1) != 1)
		byte = 'F';
	::close(report_pipe[0]);
	return byte;
}

int try_connect(const char *path, int &error) noexcept
{
	int const fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		error = errno;
		return -1;
	}
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
	if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
		error = errno;
		::close(fd);
		return -1;
	}
	return fd;
}

} // namespace

int connect_to_server(const char *name) noexcept
{
	char path[sizeof(sockaddr_un::sun_path)];
	if (!socket_path(name, path, sizeof(path)))
		return -1;
	if (!prepare_meeting_dir())
		return -1;
	for (int attempt = 0; attempt < 200; ++attempt) {
		int error = 0;
		int const fd = try_connect(path, error);
		if (fd >= 0)
			return fd;
		if (error != ENOENT && error != ECONNREFUSED) {
			set_error_reason("cannot connect to the comch server at \"%s\": %s", path,
					 std::strerror(error));
			return -1;
		}
		struct stat found {};
		if (::lstat(path, &found) == 0 && !S_ISSOCK(found.st_mode)) {
			set_error_reason("\"%s\" is in the place of the comch server's socket and is no socket", path);
			return -1;
		}
		char const started = attempt % 20 == 0 ? spawn_server(name) : 'L';
		if (started == 'F') {
			set_error_reason("the comch server of \"%s\" could not start", path);
			return -1;
		}
		if (started == 'L')
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	set_error_reason("no comch server answered at \"%s\"", path);
	return -1;
}

} // namespace kova::sdk::comch

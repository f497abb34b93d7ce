// Control packets on a server's socket, with the descriptors that travel with them.
#include "comch_shared.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kova::sdk::comch {

// Sends the header and the optional payload in one sendmsg. Descriptors are attached only when
// num_fds is between 1 and num_ring_fds; any other count sends the packet without them.
// MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE.
bool send_packet(int fd, op kind, uint32_t id, const void *payload, uint32_t len, const int *fds, int num_fds) noexcept
{
	packet_header header{kind, id, len, 0};
	iovec iov[2] = {{&header, sizeof(header)}, {const_cast<void *>(payload), len}};
	msghdr msg{};
	msg.msg_iov = iov;
	// With no payload, only the header's iovec is sent, so a null payload is never read.
	msg.msg_iovlen = len != 0 ? 2 : 1;
	alignas(cmsghdr) char control[fds_control_size];
	if (num_fds > 0 && num_fds <= num_ring_fds) {
		std::memset(control, 0, sizeof(control));
		msg.msg_control = control;
		msg.msg_controllen = CMSG_SPACE(sizeof(int) * num_fds);
		cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
		cmsg->cmsg_level = SOL_SOCKET;
		cmsg->cmsg_type = SCM_RIGHTS;
		cmsg->cmsg_len = CMSG_LEN(sizeof(int) * num_fds);
		std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * num_fds);
	}
	ssize_t sent;
	do
		sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
	while (sent < 0 && errno == EINTR);
	return sent >= 0;
}

// Collects the descriptors of every SCM_RIGHTS message and returns how many went into fds.
// Descriptors past num_ring_fds are closed so that none stay open unseen.
int take_fds(msghdr &msg, int *fds) noexcept
{
	int taken = 0;
	for (cmsghdr *cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
		if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
			continue;
		// The descriptor count is the message length minus its bare header, divided by the size of
		// an int.
		std::size_t const count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (std::size_t i = 0; i < count; ++i) {
			int fd = -1;
			std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
			if (taken < num_ring_fds)
				fds[taken++] = fd;
			else
				::close(fd);
		}
	}
	return taken;
}

} // namespace kova::sdk::comch

// Two forked processes, each one end of a connection of the RDMA or comch stand-in, on loopback
// or each in a network namespace of its own joined by a veth pair that the test creates and removes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kova::rdma_test {

// The control line between the test and one child (a socket pair).
class control_line {
public:
	explicit control_line(int fd) : m_fd{fd} {}
	void send_bytes(const std::vector<uint8_t> &bytes) const;
	std::vector<uint8_t> receive_bytes() const;
	void send_byte(char byte) const;
	// 0 when nothing arrived within the limit.
	char receive_byte(int limit_ms) const;
	[[nodiscard]] int fd() const { return m_fd; }

private:
	int m_fd;
};

// One message of the line, or nothing when none arrived within the limit or the line closed.
std::vector<uint8_t> receive_bytes_within(const control_line &line, int limit_ms);

// In a child's body: returns 1 after printing the condition, and the printf-style message when
// one is given, when the condition does not hold.
#define CHILD_CHECK(condition, ...)                                                                    \
	do {                                                                                           \
		if (!(condition)) {                                                                    \
			std::fprintf(stderr, "%s:%d: check failed: %s", __FILE__, __LINE__, #condition); \
			__VA_OPT__(std::fprintf(stderr, ": "); std::fprintf(stderr, __VA_ARGS__);)       \
			std::fprintf(stderr, "\n");                                                    \
			return 1;                                                                      \
		}                                                                                      \
	} while (0)

// A child's body: 0 when every check held (failures are printed to standard error).
using child_body = std::function<int(const control_line &)>;

// Two namespaces joined by a veth pair; removed by the destructor. Empty names: loopback only.
class veth_pair {
public:
	veth_pair() = default;
	~veth_pair();
	veth_pair(const veth_pair &) = delete;
	veth_pair &operator=(const veth_pair &) = delete;

	// Creates the pair; false (with the reason) when the machine does not allow it.
	bool create(std::string &reason);
	// Sets one side's end of the pair up or down; false when ip failed.
	bool set_link(int side, bool up);
	std::string netns[2];
	std::string iface[2];

private:
	bool m_created = false;
};

struct child {
	pid_t pid = -1;
	int fd = -1;
};

// Forks a child that enters the namespace (when named), gives its device the interface and runs
// the body; the child never returns.
child spawn(const std::string &netns, const std::string &iface, const child_body &body);

// Waits for a child's exit status (128 + signal when killed); -1 at the limit (then kills it).
int wait_child(child &c, int limit_ms);

} // namespace kova::rdma_test

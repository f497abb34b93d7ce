// A program started by a test (a companion, or kova_bench itself): its standard output and error go
// to files of its own, and it is killed by its process id when it outlives the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kova::test {

// Whether the program joins the test's process group or leads one of its own (which a signal can
// reach as a whole, as a terminal's Ctrl-C reaches its foreground job).
enum class spawn_group { shared, own };

class companion_process {
public:
	// Starts the program with the arguments; `environment` entries ("NAME=value") are added to
	// the test's own environment.
	companion_process(const std::string &program, const std::vector<std::string> &args,
			  const std::vector<std::string> &environment = {}, spawn_group group = spawn_group::shared);
	companion_process(const companion_process &) = delete;
	companion_process &operator=(const companion_process &) = delete;
	// Kills the process when it still runs, and removes its files.
	~companion_process();

	void interrupt() const;
	// Sends the signal to the process, or to the group it leads.
	void signal(int number, spawn_group target = spawn_group::shared) const;
	// Ends the process at once (SIGKILL) and reaps it.
	void kill();
	// The exit status; -1 when it did not exit within the limit, 128 + n after signal n.
	int wait_exit(std::chrono::milliseconds limit);
	[[nodiscard]] bool running();
	[[nodiscard]] std::string out() const;
	[[nodiscard]] std::string err() const;

private:
	pid_t m_pid = -1;
	int m_status = -1;
	std::string m_out_path;
	std::string m_err_path;
};

// The arguments of a companion serving TCP on the port with device 03:00.0.
std::vector<std::string> server_args(uint16_t port);

// The build's kova_bench_companion serving one benchmark run over TCP on loopback, on a port of its
// own, until the run's bye ends it.
class loopback_companion {
public:
	explicit loopback_companion(const std::vector<std::string> &extra_args = {},
				    const std::vector<std::string> &environment = {});
	// Gives the companion time to end by itself after the run's bye before it is killed.
	~loopback_companion();
	loopback_companion(const loopback_companion &) = delete;
	loopback_companion &operator=(const loopback_companion &) = delete;

	// The exit status once it ended by itself within the limit; -1 otherwise.
	int wait_exit(std::chrono::milliseconds limit) { return m_process.wait_exit(limit); }
	[[nodiscard]] std::string output() const { return m_process.out() + m_process.err(); }
	[[nodiscard]] uint16_t port() const noexcept { return m_port; }
	// kova_bench's --companion-connection-string for this companion, which it must not launch.
	[[nodiscard]] std::string connection_string() const;

private:
	uint16_t m_port;
	companion_process m_process;
};

} // namespace kova::test

/*
 * Runs a program through posix_spawn with its standard output and error on pipes, standard input
 * on /dev/null and the caller's environment with named variables overridden. Both pipes are read
 * through poll until each reaches end of file or the time limit passes. On timeout the child gets
 * SIGKILL. The child is always reaped, and its status is reported as an exit code or 128 plus the
 * signal. The remaining functions read /proc to report a process's state letter and each thread's
 * allowed CPU list.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <stdexcept>

extern char **environ;

namespace kova::test {

program_result run_program(const std::string &path, const std::vector<std::string> &args, std::chrono::seconds limit)
{
	return run_program(path, args, {}, limit);
}

program_result run_program(const std::string &path, const std::vector<std::string> &args,
			   const std::vector<std::string> &extra_environment, std::chrono::seconds limit)
{
	// envp points into environ and into extra_environment, which both stay alive until posix_spawn
	// has copied them.
	std::vector<char *> envp;
	for (char **entry = environ; *entry != nullptr; ++entry) {
		std::string_view const variable{*entry};
		bool const replaced = std::any_of(extra_environment.begin(), extra_environment.end(), [&](const std::string &extra) {
			// The name keeps its '=' ("PATH="), so "PATHX=..." is not replaced. An entry without
			// '=' gives find npos, npos + 1 = 0, an empty name, and that matches every variable.
			auto const name = extra.substr(0, extra.find('=') + 1);
			return variable.substr(0, name.size()) == name;
		});
		if (!replaced)
			envp.push_back(*entry);
	}
	// Appended after the kept variables, so each extra takes the place of any variable it filtered
	// out.
	for (auto const &extra : extra_environment)
		envp.push_back(const_cast<char *>(extra.c_str()));
	envp.push_back(nullptr);

	int out_pipe[2];
	int err_pipe[2];
	// Every pipe end is close-on-exec. The dup2 actions give the child fds 1 and 2 without that
	// flag, so only they survive exec.
	if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
	posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(path.c_str()));
	for (auto const &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	pid_t pid = -1;
	// The path is used as given, with no PATH search.
	int const spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	::close(out_pipe[1]);
	::close(err_pipe[1]);
	if (spawned != 0) {
		::close(out_pipe[0]);
		::close(err_pipe[0]);
		throw std::runtime_error("spawn failed: " + path);
	}

	program_result result;
	auto const deadline = std::chrono::steady_clock::now() + limit;
	pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
	std::string *sinks[2] = {&result.out, &result.err};
	int open_fds = 2;
	// Runs until both pipes close. A descendant that keeps them open holds the loop until the
	// deadline even after the child exits.
	while (open_fds > 0) {
		auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		// On timeout the status becomes 128 + SIGKILL, 137, once reaped below.
		if (left.count() <= 0) {
			result.timed_out = true;
			::kill(pid, SIGKILL);
			break;
		}
		// A poll that times out returns 0, and the next pass takes the timeout branch.
		int const ready = ::poll(fds, 2, static_cast<int>(left.count()));
		if (ready < 0 && errno == EINTR)
			continue;
		for (int i = 0; i < 2; ++i) {
			// Hang-up shows in revents too, and its read returns 0, which closes that pipe.
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buffer[4096];
			ssize_t const n = ::read(fds[i].fd, buffer, sizeof(buffer));
			if (n > 0) {
				sinks[i]->append(buffer, static_cast<size_t>(n));
			} else if (n == 0 || errno != EINTR) {
				::close(fds[i].fd);
				fds[i].fd = -1;
				--open_fds;
			}
		}
	}
	for (auto &fd : fds) {
		if (fd.fd >= 0)
			::close(fd.fd);
	}
	int status = 0;
	while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	// For example, exit(3) gives 3, and death by SIGTERM gives 143.
	result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return result;
}

// For example, "12 (a) b) S 1 ..." gives 'S', taken two characters after the last ')'.
char process_state(pid_t pid)
{
	std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
	std::string text;
	// No stat file, because no such process exists, gives 0.
	if (!std::getline(stat, text))
		return 0;
	// The command name, in parentheses, may hold anything: the state follows the last ')'.
	auto const close = text.rfind(')');
	return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : char{0};
}

bool process_gone(pid_t pid)
{
	char const state = process_state(pid);
	// A zombie has exited and only waits to be reaped, so it counts as gone.
	return state == 0 || state == 'Z';
}

std::vector<thread_cpus> process_thread_cpus(pid_t pid)
{
	std::vector<thread_cpus> threads;
	// A process that ends meanwhile ends the listing (without throwing).
	std::error_code error;
	// The error_code forms never throw. A missing task directory or one that vanishes ends the
	// loop with what was read.
	for (std::filesystem::directory_iterator task{"/proc/" + std::to_string(pid) + "/task", error};
	     !error && task != std::filesystem::directory_iterator{}; task.increment(error)) {
		thread_cpus thread;
		thread.tid = static_cast<pid_t>(std::atoi(task->path().filename().c_str()));
		std::ifstream status{task->path() / "status"};
		bool named = false;
		bool placed = false;
		for (std::string line; std::getline(status, line);) {
			auto const colon = line.find(':');
			if (colon == std::string::npos)
				continue;
			std::string_view const field = std::string_view{line}.substr(0, colon);
			// The value is taken after the colon with leading spaces and tabs dropped, and is
			// empty when nothing follows.
			auto const value = line.find_first_not_of(" \t", colon + 1);
			std::string text = value == std::string::npos ? std::string{} : line.substr(value);
			if (field == "Name") {
				thread.name = std::move(text);
				named = true;
			} else if (field == "Cpus_allowed_list") {
				thread.allowed = std::move(text);
				placed = true;
			}
		}
		// A thread whose status file vanished lacks these fields and is left out.
		if (named && placed)
			threads.push_back(std::move(thread));
	}
	// Sorted by thread id because directory order is unspecified.
	std::sort(threads.begin(), threads.end(), [](const thread_cpus &a, const thread_cpus &b) { return a.tid < b.tid; });
	return threads;
}

} // namespace kova::test

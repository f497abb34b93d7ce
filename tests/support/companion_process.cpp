/*
 * Starts a program with posix_spawn, sends its standard output and error to temporary files that
 * are read back on demand, and tracks its exit status by polling waitpid. running() reaps without
 * blocking and caches the decoded status in m_status, and wait_exit and kill build on it. The
 * destructor kills and reaps a process that still runs, then removes both files.
 * loopback_companion pairs an unused port with a companion serving on it, and gives it time to
 * exit by itself before that kill.
 */
#include "support/companion_process.hpp"

#include "support/unused_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace kova::test {
namespace {

using clock = std::chrono::steady_clock;

// mkstemp fills in the XXXXXX in place, hence name.data(). The descriptor is closed because the
// child reopens the path by name.
std::string make_temp_file()
{
	std::string name = (std::filesystem::temp_directory_path() / "kova_companion_test_XXXXXX").string();
	int const fd = ::mkstemp(name.data());
	if (fd < 0)
		throw std::runtime_error{"mkstemp failed"};
	::close(fd);
	return name;
}

std::string read_file(const std::string &path)
{
	std::ifstream in{path};
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// For example, exit code 3 gives 3 and SIGKILL (9) gives 137. Any other status gives -1.
int decode_status(int status)
{
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return -1;
}

// The test's environment with the entries added, an entry replacing one of the same name.
std::vector<std::string> merged_environment(const std::vector<std::string> &added)
{
	std::vector<std::string> result;
	for (char **entry = environ; *entry != nullptr; ++entry) {
		std::string const text{*entry};
		// The name keeps its '=', so "PATH=" does not match "PATHX=…". An entry without '=' makes
		// npos + 1 wrap to 0, giving an empty name that any added entry matches, so such an entry
		// is dropped whenever entries are added.
		std::string const name = text.substr(0, text.find('=') + 1);
		bool replaced = false;
		for (auto const &add : added)
			replaced = replaced || add.compare(0, name.size(), name) == 0;
		if (!replaced)
			result.push_back(text);
	}
	result.insert(result.end(), added.begin(), added.end());
	return result;
}

} // namespace

companion_process::companion_process(const std::string &program, const std::vector<std::string> &args,
				     const std::vector<std::string> &environment, spawn_group group)
	: m_out_path{make_temp_file()}, m_err_path{make_temp_file()}
{
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (auto const &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
	std::vector<std::string> const env = merged_environment(environment);
	std::vector<char *> envp;
	for (auto const &entry : env)
		envp.push_back(const_cast<char *>(entry.c_str()));
	envp.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// O_TRUNC without O_CREAT is enough because make_temp_file has already created both files.
	posix_spawn_file_actions_addopen(&actions, 1, m_out_path.c_str(), O_WRONLY | O_TRUNC, 0);
	posix_spawn_file_actions_addopen(&actions, 2, m_err_path.c_str(), O_WRONLY | O_TRUNC, 0);
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	// Group 0 makes the child lead a new group whose id is its own pid, which signal(…, own)
	// reaches as -m_pid.
	if (group == spawn_group::own) {
		posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
		posix_spawnattr_setpgroup(&attributes, 0);
	}
	// posix_spawn returns its error number instead of setting errno, so strerror is given result.
	int const result = ::posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
	posix_spawnattr_destroy(&attributes);
	posix_spawn_file_actions_destroy(&actions);
	if (result != 0)
		throw std::runtime_error{"cannot start " + program + ": " + std::strerror(result)};
}

companion_process::~companion_process()
{
	kill();
	::unlink(m_out_path.c_str());
	::unlink(m_err_path.c_str());
}

void companion_process::interrupt() const
{
	::kill(m_pid, SIGINT);
}

void companion_process::signal(int number, spawn_group target) const
{
	::kill(target == spawn_group::own ? -m_pid : m_pid, number);
}

void companion_process::kill()
{
	// Checking running() first means a pid that was already reaped, and may since belong to
	// another process, is never signalled.
	if (running()) {
		::kill(m_pid, SIGKILL);
		int status = 0;
		if (::waitpid(m_pid, &status, 0) == m_pid)
			m_status = decode_status(status);
	}
}

bool companion_process::running()
{
	// Once the process is reaped, the cached status answers, because waitpid on that pid would no
	// longer find it.
	if (m_status != -1)
		return false;
	int status = 0;
	if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
		m_status = decode_status(status);
		return false;
	}
	return true;
}

int companion_process::wait_exit(std::chrono::milliseconds limit)
{
	auto const deadline = clock::now() + limit;
	// Polls every 5 ms. The -1 returned on timeout is also m_status's value before any exit was
	// seen.
	while (running()) {
		if (clock::now() > deadline)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds{5});
	}
	return m_status;
}

std::string companion_process::out() const
{
	return read_file(m_out_path);
}

std::string companion_process::err() const
{
	return read_file(m_err_path);
}

std::vector<std::string> server_args(uint16_t port)
{
	return {"--method", "main", "--comms-type", "tcp", "--device", "0000:03:00.0", "--tcp-port", std::to_string(port)};
}

namespace {

std::vector<std::string> with_extra(std::vector<std::string> args, const std::vector<std::string> &extra)
{
	args.insert(args.end(), extra.begin(), extra.end());
	return args;
}

} // namespace

// m_port is declared before m_process, so it is set first and can be used in the companion's
// arguments.
loopback_companion::loopback_companion(const std::vector<std::string> &extra_args,
				       const std::vector<std::string> &environment)
	: m_port{unused_port()},
	  m_process{std::string{KOVA_BIN_DIR} + "/kova_bench_companion", with_extra(server_args(m_port), extra_args),
		    environment}
{
}

loopback_companion::~loopback_companion()
{
	// The companion gets up to 5 s to end by itself. After that, m_process's destructor kills it.
	m_process.wait_exit(std::chrono::seconds{5});
}

std::string loopback_companion::connection_string() const
{
	// The device here must match the one server_args gives the companion.
	return "proto=tcp,addr=127.0.0.1,port=" + std::to_string(m_port) + ",dev=0000:03:00.0,no-launch";
}

} // namespace kova::test

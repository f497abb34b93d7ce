// Unit tests for src/impl/shell_process and shell_process_posix, and for the tools they run when the
// companion watcher ends the program.
#include "support/bounded_call.hpp"
#include "support/run_program.hpp"
#include "impl/shell_process.hpp"

#include "companion/companion_app_lifetime.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace {

using kova::bench::utility::make_process;
using kova::bench::utility::run_to_completion;
using kova::bench::utility::shell_process;
using namespace std::chrono_literals;

std::vector<std::string> stdout_lines(shell_process &process)
{
	std::vector<std::string> lines;
	for (auto line = process.get_line_stdout(); line.has_value(); line = process.get_line_stdout())
		lines.push_back(*line);
	return lines;
}

std::unique_ptr<shell_process> shell(const std::string &script)
{
	return make_process("/bin/sh", {"-c", script});
}

// For a child to start and print its first line: a shell's start, milliseconds. The limit only ends
// a wait that would never end.
constexpr auto start_limit = 30s;
// For abort to return: 5 s for SIGTERM, then SIGKILL and the reap, on a starved machine.
constexpr auto abort_limit = 60s;

// The first line the child prints, waiting for it up to start_limit.
std::string wait_for_line(shell_process &process)
{
	auto const deadline = std::chrono::steady_clock::now() + start_limit;
	while (std::chrono::steady_clock::now() < deadline) {
		process.collect_output(100ms);
		if (auto line = process.get_line_stdout(); line.has_value())
			return *line;
	}
	ADD_FAILURE() << "no line from the child within " << start_limit.count() << " s";
	return {};
}

// The process id the child printed as its first line; 0 when it printed none.
pid_t wait_for_pid(shell_process &process)
{
	std::string const line = wait_for_line(process);
	return line.empty() ? 0 : static_cast<pid_t>(std::stoi(line));
}

TEST(shell_process, missing_program_reports_execution_failure)
{
	auto process = make_process("/nonexistent/kova_tool", {"--flag"});
	ASSERT_TRUE(run_to_completion(*process));
	EXPECT_TRUE(process->execution_failed());
	EXPECT_FALSE(process->is_running());
	auto const line = process->get_line_stderr();
	ASSERT_TRUE(line.has_value());
	EXPECT_EQ(*line, "Child failed with status code: 2");
	EXPECT_FALSE(process->get_line_stdout().has_value());
}

TEST(shell_process, exit_status_sets_the_failure_flag)
{
	auto ok = shell("exit 0");
	ASSERT_TRUE(run_to_completion(*ok));
	EXPECT_FALSE(ok->execution_failed());

	auto failing = shell("echo before; exit 1");
	ASSERT_TRUE(run_to_completion(*failing));
	EXPECT_TRUE(failing->execution_failed());
	EXPECT_EQ(stdout_lines(*failing), std::vector<std::string>{"before"});
}

TEST(shell_process, large_output_comes_back_byte_exact)
{
	std::string content(300 * 1024, '\0');
	std::mt19937 generator{42};
	for (char &c : content)
		c = static_cast<char>(generator() & 0xff);
	content.back() = 'x'; // the final line has no newline

	auto const path = std::filesystem::temp_directory_path() / ("kova_shell_process_" + std::to_string(::getpid()));
	{
		std::ofstream file{path, std::ios::binary};
		file.write(content.data(), static_cast<std::streamsize>(content.size()));
	}
	auto process = make_process("/bin/cat", {path.string()});
	ASSERT_TRUE(run_to_completion(*process));
	std::filesystem::remove(path);
	EXPECT_FALSE(process->execution_failed());

	std::string joined;
	auto const lines = stdout_lines(*process);
	for (size_t i = 0; i < lines.size(); ++i)
		joined += (i == 0 ? "" : "\n") + lines[i];
	EXPECT_EQ(joined.size(), content.size());
	EXPECT_TRUE(joined == content);
}

TEST(shell_process, output_beyond_the_cap_is_dropped_without_blocking_the_child)
{
	auto process = shell("head -c 6000000 /dev/zero | tr '\\0' a");
	ASSERT_TRUE(run_to_completion(*process));
	EXPECT_FALSE(process->execution_failed());
	auto const line = process->get_line_stdout();
	ASSERT_TRUE(line.has_value());
	EXPECT_EQ(line->size(), 4u * 1024 * 1024);
	EXPECT_FALSE(process->get_line_stdout().has_value());
}

TEST(shell_process, line_splitting)
{
	struct line_case {
		const char *name;
		const char *script;
		std::vector<std::string> lines;
	};
	const line_case cases[] = {
		{"crlf keeps the carriage return", "printf 'a\\r\\nb\\r\\n'", {"a\r", "b\r"}},
		{"unterminated last line", "printf 'one\\ntwo'", {"one", "two"}},
		{"empty lines", "printf '\\n\\nz\\n'", {"", "", "z"}},
		{"no output", "true", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto process = shell(c.script);
		ASSERT_TRUE(run_to_completion(*process));
		EXPECT_EQ(stdout_lines(*process), c.lines);
	}
}

TEST(shell_process, partial_line_is_held_back_while_the_child_writes)
{
	// The pause is far longer than the test takes to look for a second line.
	auto process = shell("printf 'first\\npartial'; sleep 5; printf ' rest'");
	ASSERT_TRUE(process->launch());
	EXPECT_EQ(wait_for_line(*process), "first");
	EXPECT_FALSE(process->get_line_stdout().has_value());
	ASSERT_TRUE(process->join(shell_process::join_mode::blocking));
	EXPECT_EQ(process->get_line_stdout().value_or(""), "partial rest");
}

TEST(shell_process, non_blocking_join_on_a_running_child)
{
	auto process = make_process("/bin/sleep", {"60"});
	ASSERT_TRUE(process->launch());
	EXPECT_FALSE(process->join(shell_process::join_mode::non_blocking));
	EXPECT_TRUE(process->is_running());
	EXPECT_FALSE(process->execution_failed());
	process->abort();
	EXPECT_FALSE(process->is_running());
}

TEST(shell_process, is_running_until_a_join_sees_the_end)
{
	auto process = make_process("/bin/true", {});
	ASSERT_TRUE(process->launch());
	std::this_thread::sleep_for(200ms);
	EXPECT_TRUE(process->is_running());
	EXPECT_TRUE(process->join(shell_process::join_mode::blocking));
	EXPECT_FALSE(process->is_running());
	EXPECT_TRUE(process->join(shell_process::join_mode::non_blocking));
}

TEST(shell_process, abort_ends_a_child_that_ends_on_sigterm)
{
	auto process = shell("echo $$; exec sleep 60");
	ASSERT_TRUE(process->launch());
	pid_t const pid = wait_for_pid(*process);
	ASSERT_NE(pid, 0);

	testing::internal::CaptureStdout();
	process->abort();
	std::string const printed = testing::internal::GetCapturedStdout();
	EXPECT_NE(printed.find("terminated with signal: 15"), std::string::npos) << printed;
	EXPECT_NE(printed.find("\tChild exited\n"), std::string::npos) << printed;
	EXPECT_FALSE(process->is_running());
	EXPECT_TRUE(process->execution_failed());
	EXPECT_EQ(::kill(pid, 0), -1);
	EXPECT_EQ(errno, ESRCH);
}

TEST(shell_process, abort_kills_and_reaps_a_child_that_ignores_sigterm)
{
	// The child would sleep far longer than abort's 5 s for SIGTERM.
	auto process = shell("trap '' TERM; echo $$; exec sleep 120");
	ASSERT_TRUE(process->launch());
	pid_t const pid = wait_for_pid(*process);
	ASSERT_NE(pid, 0);

	auto const start = std::chrono::steady_clock::now();
	process->abort();
	EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
	EXPECT_FALSE(process->is_running());
	EXPECT_TRUE(process->execution_failed());
	// Reaped: not even a zombie is left.
	EXPECT_EQ(::kill(pid, 0), -1);
	EXPECT_EQ(errno, ESRCH);
}

TEST(shell_process, run_to_completion_aborts_at_its_time_limit)
{
	// The child would sleep far longer than the limit and the SIGTERM that ends it.
	auto process = shell("echo started; exec sleep 120");
	auto const start = std::chrono::steady_clock::now();
	EXPECT_FALSE(run_to_completion(*process, 500ms));
	EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
	EXPECT_FALSE(process->is_running());
	EXPECT_EQ(process->get_line_stdout().value_or(""), "started");
}

bool gone_within(pid_t pid, std::chrono::seconds limit)
{
	auto const deadline = std::chrono::steady_clock::now() + limit;
	while (!kova::test::process_gone(pid)) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(10ms);
	}
	return true;
}

TEST(shell_process, abort_of_a_child_with_its_own_group_ends_the_programs_it_started)
{
	// The grandchild would sleep far longer than the test waits for it to go.
	for (auto const *script : {"/bin/sleep 120 & echo $!; wait", "trap '' TERM; /bin/sleep 120 & echo $!; wait"}) {
		SCOPED_TRACE(script);
		auto process = make_process("/bin/sh", {"-c", script}, kova::bench::utility::process_group::own);
		ASSERT_TRUE(process->launch());
		pid_t const grandchild = wait_for_pid(*process);
		ASSERT_NE(grandchild, 0);
		EXPECT_NE(::getpgid(grandchild), ::getpgid(0)) << "the child leads a group of its own";
		testing::internal::CaptureStdout();
		kova::test::bounded_call("abort of a child with its own group", abort_limit, [&process] { process->abort(); });
		testing::internal::GetCapturedStdout();
		EXPECT_FALSE(process->is_running());
		EXPECT_TRUE(gone_within(grandchild, 30s)) << "the child's own child lives on";
		if (!kova::test::process_gone(grandchild))
			::kill(grandchild, SIGKILL);
	}
}

TEST(shell_process, a_child_with_its_own_group_takes_the_programs_it_left_with_it)
{
	// The child ends at once; the grandchild would sleep far longer than the test waits for it to go.
	for (bool const blocking : {false, true}) {
		SCOPED_TRACE(blocking ? "blocking join" : "run to completion");
		auto process = make_process("/bin/sh", {"-c", "/bin/sleep 120 >/dev/null 2>&1 & echo $!"},
					    kova::bench::utility::process_group::own);
		if (blocking) {
			ASSERT_TRUE(process->launch());
			ASSERT_TRUE(process->join(shell_process::join_mode::blocking));
			process->collect_output(0ms);
		} else {
			ASSERT_TRUE(run_to_completion(*process, start_limit));
		}
		EXPECT_FALSE(process->execution_failed());
		pid_t const grandchild = static_cast<pid_t>(std::stoi(process->get_line_stdout().value_or("0")));
		ASSERT_NE(grandchild, 0);
		EXPECT_TRUE(gone_within(grandchild, 30s)) << "the child's own child lives on";
		if (!kova::test::process_gone(grandchild))
			::kill(grandchild, SIGKILL);
	}
}

TEST(shell_process, a_failed_companion_ends_the_program_and_the_tools_it_runs)
{
	// A tool (in a group of its own) and its child, both far from ending, run when the watcher of a
	// companion that failed ends the program. The tool's owner may wait for it on a thread of its
	// own, and would then kill what is left of the group once it sees the tool end; or it may be
	// busy elsewhere, and only the program's end can take the tool's child.
	for (bool const owner_waits : {true, false}) {
		SCOPED_TRACE(owner_waits ? "the owner waits for the tool" : "the owner does not look at the tool");
		char pattern[] = "/tmp/kova_tools_at_exit_XXXXXX";
		ASSERT_NE(::mkdtemp(pattern), nullptr);
		std::filesystem::path const pids = std::filesystem::path{pattern} / "pids";
		std::string const script = "/bin/sleep 120 & echo $$ $! > " + pids.string() + ".part; /bin/mv " +
					   pids.string() + ".part " + pids.string() + "; wait";
		EXPECT_EXIT(
			{
				auto process = make_process("/bin/sh", {"-c", script},
							    kova::bench::utility::process_group::own);
				if (owner_waits) {
					std::thread{[&process] { run_to_completion(*process, 120s); }}.detach();
				} else if (!process->launch()) {
					::_exit(4);
				}
				auto const deadline = std::chrono::steady_clock::now() + start_limit;
				while (!std::filesystem::exists(pids)) {
					if (std::chrono::steady_clock::now() > deadline)
						::_exit(3);
					std::this_thread::sleep_for(10ms);
				}
				kova::bench::companion::remote_control::companion_app_lifetime const watched{
					make_process("/bin/false", {})};
				// The watcher ends the program long before this.
				std::this_thread::sleep_for(60s);
				::_exit(0);
			},
			::testing::ExitedWithCode(1), "Failed to Execute companion app");
		pid_t tool = 0;
		pid_t child = 0;
		std::ifstream{pids} >> tool >> child;
		std::filesystem::remove_all(pattern);
		ASSERT_NE(tool, 0) << "the tool did not start within " << start_limit.count() << " s";
		ASSERT_NE(child, 0);
		for (pid_t const pid : {tool, child}) {
			EXPECT_TRUE(gone_within(pid, 30s))
				<< "process " << pid << (pid == tool ? " (the tool)" : " (the tool's child)")
				<< " outlived the program";
			if (!kova::test::process_gone(pid))
				::kill(pid, SIGKILL);
		}
	}
}

TEST(shell_process, child_inherits_only_standard_descriptors)
{
	// Descriptors the parent opened without close-on-exec must not leak.
	int const leaked = ::open("/dev/null", O_RDONLY);
	ASSERT_GE(leaked, 0);
	int leaked_pipe[2];
	ASSERT_EQ(::pipe(leaked_pipe), 0);

	auto process = shell("echo $$; exec sleep 120");
	ASSERT_TRUE(process->launch());
	std::string const pid = wait_for_line(*process);
	ASSERT_FALSE(pid.empty());

	// The dynamic loader of the program opens files for a moment while it
	// starts; an inherited descriptor stays.
	std::set<std::string> const standard{"0", "1", "2"};
	std::set<std::string> fds;
	auto const deadline = std::chrono::steady_clock::now() + start_limit;
	while (std::chrono::steady_clock::now() < deadline) {
		fds.clear();
		for (const auto &entry : std::filesystem::directory_iterator{"/proc/" + pid + "/fd"})
			fds.insert(entry.path().filename().string());
		if (fds == standard)
			break;
		std::this_thread::sleep_for(20ms);
	}
	EXPECT_EQ(fds, standard) << "the descriptors of the child after " << start_limit.count() << " s";

	process->abort();
	::close(leaked);
	::close(leaked_pipe[0]);
	::close(leaked_pipe[1]);
}

TEST(shell_process, arguments_reach_the_program_unchanged)
{
	auto process = make_process("/usr/bin/printf", {"%s|", "a b", "$HOME", "'q'", ""});
	ASSERT_TRUE(run_to_completion(*process));
	EXPECT_EQ(process->get_line_stdout().value_or(""), "a b|$HOME|'q'||");
}

} // namespace

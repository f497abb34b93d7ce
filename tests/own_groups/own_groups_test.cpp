// The table of the tools that lead process groups of their own, at its edges: full, ended, a fork
// that fails, and what races with a start (a signal on the launching thread, the end of the groups
// on another). Each case runs in a child process of its own, whose table it may end, within a time
// limit: a case that hangs fails.
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/two_process.hpp"
#include "impl/shell_process.hpp"
#include "impl/shell_process_own_groups.hpp"
#include "impl/shell_process_start_pause.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <grp.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kova::bench::utility::end_own_group_children;
using kova::bench::utility::shell_process;
using kova::rdma_test::control_line;
using namespace std::chrono_literals;

// What the pause between a slot and its fork does; set only in a case's child process.
std::function<void()> between_slot_and_fork;

// For a case's child: 65 starts of a small program and the end of their groups, on a starved
// machine seconds. The limit only ends a case that would never end.
constexpr int case_limit_ms = 60'000;
// For the ending thread to wait, or to have returned: microseconds once it runs.
constexpr auto ending_limit = 30s;

// A tool that leads a group of its own and runs until its owner ends: it reads its standard input,
// whose only writer is the owner.
std::unique_ptr<shell_process> tool()
{
	return kova::bench::utility::make_process("/bin/cat", {}, kova::bench::utility::process_group::own);
}

// How the body, run in a child process, ended: "exit <status>" (1 when a check failed: its line is
// printed above), "signal <number>", or "no end within the case's limit".
std::string run_case(const std::function<int()> &body)
{
	auto child = kova::rdma_test::spawn("", "", [&body](const control_line &) { return body(); });
	int const status = kova::rdma_test::wait_child(child, case_limit_ms);
	if (status < 0)
		return "no end within " + std::to_string(case_limit_ms / 1000) + " s";
	return status < 128 ? "exit " + std::to_string(status) : "signal " + std::to_string(status - 128);
}

std::string const exit_0 = "exit 0";
std::string const sigint = "signal " + std::to_string(SIGINT);

} // namespace

void kova::bench::impl::pause_between_slot_and_fork() noexcept
{
	if (between_slot_and_fork)
		between_slot_and_fork();
}

namespace {

TEST(own_groups, a_tool_beyond_a_full_or_ended_table_is_not_started_and_the_end_still_returns)
{
	for (bool const full : {true, false}) {
		SCOPED_TRACE(full ? "the table is full" : "the groups were ended");
		auto const refused_start = [full] {
			constexpr auto capacity = kova::bench::impl::own_group_table::capacity;
			std::vector<std::unique_ptr<shell_process>> running;
			if (full) {
				for (std::size_t i = 0; i < capacity; ++i) {
					running.push_back(tool());
					CHILD_CHECK(running.back()->launch(), "tool %zu of %zu was not started", i + 1, capacity);
				}
			} else {
				end_own_group_children();
			}
			CHILD_CHECK(!tool()->launch(), "a tool was started that the table has no room for");
			end_own_group_children();
			for (auto &process : running)
				CHILD_CHECK(process->join(shell_process::join_mode::non_blocking), "a tool outlived the end");
			return 0;
		};
		EXPECT_EQ(run_case(refused_start), exit_0);
	}
}

TEST(own_groups, a_termination_signal_ends_the_program_after_a_start_whose_fork_failed)
{
	auto const failed_fork = [] {
		kova::bench::utility::end_own_group_children_on_termination_signals();
		// Root's forks ignore the limit on processes: the case runs as nobody.
		constexpr uid_t nobody = 65534;
		if (::geteuid() == 0)
			CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0);
		rlimit const no_process{0, 0};
		CHILD_CHECK(::setrlimit(RLIMIT_NPROC, &no_process) == 0);
		CHILD_CHECK(!tool()->launch(), "a tool was started with no process left to the user");
		::raise(SIGINT);
		return 0;
	};
	EXPECT_EQ(run_case(failed_fork), sigint);
}

TEST(own_groups, a_termination_signal_taken_between_the_slot_and_the_fork_ends_the_program)
{
	auto const signal_on_the_launching_thread = [] {
		kova::bench::utility::end_own_group_children_on_termination_signals();
		between_slot_and_fork = [] { ::raise(SIGINT); };
		bool const launched = tool()->launch();
		std::fprintf(stderr, "the program outlived its SIGINT (the tool %s started)\n", launched ? "was" : "was not");
		return 1;
	};
	EXPECT_EQ(run_case(signal_on_the_launching_thread), sigint);
}

TEST(own_groups, the_end_of_the_groups_waits_for_a_tool_being_started_and_ends_it)
{
	auto const end_on_another_thread = [] {
		std::atomic<pid_t> ending_thread{0};
		std::atomic<bool> ended{false};
		std::thread ending;
		bool ended_before_the_fork = false;
		// The groups are ended on another thread while this one holds the tool's slot; the fork
		// follows once that thread has ended them or waits (sleeps).
		between_slot_and_fork = [&] {
			ending = std::thread{[&] {
				ending_thread = ::gettid();
				end_own_group_children();
				ended = true;
			}};
			kova::test::eventually(
				[&] { return ended || (ending_thread != 0 && kova::test::process_state(ending_thread) == 'S'); },
				ending_limit);
			ended_before_the_fork = ended;
		};
		auto process = tool();
		bool const launched = process->launch();
		ending.join();
		CHILD_CHECK(!ended_before_the_fork, "the groups were ended while a tool's slot was being filled");
		CHILD_CHECK(launched);
		CHILD_CHECK(process->join(shell_process::join_mode::non_blocking),
			    "the tool started as the groups were ended outlived their end");
		return 0;
	};
	EXPECT_EQ(run_case(end_on_another_thread), exit_0);
}

} // namespace

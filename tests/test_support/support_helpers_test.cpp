// The helpers that other tests rely on to see a fault: a call that must return in time, whether a
// process is gone, and the CPUs each of its threads may run on.
#include "support/bounded_call.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/test_cores.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

extern char **environ;

namespace {

using namespace std::chrono_literals;

TEST(bounded_call, a_call_that_returns_in_time_passes_on_what_it_did_or_threw)
{
	int calls = 0;
	kova::test::bounded_call("the counting call", 30s, [&] { ++calls; });
	EXPECT_EQ(calls, 1);
	EXPECT_THROW(kova::test::bounded_call("the throwing call", 30s, [] { throw std::runtime_error{"thrown"}; }),
		     std::runtime_error);
}

TEST(bounded_call, a_call_that_never_returns_ends_the_program_with_a_failure)
{
	// A fresh program for the child: the helper writes to the standard error it started with.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(kova::test::bounded_call("the stuck call", 1s,
					     [] {
						     for (;;)
							     ::pause();
					     }),
		    testing::ExitedWithCode(1), "the stuck call did not return within 1 s: it loops");
}

// A child of the test that sleeps; killed and reaped at the end unless the test reaped it.
class sleeping_child {
public:
	sleeping_child()
	{
		char sleep[] = "sleep";
		char seconds[] = "600";
		char *argv[] = {sleep, seconds, nullptr};
		if (::posix_spawnp(&m_pid, "sleep", nullptr, nullptr, argv, environ) != 0)
			throw std::runtime_error{"cannot start sleep"};
	}
	sleeping_child(const sleeping_child &) = delete;
	sleeping_child &operator=(const sleeping_child &) = delete;
	~sleeping_child()
	{
		if (m_pid > 0) {
			::kill(m_pid, SIGKILL);
			reap();
		}
	}

	[[nodiscard]] pid_t pid() const { return m_pid; }

	void reap()
	{
		while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
		}
		m_pid = -1;
	}

private:
	pid_t m_pid = -1;
};

TEST(process_gone, a_sleeping_or_stopped_process_is_there_a_zombie_or_reaped_one_gone)
{
	sleeping_child child;
	pid_t const pid = child.pid();
	struct stage {
		const char *name;
		int signal; // sent to bring the child there; 0 for none
		char state;
		bool gone;
	};
	for (stage const &s : {stage{"sleeping", 0, 'S', false}, stage{"stopped", SIGSTOP, 'T', false},
			       stage{"zombie", SIGKILL, 'Z', true}}) {
		SCOPED_TRACE(s.name);
		if (s.signal != 0) {
			ASSERT_EQ(::kill(pid, s.signal), 0);
		}
		ASSERT_TRUE(kova::test::eventually([&] { return kova::test::process_state(pid) == s.state; }))
			<< "state " << kova::test::process_state(pid);
		EXPECT_EQ(kova::test::process_gone(pid), s.gone);
	}
	child.reap();
	EXPECT_EQ(kova::test::process_state(pid), 0);
	EXPECT_TRUE(kova::test::process_gone(pid));
}

// A thread of this process pinned to the highest CPU it may use, asleep until the test ends.
TEST(process_thread_cpus, lists_each_thread_with_the_cpus_it_may_run_on)
{
	uint16_t const cpu = kova::test::allowed_cpus().back();
	std::promise<pid_t> pinned;
	std::promise<void> done;
	std::thread thread{[&] {
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(cpu, &set);
		::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
		::pthread_setname_np(::pthread_self(), "kova pinned");
		pinned.set_value(static_cast<pid_t>(::gettid()));
		done.get_future().wait();
	}};
	pid_t const tid = pinned.get_future().get();
	auto const threads = kova::test::process_thread_cpus(::getpid());
	done.set_value();
	thread.join();

	auto const find = [&](pid_t id) {
		return std::find_if(threads.begin(), threads.end(), [&](const kova::test::thread_cpus &t) { return t.tid == id; });
	};
	ASSERT_NE(find(tid), threads.end());
	EXPECT_EQ(find(tid)->name, "kova pinned");
	EXPECT_EQ(find(tid)->allowed, std::to_string(cpu));
	ASSERT_NE(find(::getpid()), threads.end());
	EXPECT_FALSE(find(::getpid())->allowed.empty());

	// A single-threaded child: its one thread, until it is reaped.
	sleeping_child child;
	pid_t const pid = child.pid();
	ASSERT_TRUE(kova::test::eventually([&] { return kova::test::process_thread_cpus(pid).size() == 1 &&
						       kova::test::process_thread_cpus(pid).front().name == "sleep"; }));
	EXPECT_EQ(kova::test::process_thread_cpus(pid).front().tid, pid);
	::kill(pid, SIGKILL);
	child.reap();
	EXPECT_TRUE(kova::test::process_thread_cpus(pid).empty());
}

} // namespace

// The helpers that other tests rely on to see a fault: a call that must return in time, and
// whether a process is gone.
#include "support/bounded_call.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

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

} // namespace

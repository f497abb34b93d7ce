// Unit tests for src/impl/thread_affinity_posix.cpp
#include "impl/thread_affinity.hpp"

#include "kova_exception.hpp"
#include "support/kova_throws.hpp"
#include "support/test_cores.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

// A thread that waits until released, as a worker waits at its start gate.
class gated_thread {
public:
	// The thread body only yields in a loop until m_release is set, so the thread stays alive
	// while a test changes its affinity. Once released, it reports the CPU it is running on
	// through m_cpu_seen exactly once.
	gated_thread()
		: m_thread{[this] {
			  while (!m_release.load())
				  std::this_thread::yield();
			  m_cpu_seen.set_value(sched_getcpu());
		  }}
	{
	}
	// Releasing before the join keeps the destructor from blocking forever when a test never
	// called finish, for example because set_thread_affinity threw.
	~gated_thread()
	{
		m_release = true;
		if (m_thread.joinable())
			m_thread.join();
	}
	std::thread &thread() { return m_thread; }
	// The CPU it ran on once released; -1 and a test failure when it did not run within 60 s.
	int finish()
	{
		// The value is read after release, so with the affinity pinned to one CPU the reported CPU
		// must be that one.
		m_release = true;
		auto seen = m_cpu_seen.get_future();
		if (seen.wait_for(std::chrono::seconds{60}) != std::future_status::ready) {
			ADD_FAILURE() << "the released thread did not run within 60 s";
			return -1;
		}
		return seen.get();
	}

private:
	// m_release and m_cpu_seen are declared before m_thread, so both exist before the thread body
	// can touch them.
	std::atomic<bool> m_release{false};
	std::promise<int> m_cpu_seen;
	std::thread m_thread;
};

// Each refused request targets a fresh, live, unreleased thread. The message must start with the
// fixed prefix and also carry text after it.
void expect_affinity_error(uint32_t cpu, const std::string &message_start)
{
	gated_thread worker;
	kova::exception const ex = kova::test::thrown_by([&] {
		kova::bench::impl::set_thread_affinity(worker.thread(), cpu);
	});
	EXPECT_EQ(ex.code(), KOVA_ERROR_OPERATING_SYSTEM);
	EXPECT_EQ(std::string{ex.what()}.substr(0, message_start.size()), message_start) << ex.what();
	EXPECT_GT(std::string{ex.what()}.size(), message_start.size()) << "the system's error text is missing";
}

} // namespace

TEST(thread_affinity, pins_a_waiting_thread_to_an_allowed_cpu)
{
	int const cpu = kova::test::pinned_cores(1).front();
	gated_thread worker;
	kova::bench::impl::set_thread_affinity(worker.thread(), static_cast<uint32_t>(cpu));
	cpu_set_t applied;
	// Reading the mask back shows what was really applied. A count of one means every other CPU
	// was cleared, not just this one added.
	ASSERT_EQ(pthread_getaffinity_np(worker.thread().native_handle(), sizeof(applied), &applied), 0);
	EXPECT_EQ(CPU_COUNT(&applied), 1);
	EXPECT_TRUE(CPU_ISSET(cpu, &applied));
	EXPECT_EQ(worker.finish(), cpu);
}

TEST(thread_affinity, cpu_beyond_the_set_is_refused)
{
	// 1024 is the first number a cpu_set_t of the usual 1024 bits cannot hold, and 5000 lies far
	// past it. Both get the same message form.
	for (uint32_t cpu : {1024u, 5000u}) {
		SCOPED_TRACE(cpu);
		expect_affinity_error(cpu, "Unable to set thread affinity to cpu " + std::to_string(cpu) +
						   ". Underlying error: ");
	}
}

TEST(thread_affinity, cpu_that_is_not_online_is_refused)
{
	// With N configured CPUs numbered 0 to N-1, N+1 is not a configured CPU; for example, N = 8
	// tries cpu 9. The skip covers an unknown count and counts where N+1 would reach 1024, which
	// the out-of-set test already handles.
	long const configured = sysconf(_SC_NPROCESSORS_CONF);
	if (configured <= 0 || configured >= 1023)
		GTEST_SKIP() << "no CPU number below 1024 is known to be absent";
	auto const absent = static_cast<uint32_t>(configured) + 1;
	expect_affinity_error(absent, "Unable to set thread affinity to cpu " + std::to_string(absent) +
					      ". Underlying error: ");
}

// Tests of the companion's worker pool, over fake workers.
#include "companion/process_flags.hpp"
#include "companion/worker/pool.hpp"
#include "companion/fake_worker.hpp"
#include "support/eventually.hpp"
#include "support/test_cores.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using kova::bench::companion::worker::pool;
using kova::test::fake_worker;
using kova::test::fake_worker_log;
using kova::test::pinned_cores;

// For the workers' threads to start or end: each takes a thread's start, milliseconds.
constexpr std::chrono::seconds thread_limit{30};

// What a test prints to standard output or error, until the end of its scope even when an assertion
// leaves it early (gtest allows one capture of each at a time). A failed test prints it all again:
// gtest's own reports of failures meanwhile are in it.
class captured {
public:
	explicit captured(bool error) : m_error{error}
	{
		if (m_error)
			::testing::internal::CaptureStderr();
		else
			::testing::internal::CaptureStdout();
	}
	~captured()
	{
		std::string const printed = text();
		if (::testing::Test::HasFailure())
			std::fputs(printed.c_str(), m_error ? stderr : stdout);
	}
	captured(const captured &) = delete;
	captured &operator=(const captured &) = delete;

	// What was printed; the capture ends at the first call.
	std::string text()
	{
		if (!m_open)
			return m_text;
		m_open = false;
		m_text = m_error ? ::testing::internal::GetCapturedStderr() : ::testing::internal::GetCapturedStdout();
		return m_text;
	}

private:
	bool m_error;
	bool m_open = true;
	std::string m_text;
};

class pool_test : public ::testing::Test {
protected:
	void SetUp() override { kova::bench::companion::error_seen = false; }
	void TearDown() override { kova::bench::companion::error_seen = false; }

	std::unique_ptr<fake_worker> make(uint32_t id, fake_worker::fault f = fake_worker::fault::none)
	{
		return std::make_unique<fake_worker>(id, log, f);
	}

	fake_worker_log log;
};

// The text with "{}" replaced by the core.
std::string with_core(std::string text, uint16_t core)
{
	return text.replace(text.find("{}"), 2, std::to_string(core));
}

kova_error code_of(const std::function<void()> &call, std::string *text = nullptr)
{
	try {
		call();
	} catch (const kova::exception &e) {
		if (text != nullptr)
			*text = e.what();
		return e.code();
	}
	return KOVA_SUCCESS;
}

TEST_F(pool_test, hands_out_cores_from_the_back_and_refuses_a_worker_beyond_them)
{
	std::vector<uint16_t> const cores = pinned_cores(3);
	pool workers{cores};
	EXPECT_TRUE(workers.add_worker(make(1)));
	EXPECT_TRUE(workers.add_worker(make(2)));
	EXPECT_TRUE(workers.add_worker(make(3)));
	EXPECT_EQ(*workers.get_core_of(1), cores[2]);
	EXPECT_EQ(*workers.get_core_of(2), cores[1]);
	EXPECT_EQ(*workers.get_core_of(3), cores[0]);
	EXPECT_FALSE(workers.add_worker(make(4)));
	EXPECT_EQ(log.destroyed, std::vector<uint32_t>{4});
	EXPECT_EQ(workers.get_active_worker_count(), 3u);
	EXPECT_EQ(workers.get_free_worker_slot_count(), 0u);
	EXPECT_EQ(workers.get_max_worker_count(), 3u);

	// Terminating the first keeps the others in order and frees its core for the next worker.
	workers.terminate_worker(1);
	EXPECT_FALSE(workers.get_core_of(1).has_value());
	EXPECT_TRUE(workers.add_worker(make(5)));
	EXPECT_EQ(*workers.get_core_of(5), cores[2]);
	workers.terminate_worker(99);
	EXPECT_EQ(workers.get_active_worker_count(), 3u);

	// Destroying all returns every core in the given order: the last one comes first again.
	workers.start_workers();
	workers.terminate_all_workers();
	EXPECT_EQ(log.destroyed, (std::vector<uint32_t>{4, 1, 2, 3, 5}));
	EXPECT_EQ(workers.get_free_worker_slot_count(), 3u);
	EXPECT_TRUE(workers.add_worker(make(6)));
	EXPECT_EQ(*workers.get_core_of(6), cores[2]);
	EXPECT_FALSE(kova::bench::companion::error_seen);
}

TEST_F(pool_test, starts_each_thread_once_and_stopping_joins_without_freeing_the_core)
{
	// Both on one core: which core does not matter here.
	uint16_t const core = pinned_cores(1).front();
	pool workers{{core, core}};
	ASSERT_TRUE(workers.add_worker(make(1)));
	ASSERT_TRUE(workers.add_worker(make(2)));
	workers.start_workers();
	workers.start_workers();
	workers.start_worker(1);
	ASSERT_TRUE(kova::test::eventually([&] { return log.running.load() == 2; }, thread_limit))
		<< "workers running: " << log.running.load() << " of 2";
	EXPECT_EQ(log.thread_procs.load(), 2);

	workers.stop_worker(2);
	// stop_worker returns after the join: the thread has left thread_proc.
	EXPECT_EQ(log.running.load(), 1);
	EXPECT_EQ(workers.get_active_worker_count(), 2u);
	EXPECT_EQ(workers.get_free_worker_slot_count(), 0u);
	EXPECT_TRUE(log.destroyed.empty());

	// A stopped worker is not started again.
	workers.start_workers();
	EXPECT_EQ(log.thread_procs.load(), 2);

	EXPECT_EQ(code_of([&] { workers.stop_worker(3); }), KOVA_ERROR_NOT_FOUND);
	EXPECT_EQ(code_of([&] { workers.start_worker(3); }), KOVA_ERROR_NOT_FOUND);

	workers.stop_all_workers();
	EXPECT_EQ(log.running.load(), 0);
	EXPECT_EQ(workers.get_active_worker_count(), 2u);
	workers.terminate_all_workers();
	EXPECT_EQ(log.destroyed, (std::vector<uint32_t>{1, 2}));
}

// The set-ups are awaited before any thread starts: one that failed keeps every worker of the
// request from starting, and each failure is named; a worker of its own is started alone.
TEST_F(pool_test, a_failed_set_up_starts_no_worker_of_the_request_and_names_each_failure)
{
	// All on one core: at most one of them starts.
	uint16_t const core = pinned_cores(1).front();
	pool workers{{core, core, core}};
	ASSERT_TRUE(workers.add_worker(make(1, fake_worker::fault::fail_set_up)));
	ASSERT_TRUE(workers.add_worker(make(2)));
	ASSERT_TRUE(workers.add_worker(make(3, fake_worker::fault::fail_set_up)));
	std::string text;
	EXPECT_EQ(code_of([&] { workers.start_workers(); }, &text), KOVA_ERROR_TIME_OUT);
	EXPECT_EQ(text, with_core("Worker 1 (fake, core {}) failed to set up: fake worker met no peer; ", core) +
				with_core("Worker 3 (fake, core {}) failed to set up: fake worker met no peer", core));
	EXPECT_EQ(log.set_up_awaited.load(), 3);
	EXPECT_EQ(code_of([&] { workers.start_worker(3); }, &text), KOVA_ERROR_TIME_OUT);
	EXPECT_EQ(text, with_core("Worker 3 (fake, core {}) failed to set up: fake worker met no peer", core));

	workers.start_worker(2);
	ASSERT_TRUE(kova::test::eventually([&] { return log.running.load() == 1; }, thread_limit))
		<< "the healthy worker did not run";
	// A started worker's set-up is not awaited again.
	int const awaited = log.set_up_awaited.load();
	EXPECT_EQ(code_of([&] { workers.start_worker(2); }), KOVA_SUCCESS);
	EXPECT_EQ(log.set_up_awaited.load(), awaited);
	// Joining every thread: only the healthy worker's ever ran.
	EXPECT_EQ(code_of([&] { workers.terminate_all_workers(); }), KOVA_SUCCESS);
	EXPECT_EQ(log.thread_procs.load(), 1);
	EXPECT_FALSE(kova::bench::companion::error_seen);
}

TEST_F(pool_test, destroying_the_pool_stops_and_destroys_workers_in_order)
{
	{
		uint16_t const core = pinned_cores(1).front();
		pool workers{{core, core, core}};
		for (uint32_t id = 1; id <= 3; ++id)
			ASSERT_TRUE(workers.add_worker(make(id)));
		workers.start_workers();
		ASSERT_TRUE(kova::test::eventually([&] { return log.running.load() == 3; }, thread_limit))
			<< "workers running: " << log.running.load() << " of 3";
	}
	EXPECT_EQ(log.running.load(), 0);
	EXPECT_EQ(log.destroyed, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(pool_test, each_thread_runs_on_its_core_or_says_it_could_not_be_bound)
{
	// Two cores this test may pin to, and numbers no thread may run on.
	struct core_case {
		std::vector<uint16_t> cores;
		bool bound;
	};
	for (auto const &c : {core_case{pinned_cores(2), true}, core_case{{CPU_SETSIZE, 65535}, false}}) {
		SCOPED_TRACE(c.cores.front());
		log.thread_procs = 0;
		pool workers{c.cores};
		for (uint32_t id = 1; id <= c.cores.size(); ++id)
			ASSERT_TRUE(workers.add_worker(make(id)));
		captured stderr_text{true};
		workers.start_workers();
		int const count = static_cast<int>(c.cores.size());
		ASSERT_TRUE(kova::test::eventually(
			[&] { return log.thread_procs.load() == count && log.running.load() == count; }, thread_limit))
			<< "workers started: " << log.thread_procs.load() << ", running: " << log.running.load() << " of "
			<< count;
		workers.stop_all_workers();
		std::string const printed = stderr_text.text();
		for (uint32_t id = 1; id <= c.cores.size(); ++id) {
			uint16_t const core = *workers.get_core_of(id);
			std::string const refusal = "[worker id: " + std::to_string(id) +
						    ", type: fake] not bound to core " + std::to_string(core) + ": ";
			if (c.bound) {
				EXPECT_EQ(log.only_cpu[id].load(), core) << "worker " << id;
				EXPECT_EQ(printed.find(refusal), std::string::npos) << printed;
			} else {
				// Refused: the thread runs all the same, where the scheduler puts it.
				EXPECT_NE(log.only_cpu[id].load(), core) << "worker " << id;
				EXPECT_NE(printed.find(refusal), std::string::npos) << printed;
			}
		}
		workers.terminate_all_workers();
	}
	EXPECT_FALSE(kova::bench::companion::error_seen);
}

TEST_F(pool_test, a_failing_thread_is_reported_once_and_stays_joinable)
{
	struct fault_case {
		fake_worker::fault fault;
		kova_error code;
		const char *report;
		const char *message;
	};
	for (auto const &c : {
		     fault_case{fake_worker::fault::throw_in_thread, KOVA_ERROR_IO_FAILED,
				"[worker id: 1, type: fake, core: {}] Caught kova::exception. \n\tcode: \"",
				"Worker 1 (fake, core {}) failed: fake worker lost its peer"},
		     fault_case{fake_worker::fault::throw_std_in_thread, KOVA_ERROR_INVALID_VALUE,
				"[worker id: 1, type: fake, core: {}] Unexpected exception: fake worker broke",
				"Worker 1 (fake, core {}) failed: fake worker broke"},
	     }) {
		SCOPED_TRACE(c.message);
		kova::bench::companion::error_seen = false;
		log.thread_procs = 0;
		uint16_t const core = pinned_cores(1).front();
		pool workers{{core}};
		ASSERT_TRUE(workers.add_worker(make(1, c.fault)));
		captured stdout_text{false};
		workers.start_workers();
		ASSERT_TRUE(kova::test::eventually([&] { return log.thread_procs.load() != 0; }, thread_limit))
			<< "the worker's thread never ran";
		std::string text;
		EXPECT_EQ(code_of([&] { workers.stop_worker(1); }, &text), c.code);
		std::string const printed = stdout_text.text();
		EXPECT_EQ(printed.find(with_core(c.report, core)), 0u) << printed;
		EXPECT_EQ(printed.find("[worker id: ", 1), std::string::npos) << printed;
		EXPECT_EQ(text, with_core(c.message, core));
		EXPECT_TRUE(kova::bench::companion::error_seen);
		// Reported once: the next stop and the destroy pass quietly.
		EXPECT_EQ(code_of([&] { workers.stop_worker(1); }), KOVA_SUCCESS);
		EXPECT_EQ(code_of([&] { workers.terminate_all_workers(); }), KOVA_SUCCESS);
	}
}

TEST_F(pool_test, destroy_reports_a_failure_that_no_stop_reported)
{
	std::vector<uint16_t> const cores = pinned_cores(2);
	pool workers{cores};
	ASSERT_TRUE(workers.add_worker(make(1)));
	ASSERT_TRUE(workers.add_worker(make(2, fake_worker::fault::throw_in_thread)));
	captured stdout_text{false};
	workers.start_workers();
	ASSERT_TRUE(kova::test::eventually([&] { return log.thread_procs.load() == 2; }, thread_limit))
		<< "workers started: " << log.thread_procs.load() << " of 2";
	std::string text;
	EXPECT_EQ(code_of([&] { workers.terminate_all_workers(); }, &text), KOVA_ERROR_IO_FAILED);
	EXPECT_EQ(text, with_core("Worker 2 (fake, core {}) failed: fake worker lost its peer", cores[0]));
	EXPECT_EQ(workers.get_active_worker_count(), 0u);
	EXPECT_EQ(workers.get_free_worker_slot_count(), 2u);
}

TEST_F(pool_test, stop_all_reports_every_failed_worker_after_stopping_them_all)
{
	std::vector<uint16_t> const cores = pinned_cores(3);
	pool workers{cores};
	ASSERT_TRUE(workers.add_worker(make(1, fake_worker::fault::throw_in_thread)));
	ASSERT_TRUE(workers.add_worker(make(2)));
	ASSERT_TRUE(workers.add_worker(make(3, fake_worker::fault::throw_std_in_thread)));
	captured stdout_text{false};
	workers.start_workers();
	ASSERT_TRUE(kova::test::eventually(
		[&] { return log.thread_procs.load() == 3 && log.running.load() == 1; }, thread_limit))
		<< "workers started: " << log.thread_procs.load() << " of 3, running: " << log.running.load() << " of 1";
	std::string text;
	EXPECT_EQ(code_of([&] { workers.stop_all_workers(); }, &text), KOVA_ERROR_IO_FAILED);
	EXPECT_EQ(text, with_core("Worker 1 (fake, core {}) failed: fake worker lost its peer; ", cores[2]) +
				with_core("Worker 3 (fake, core {}) failed: fake worker broke", cores[0]));
	// Every worker was stopped, the healthy one too, and nothing is reported twice.
	EXPECT_EQ(log.running.load(), 0);
	EXPECT_EQ(code_of([&] { workers.stop_all_workers(); }), KOVA_SUCCESS);
	EXPECT_EQ(code_of([&] { workers.terminate_all_workers(); }), KOVA_SUCCESS);
}

TEST_F(pool_test, a_failing_async_init_removes_the_worker_and_returns_its_core_once)
{
	pool workers{{2, 3}};
	ASSERT_TRUE(workers.add_worker(make(1)));
	std::string text;
	EXPECT_EQ(code_of([&] { workers.add_worker(make(2, fake_worker::fault::throw_in_async_init)); }, &text),
		  KOVA_ERROR_NO_MEMORY);
	EXPECT_EQ(text, "fake worker has no memory");
	EXPECT_EQ(log.destroyed, std::vector<uint32_t>{2});
	EXPECT_EQ(workers.get_active_worker_count(), 1u);
	EXPECT_EQ(workers.get_free_worker_slot_count(), 1u);
	ASSERT_TRUE(workers.add_worker(make(3)));
	EXPECT_EQ(*workers.get_core_of(3), 2);
	EXPECT_FALSE(workers.add_worker(make(4)));
}

} // namespace

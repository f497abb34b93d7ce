// Unit tests for src/benchmark*.cpp: the benchmark object driven as the entry point drives it, over
// the stand-in DMA library.
#include "benchmark.hpp"
#include "config/cli_args.hpp"
#include "data_provider/random_data_provider.hpp"
#include "kova_exception.hpp"
#include "support/kova_throws.hpp"
#include "support/test_cores.hpp"
#include "utility/cpu_stats_provider.hpp"

#include <kova/error.h>
#include <kova/test_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kova::bench::test {
namespace {

// A random data provider factory that remembers what it was asked for.
struct recording_factory {
	// Each call from the benchmark appends one name and one attribute set, in call order, so index
	// 0 is the first permutation's request.
	std::vector<std::string> names;
	std::vector<data_provider::attributes> requests;

	// The returned callable captures `this`, so the recording_factory must outlive every benchmark
	// built from it. Each test declares it before the benchmark's scope for that reason.
	benchmark::data_provider_factory make()
	{
		return [this](const std::string &name, const data_provider::attributes &attributes) {
			names.push_back(name);
			requests.push_back(attributes);
			// The fixed seed 3 gives every provider made here the same random data for the same
			// attributes.
			return std::make_unique<random_data_provider>(attributes, 3);
		};
	}
};

// The DMA benchmark on `cores`: by default the case's pinned core, which its worker takes.
configuration_collection dma_configuration(std::vector<std::string> extra,
					   const std::vector<uint16_t> &cores = kova::test::pinned_cores(1))
{
	// The 1024-byte job size and 8 provider jobs are the values the sweep and precision-latency
	// tests later override or check. The rt-stats interval of 100000 keeps intermediate reports
	// out of the output unless a test lowers it.
	std::vector<std::string> args{"--device",
				      "03:00.0",
				      "--pipeline-steps",
				      "kova_dma",
				      "--core-list",
				      kova::test::core_list(cores),
				      "--uniform-job-size",
				      "1024",
				      "--data-provider-job-count",
				      "8",
				      "--rt-stats-interval",
				      "100000"};
	// Extra arguments are appended after the defaults, so a test can add a run limit, a mode or a
	// sweep.
	args.insert(args.end(), extra.begin(), extra.end());
	return configuration_from(args);
}

// Polls as the entry point does, for at most 30 seconds.
void run_to_completion(benchmark &bench)
{
	// On timeout, ASSERT_LT returns only from this helper; the calling test then goes on to its
	// own output checks.
	auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
	// A failure during the run reaches the caller as an exception thrown from progress(). The
	// failure tests depend on this.
	while (!bench.progress()) {
		ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "benchmark did not complete";
		std::this_thread::sleep_for(std::chrono::milliseconds{10});
	}
}

// Counts non-overlapping matches, because each search restarts after the end of the previous
// match. For example, "aa" occurs once in "aaa".
std::size_t count(const std::string &text, const std::string &what)
{
	std::size_t n = 0;
	for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		++n;
	return n;
}

// A usage source for every CPU of the process: busy until the benchmark announces its clean-up on
// standard output (which the test captures to a file), idle from then on, as the workers' cores are.
class busy_until_cleanup : public utility::cpu_stats_provider {
public:
	// m_cpus is one more than the highest allowed CPU index, so the sample has an entry for every
	// CPU number the process may use. For example, allowed CPUs {0, 2, 5} give 6 entries.
	explicit busy_until_cleanup(std::atomic<uint32_t> &queries)
		: m_queries{queries}, m_cpus{kova::test::allowed_cpus().back() + 1u}
	{
	}

	const std::vector<float> &query_cpu_usage() override
	{
		// The flush is needed because the benchmark's latest output may still sit in the stdio
		// buffer. Without it the clean-up marker could be missed, and the CPUs would read busy
		// after clean-up.
		std::fflush(stdout);
		// While CaptureStdout is active, descriptor 1 is the capture file, so this reads
		// everything the test has printed so far.
		std::ifstream out{"/proc/self/fd/1"};
		std::string const text{std::istreambuf_iterator<char>{out}, std::istreambuf_iterator<char>{}};
		// Every CPU gets the same value: 100 until "Cleanup..." has been printed, and 0 from then
		// on.
		m_usage.assign(m_cpus, text.find("Cleanup...") == std::string::npos ? 100.0f : 0.0f);
		// Counted so the test can show that the benchmark really sampled this source.
		++m_queries;
		return m_usage;
	}

private:
	std::atomic<uint32_t> &m_queries;
	std::size_t m_cpus;
	std::vector<float> m_usage;
};

class benchmark_test : public ::testing::Test {
protected:
	// Clears the library's injected results and counters before and after each test, so one case's
	// injections cannot reach the next.
	benchmark_test() { kova_test_reset(); }
	~benchmark_test() override { kova_test_reset(); }
};

TEST_F(benchmark_test, construction_refuses_what_cannot_run)
{
	recording_factory factory;
	// Nothing runs: any core the process may use.
	auto const cores = kova::test::allowed_cpus();
	// Without a run limit the configuration is refused first. The second call adds a limit, which
	// leaves the null factory as the reason for refusal.
	EXPECT_KOVA_THROW(benchmark const bench(dma_configuration({}, cores), factory.make()), KOVA_ERROR_INVALID_VALUE,
			  "Invalid configuration");
	EXPECT_KOVA_THROW(benchmark const bench(dma_configuration({"--run-limit-jobs", "10"}, cores), nullptr),
			  KOVA_ERROR_INVALID_VALUE, "Data provider factory must be provided");
}

TEST_F(benchmark_test, every_permutation_makes_its_own_data_provider)
{
	recording_factory factory;
	::testing::internal::CaptureStdout();
	{
		// The sweep 4,6,+2 gives two permutations, with job counts 4 and 6, so the factory must be
		// asked twice.
		benchmark bench{dma_configuration({"--run-limit-jobs", "100", "--sweep", "data-provider-job-count,4,6,+2"}),
				factory.make()};
		bench.start();
		run_to_completion(bench);
		// stop() is called explicitly so the check below can show that the destructor does not
		// print another report.
		bench.stop();
	}
	std::string const out = ::testing::internal::GetCapturedStdout();
	ASSERT_EQ(factory.requests.size(), 2u);
	EXPECT_EQ(factory.names[0], "random-data");
	EXPECT_EQ(factory.requests[0].job_count, 4u);
	EXPECT_EQ(factory.requests[1].job_count, 6u);
	EXPECT_EQ(factory.requests[1].uniform_job_size, 1024u);
	EXPECT_TRUE(factory.requests[1].continue_stream);
	EXPECT_EQ(count(out, "Cleanup permutation 1 of 2...\n"), 1u);
	EXPECT_EQ(count(out, "Cleanup permutation 2 of 2...\n"), 1u);
	// One final report per permutation, the second from stop() and not again from the destructor.
	EXPECT_EQ(count(out, "Aggregate stats\n") - count(out, "Aggregate pipeline stats\n"), 2u) << out;
}

TEST_F(benchmark_test, intermediate_reports_come_while_the_threads_run)
{
	recording_factory factory;
	auto config = dma_configuration({"--run-limit-seconds", "1"});
	// Lowered from the 100000 set by dma_configuration, so reports fall due within the one-second
	// run.
	config.fixed.rt_stats_interval = 100;
	// Two threads on two cores, read while they count.
	config.fixed.core_set.cores = kova::test::pinned_cores(2);
	// Makes the only permutation use both cores listed in core_set.
	config.permutations.at(0).core_count = 2;
	::testing::internal::CaptureStdout();
	{
		benchmark bench{config, factory.make()};
		bench.start();
		run_to_completion(bench);
	}
	std::string const out = ::testing::internal::GetCapturedStdout();
	auto const executing = out.find("Executing...\n");
	auto const cleanup = out.find("Cleanup...\n");
	ASSERT_NE(cleanup, std::string::npos) << out;
	// Only reports printed between "Executing..." and "Cleanup..." are counted, that is, those
	// printed while the threads run.
	EXPECT_GE(count(out.substr(executing, cleanup - executing), "Aggregate stats\n"), 2u) << out;
}

TEST_F(benchmark_test, precision_latency_asks_for_one_job)
{
	recording_factory factory;
	::testing::internal::CaptureStdout();
	{
		// precision-latency mode makes the benchmark ask for a single-job provider, although
		// dma_configuration requests 8.
		benchmark bench{dma_configuration({"--mode", "precision-latency", "--run-limit-jobs", "50"}), factory.make()};
		bench.start();
		run_to_completion(bench);
	}
	std::string const out = ::testing::internal::GetCapturedStdout();
	ASSERT_EQ(factory.requests.size(), 1u);
	EXPECT_EQ(factory.requests[0].job_count, 1u);
	EXPECT_NE(out.find("\tmedian:"), std::string::npos) << out;
}

TEST_F(benchmark_test, a_second_start_fails_and_fails_the_running_permutation)
{
	recording_factory factory;
	::testing::internal::CaptureStdout();
	{
		// A limit of 1000 jobs keeps the permutation running long enough for the second start() to
		// find it active.
		benchmark bench{dma_configuration({"--run-limit-jobs", "1000"}), factory.make()};
		bench.start();
		EXPECT_KOVA_THROW(bench.start(), KOVA_ERROR_BAD_STATE, "Cannot start an already running instance");
		// The refused second start also fails the running permutation, so polling ends with the
		// generic critical error instead of completing.
		EXPECT_KOVA_THROW(run_to_completion(bench), KOVA_ERROR_UNKNOWN,
				  "Benchmark failed critically, see logs for more info");
	}
	std::string const out = ::testing::internal::GetCapturedStdout();
	// The failed permutation prints no statistics, and destroying the benchmark afterwards reports
	// no stop failure.
	EXPECT_EQ(out.find("Aggregate stats"), std::string::npos) << out;
	EXPECT_EQ(out.find("Failed to stop benchmark"), std::string::npos) << out;
}

TEST_F(benchmark_test, a_failed_start_reports_nothing_and_destroys_quietly)
{
	struct start_case {
		const char *name;
		const char *device;
		const char *core_list;
		const char *message;
	};
	// CPU 4095 lies beyond every CPU set a thread can be pinned to.
	std::string const core = kova::test::core_list(kova::test::pinned_cores(1));
	// CPU 4095 comes after the pinned core, so one worker thread has already started when pinning
	// fails.
	std::string const beyond = core + ",4095";
	std::vector<start_case> const cases{
		{"unknown device", "07:00.0", core.c_str(), "No suitable device found matching address: 07:00.0"},
		{"core that cannot be pinned after one thread started", "03:00.0", beyond.c_str(), nullptr},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.name);
		auto const config = configuration_from({"--pipeline-steps", "kova_dma", "--uniform-job-size", "1024",
							"--data-provider-job-count", "8", "--run-limit-jobs", "10",
							"--rt-stats-interval", "100000",
							"--device", c.device, "--core-list", c.core_list});
		recording_factory factory;
		::testing::internal::CaptureStdout();
		// Stays false if construction and start both succeed; the EXPECT_TRUE below then reports
		// the case.
		bool failed = false;
		try {
			benchmark bench{config, factory.make()};
			bench.start();
		} catch (const kova::exception &error) {
			failed = true;
			// A null message means only the exception's type is checked, not its text.
			if (c.message != nullptr) {
				EXPECT_STREQ(error.what(), c.message);
			}
		}
		std::string const out = ::testing::internal::GetCapturedStdout();
		EXPECT_TRUE(failed);
		EXPECT_EQ(out.find("Aggregate stats"), std::string::npos) << out;
		EXPECT_EQ(out.find("Failed to stop benchmark"), std::string::npos) << out;
	}
}

TEST_F(benchmark_test, a_failed_task_fails_the_run_without_final_statistics)
{
	recording_factory factory;
	::testing::internal::CaptureStdout();
	::testing::internal::CaptureStderr();
	bool failed = false;
	{
		benchmark bench{dma_configuration({"--run-limit-jobs", "1000"}), factory.make()};
		// Injected before start(), so the driver error is already in place when the workers
		// collect their first task results.
		kova_test_inject_completion_status(nullptr, KOVA_ERROR_DRIVER, 1);
		bench.start();
		try {
			run_to_completion(bench);
		} catch (const kova::exception &error) {
			// Only the generic KOVA_ERROR_UNKNOWN counts as the expected failure. The driver code
			// appears only in the stderr log line.
			failed = error.code() == KOVA_ERROR_UNKNOWN;
		}
	}
	std::string const err = ::testing::internal::GetCapturedStderr();
	std::string const out = ::testing::internal::GetCapturedStdout();
	EXPECT_TRUE(failed);
	EXPECT_EQ(count(err, "Unrecoverable error(KOVA_ERROR_DRIVER) when retrieving kova_task result\n"), 1u) << err;
	EXPECT_EQ(out.find("Aggregate stats"), std::string::npos) << out;
}

// The last CPU usage sample ends when the workers stop: a clean-up that follows them does not
// count as the run's idle time.
TEST_F(benchmark_test, the_last_cpu_usage_sample_is_taken_before_the_cleanup)
{
	recording_factory factory;
	std::atomic<uint32_t> queries{0};
	::testing::internal::CaptureStdout();
	{
		benchmark bench{dma_configuration({"--run-limit-jobs", "1000", "--record-cpu-usage"}), factory.make()};
		// The benchmark calls this to make its usage source. queries is captured by reference and
		// is declared outside the benchmark's scope, so it outlives the benchmark.
		bench.set_cpu_stats_source([&queries] { return std::make_unique<busy_until_cleanup>(queries); });
		bench.start();
		run_to_completion(bench);
	}
	std::string const out = ::testing::internal::GetCapturedStdout();
	// The source was sampled at the start and at least once more, and the clean-up was announced.
	EXPECT_GE(queries.load(), 2u);
	EXPECT_EQ(count(out, "Cleanup...\n"), 1u) << out;
	// Min and max of 100% show that no sample was taken after "Cleanup..." was printed. A later
	// sample would read 0% and lower the minimum.
	EXPECT_NE(out.find("CPU Usage stats\n\tmin:           100%\n\tmax:           100%\n"), std::string::npos)
		<< out;
}

} // namespace
} // namespace kova::bench::test

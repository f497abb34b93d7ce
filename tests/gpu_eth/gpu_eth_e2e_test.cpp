// kova_bench's GPU Ethernet pipelines in one network namespace and kova_bench_companion, started by
// the test, in another; the device's interface kovap0 is a veth pair between them and a second pair
// carries the TCP link. Root and DPDK's hugepages needed; under CI a missing prerequisite fails
// instead of skipping.
#include "support/run_program.hpp"
#include "support/test_cores.hpp"
#include "support/test_netns.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kova::test::host_and_device;
using kova::test::hugepages_free;
using kova::test::run_quietly;
using kova::test::under_ci;

// The numbers after each occurrence of the label.
std::vector<uint64_t> numbers_after(const std::string &text, const std::string &label)
{
	std::vector<uint64_t> found;
	for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1))
		found.push_back(std::stoull(text.substr(at + label.size())));
	return found;
}

struct exchange_result {
	kova::test::program_result bench;
	kova::test::program_result companion;
};

class gpu_eth_e2e : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!net.ready() || !hugepages_free()) {
			std::string const why = "needs root (network namespaces) and free 2 MiB hugepages for DPDK";
			if (under_ci())
				FAIL() << why;
			GTEST_SKIP() << why;
		}
	}

	// The companion is given companion_limit to end: a run that fails before it connects leaves it waiting.
	// Both programs run on the case's two cores (the emulated GPU's and DPDK's threads too): kova_bench's
	// worker on the first, the companion's on the second (one core for both on a small machine).
	exchange_result run(const std::string &step, const std::vector<std::string> &extra,
			    const std::string &run_limit = "3",
			    std::chrono::seconds companion_limit = std::chrono::seconds{120})
	{
		auto const cores = kova::test::shared_pinned_cores(2);
		std::string const on_cores = kova::test::core_list(cores);
		exchange_result result;
		std::thread companion{[&] {
			result.companion = kova::test::run_program(
				"/usr/sbin/ip",
				{"netns", "exec", net.device(), "/usr/bin/taskset", "-c", on_cores,
				 KOVA_BIN_DIR "/kova_bench_companion", "--method", "main", "--comms-type", "tcp", "--device",
				 "03:00.0", "--tcp-port", "34581"},
				companion_limit);
		}};
		std::vector<std::string> args{"netns", "exec", net.host(), "/usr/bin/taskset", "-c", on_cores,
					      KOVA_BIN_DIR "/kova_bench", "--device", "03:00.0", "--gpu", "65:00.0",
					      "--pipeline-steps", step, "--core-list", std::to_string(cores[0]),
					      "--data-provider-job-count", "64", "--run-limit-seconds", run_limit,
					      "--companion-connection-string",
					      "proto=tcp,port=34581,addr=192.0.2.2,dev=03:00.0,no-launch",
					      "--companion-core-list", std::to_string(cores[1])};
		args.insert(args.end(), extra.begin(), extra.end());
		result.bench = kova::test::run_program("/usr/sbin/ip", args, std::chrono::seconds{120});
		companion.join();
		return result;
	}

	// What each program printed, for a failure.
	static std::string printed(const exchange_result &result)
	{
		return "kova_bench:\n" + result.bench.out + result.bench.err + "\ncompanion:\n" + result.companion.out +
		       result.companion.err;
	}

	// The frames the host's end of the data wire has sent.
	uint64_t frames_sent_on_the_wire()
	{
		auto const read = kova::test::run_program(
			"/usr/sbin/ip", {"netns", "exec", net.host(), "cat", "/sys/class/net/kovap0/statistics/tx_packets"},
			std::chrono::seconds{10});
		if (read.status != 0) {
			ADD_FAILURE() << "reading the wire's frame count failed or took over 10 s: " << read.err;
			return 0;
		}
		return std::stoull(read.out);
	}

	host_and_device net{"kgv"};
};

TEST_F(gpu_eth_e2e, each_step_runs_three_seconds_with_frames_on_the_wire)
{
	struct row {
		const char *step;
		const char *companion_count; // what the companion's worker reports at its end
	};
	for (row const &r : {row{"kova_tessel::eth_tx", "Companion App received "},
			     row{"kova_tessel::eth_rx", "Companion App transmitted "},
			     row{"kova_tessel::eth_bidir", "Companion App received "}}) {
		SCOPED_TRACE(r.step);
		uint64_t const wire_before = frames_sent_on_the_wire();
		auto const result = run(r.step, {"--uniform-job-size", "64"});
		uint64_t const wire = frames_sent_on_the_wire() - wire_before;
		ASSERT_FALSE(result.bench.timed_out) << "kova_bench did not end within 120 s\n" << printed(result);
		EXPECT_FALSE(result.companion.timed_out) << "the companion did not end within 120 s\n" << printed(result);
		EXPECT_EQ(result.bench.status, 0) << result.bench.out << result.bench.err;
		EXPECT_NE(result.bench.out.find("[main] Completed!"), std::string::npos) << result.bench.out;
		auto const jobs = numbers_after(result.bench.out, "Dequeued jobs: ");
		ASSERT_FALSE(jobs.empty()) << result.bench.out;
		EXPECT_GT(jobs.back(), 0U) << result.bench.out;
		auto const peer = numbers_after(result.companion.out, r.companion_count);
		ASSERT_EQ(peer.size(), 1U) << result.companion.out;
		EXPECT_GT(peer.front(), 0U) << result.companion.out;
		if (std::string{r.step} == "kova_tessel::eth_tx") {
			// The kernel counted frames the wire carried: all the wire carried but the warm-up's and
			// those sent after the run's last reading. The companion's receiving socket got at most
			// those (it drops some when its host is loaded).
			uint64_t const slack = wire / 20;
			EXPECT_LE(jobs.back(), wire) << result.bench.out;
			EXPECT_GE(jobs.back(), wire - slack) << result.bench.out;
			EXPECT_LE(peer.front(), wire) << result.companion.out;
		}
		EXPECT_EQ(result.companion.status, 0) << result.companion.out << result.companion.err;
	}
}

TEST_F(gpu_eth_e2e, a_sweep_sets_the_port_up_again_for_each_permutation)
{
	for (const char *step : {"kova_tessel::eth_tx", "kova_tessel::eth_bidir"}) {
		SCOPED_TRACE(step);
		auto const result = run(step, {"--sweep", "uniform-job-size,64,128"});
		ASSERT_FALSE(result.bench.timed_out) << "kova_bench did not end within 120 s\n" << printed(result);
		EXPECT_FALSE(result.companion.timed_out) << "the companion did not end within 120 s\n" << printed(result);
		EXPECT_EQ(result.bench.status, 0) << result.bench.out << result.bench.err;
		EXPECT_NE(result.bench.out.find("Executing permutation 2 of 2..."), std::string::npos) << result.bench.out;
		EXPECT_NE(result.bench.out.find("Cleanup permutation 2 of 2..."), std::string::npos) << result.bench.out;
		// Each permutation's final statistics count frames.
		std::size_t const second = result.bench.out.find("Executing permutation 2 of 2...");
		auto const first_jobs = numbers_after(result.bench.out.substr(0, second), "Dequeued jobs: ");
		auto const second_jobs = numbers_after(result.bench.out.substr(second), "Dequeued jobs: ");
		ASSERT_FALSE(first_jobs.empty());
		ASSERT_FALSE(second_jobs.empty());
		EXPECT_GT(first_jobs.back(), 0U);
		EXPECT_GT(second_jobs.back(), 0U);
		EXPECT_EQ(result.companion.status, 0) << result.companion.out << result.companion.err;
	}
}

TEST_F(gpu_eth_e2e, a_send_the_device_cannot_make_ends_the_run_with_status_1_and_a_line)
{
	struct row {
		const char *name;
		const char *job_size;
		bool wire_down;
		const char *message;
	};
	for (row const &r : {row{"frames longer than the MTU", "1515", false,
				 "Job size 1515 is above the largest frame the device's interface sends: 1514 bytes"},
			     row{"data wire down from the start", "64", true,
				 "kova_tessel::eth_tx: the device's interface did not take "}}) {
		SCOPED_TRACE(r.name);
		if (r.wire_down) {
			ASSERT_TRUE(run_quietly("ip -n " + net.host() + " link set kovap0 down"));
		}
		auto const started = std::chrono::steady_clock::now();
		// Ended at the bound below: the start of both programs took over 20 s on a loaded machine.
		auto const result =
			run("kova_tessel::eth_tx", {"--uniform-job-size", r.job_size}, "60", std::chrono::seconds{45});
		auto const took = std::chrono::steady_clock::now() - started;
		if (r.wire_down) {
			ASSERT_TRUE(run_quietly("ip -n " + net.host() + " link set kovap0 up"));
		}
		ASSERT_FALSE(result.bench.timed_out) << "kova_bench did not end within 120 s\n" << printed(result);
		EXPECT_EQ(result.bench.status, 1) << result.bench.out << result.bench.err;
		EXPECT_NE((result.bench.out + result.bench.err).find(r.message), std::string::npos)
			<< result.bench.out << result.bench.err;
		// Well before the 60 s run limit, and a few lines instead of one per failed frame.
		EXPECT_LT(took, std::chrono::seconds{45}) << "both programs did not end within 45 s\n" << printed(result);
		EXPECT_LT(result.bench.out.size() + result.bench.err.size(), 20000U) << result.bench.out;
		EXPECT_EQ(result.bench.out.find("Received TXQ Packet error"), std::string::npos);
	}
}

} // namespace

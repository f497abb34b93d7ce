// kova_bench's RDMA pipelines against a companion started by hand on loopback.
#include "support/companion_process.hpp"
#include "support/run_program.hpp"
#include "support/test_cores.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using kova::test::kova_bench;
using companion = kova::test::loopback_companion;

// kova_bench's one worker and the companion's on two cores of the case's own (one on a small machine).
std::vector<std::string> rdma_args(const std::string &step, const companion &peer)
{
	// cores[0] goes to kova_bench's one worker through --core-list and cores[1] to the companion's
	// worker through --companion-core-list, so both pipelines are pinned to cores this case holds.
	auto const cores = kova::test::shared_pinned_cores(2);
	// Every run uses 8 data-provider jobs of 65536 bytes and stops after 3 s of running. The
	// companion's connection string ties kova_bench to the peer this case started.
	return {"--device", "03:00.1", "--core-list", std::to_string(cores[0]), "--data-provider-job-count", "8",
		"--pipeline-steps", step, "--uniform-job-size", "65536", "--run-limit-seconds", "3",
		"--companion-connection-string", peer.connection_string(), "--companion-core-list",
		std::to_string(cores[1])};
}

// The jobs the final aggregate statistics count.
uint64_t final_dequeued_jobs(const std::string &out)
{
	// rfind takes the last "Dequeued jobs:" line, so any earlier statistics lines in the output
	// are passed over and the final aggregate is read.
	auto const at = out.rfind("Dequeued jobs:");
	// With no statistics line the count is 0, which each caller's EXPECT_GT rejects.
	if (at == std::string::npos)
		return 0;
	// The label "Dequeued jobs:" is 14 characters long. stoull skips the following blanks and
	// stops at the first non-digit, so "Dequeued jobs: 1234\n..." yields 1234. A line with no
	// digits after it throws.
	return std::stoull(out.substr(at + 14));
}

// Each step gets its own companion, so the receive run never meets a worker left behind by the
// send run.
TEST(rdma_e2e, send_and_receive_pipelines_run_against_the_companion)
{
	for (const char *step : {"kova_rdma::send", "kova_rdma::receive"}) {
		SCOPED_TRACE(step);
		companion peer;
		// The 60 s bound is far above the 3 s run limit and leaves room for set-up and teardown
		// before a hang is declared.
		auto const result = kova::test::run_program(kova_bench, rdma_args(step, peer), std::chrono::seconds{60});
		ASSERT_FALSE(result.timed_out) << "kova_bench did not end within 60 s\n" << result.out << result.err;
		EXPECT_EQ(result.status, 0) << result.out << result.err;
		EXPECT_NE(result.out.find("[main] Completed!"), std::string::npos);
		EXPECT_GT(final_dequeued_jobs(result.out), 0u) << result.out;
	}
}

// The queue and MTU options reach the device: accepted values run, a refused one fails the run
// naming the setting.
TEST(rdma_e2e, queue_sizes_and_mtu_reach_the_device)
{
	struct setting_case {
		std::vector<std::string> options;
		const char *refusal; // null: the run completes
	};
	// The first case keeps every value within what the device takes and must run to completion.
	// Each other case sets one option to a value the device refuses, and expects the refusal
	// message naming that setting.
	setting_case const cases[] = {
		{{"--send-queue-size", "64", "--receive-queue-size", "32", "--mtu-size", "2KB"}, nullptr},
		{{"--send-queue-size", "40000"}, "Unable to set KOVA RDMA send queue size."},
		{{"--receive-queue-size", "40000"}, "Unable to set KOVA RDMA receive queue size."},
		{{"--mtu-size", "raw_eth"}, "Unable to set KOVA RDMA MTU."},
	};
	for (const auto &c : cases) {
		// The trace names the option and its value, for example "--send-queue-size 40000".
		SCOPED_TRACE(c.options.front() + " " + c.options[1]);
		companion peer;
		auto args = rdma_args("kova_rdma::send", peer);
		args.insert(args.end(), c.options.begin(), c.options.end());
		auto const result = kova::test::run_program(kova_bench, args, std::chrono::seconds{60});
		ASSERT_FALSE(result.timed_out) << "kova_bench did not end within 60 s\n" << result.out << result.err;
		// Both streams are joined because the refusal may be printed on either of them.
		auto const text = result.out + result.err;
		if (c.refusal == nullptr) {
			EXPECT_EQ(result.status, 0) << text;
			EXPECT_GT(final_dequeued_jobs(result.out), 0u) << text;
		} else {
			// A refused setting must end kova_bench with status 1, not crash it or hang.
			EXPECT_EQ(result.status, 1) << text;
			EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
		}
	}
}

TEST(rdma_e2e, refused_connect_ends_the_set_up_at_once)
{
	companion peer;
	// LD_PRELOAD loads a library that refuses the connect. The 20 s bound is the check that set-up
	// fails at once instead of waiting for a timeout.
	auto const result = kova::test::run_program(kova_bench, rdma_args("kova_rdma::send", peer),
						    {std::string{"LD_PRELOAD="} + KOVA_REFUSE_CONNECT_LIBRARY},
						    std::chrono::seconds{20});
	ASSERT_FALSE(result.timed_out) << "the set-up waited instead of failing: kova_bench did not end within 20 s\n"
					<< result.out << result.err;
	EXPECT_EQ(result.status, 1);
	EXPECT_NE((result.out + result.err).find("Failed during: rdma_connect_activity"), std::string::npos)
		<< result.out << result.err;
}

TEST(rdma_e2e, bidir_is_refused_with_code_4)
{
	companion peer;
	auto const result =
		kova::test::run_program(kova_bench, rdma_args("kova_rdma::bidir", peer), std::chrono::seconds{60});
	ASSERT_FALSE(result.timed_out) << "kova_bench did not end within 60 s\n" << result.out << result.err;
	EXPECT_EQ(result.status, 1);
	auto const text = result.out + result.err;
	// Both the error code's name and the human message must appear in the output.
	EXPECT_NE(text.find("KOVA_ERROR_NOT_SUPPORTED"), std::string::npos) << text;
	EXPECT_NE(text.find("bidir rdma is temporarily disabled"), std::string::npos) << text;
}

TEST(rdma_e2e, device_capabilities_show_the_rdma_record)
{
	// The query needs no companion. It only reads the device's capabilities and prints one record
	// per library.
	auto const result = kova::test::run_program(kova_bench, {"--query", "device-capabilities", "--device", "03:00.1"},
						    std::chrono::seconds{60});
	ASSERT_FALSE(result.timed_out) << "the query did not end within 60 s";
	ASSERT_EQ(result.status, 0) << result.err;
	auto const at = result.out.find("kova_rdma:\n");
	ASSERT_NE(at, std::string::npos) << result.out;
	// The record runs from "kova_rdma:" to the next "kova_sha:" header. If that header were
	// missing, find returns npos, and npos - at as a length takes the rest of the output.
	std::string const record = result.out.substr(at, result.out.find("kova_sha:\n") - at);
	// Tabs give each line's nesting inside the record, so the search checks placement as well as
	// values.
	for (const char *line : {"\tInstalled: yes\n", "\t\tGID table size: 4\n", "\t\tSupported transport types: [RC]\n",
				 "\t\treceive: \n\t\t\tSupported: yes\n\t\t\tMax buffer length: 1073741824\n",
				 "\t\tsend: \n\t\t\tSupported: yes\n\t\t\tMax buffer length: 1073741824\n",
				 "\t\tbidir: \n\t\t\tSupported: no\n"}) {
		SCOPED_TRACE(line);
		EXPECT_NE(record.find(line), std::string::npos) << record;
	}
}

} // namespace

// kova_bench's GPU steps end to end against a companion started by hand on loopback.
#include "support/companion_process.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using kova::test::kova_bench;

// A companion with the emulated GPU open, serving one run.
class companion : public kova::test::loopback_companion {
public:
	companion() : loopback_companion{{"--gpu", "65:00.0"}} {}
};

std::vector<std::string> gpu_args(const std::string &step, const companion &peer)
{
	return {"--device", "03:00.0", "--gpu", "65:00.0", "--pipeline-steps", step, "--run-limit-seconds", "3",
		"--core-list", "0", "--data-provider-job-count", "4", "--uniform-job-size", "1024",
		"--companion-connection-string", peer.connection_string(), "--companion-core-list", "1"};
}

// The number after the last occurrence of the label (the final aggregate statistics).
double final_value(const std::string &out, const std::string &label)
{
	auto const at = out.rfind(label);
	if (at == std::string::npos)
		return 0;
	return std::stod(out.substr(at + label.size()));
}

TEST(gpu_e2e, steps_run_three_seconds_and_count)
{
	struct row {
		const char *step;
		bool counts_bytes;
	};
	for (row const &r : {row{"kova_tessel::nop", false}, row{"kova_tessel::rdma_gpu", true}}) {
		SCOPED_TRACE(r.step);
		companion peer;
		auto const result =
			kova::test::run_program(kova_bench, gpu_args(r.step, peer), std::chrono::seconds{90});
		ASSERT_FALSE(result.timed_out);
		EXPECT_EQ(result.status, 0) << result.out << result.err;
		EXPECT_NE(result.out.find("[main] Completed!"), std::string::npos) << result.out;
		EXPECT_GT(final_value(result.out, "Dequeued jobs:"), 0.0) << result.out;
		if (r.counts_bytes) {
			EXPECT_GT(final_value(result.out, "Ingress rate:"), 0.0) << result.out;
		}
		// Both sides tore down: the companion ended on the benchmark's bye.
		EXPECT_EQ(peer.wait_exit(std::chrono::seconds{20}), 0) << peer.output();
	}
}

// The capability listing says the GPU figures come from the emulated GPU's software path.
TEST(gpu_e2e, capability_query_describes_the_emulated_gpu)
{
	struct row {
		const char *name;
		std::vector<std::string> args;
		const char *expected;
		bool lists_libraries;
	};
	for (row const &r :
	     {row{"GPU only", {"--gpu", "65:00.0"}, "GPU 65:00.0: emulated on CPU threads (software path, no GPU present)\n",
		  false},
	      row{"device and GPU", {"--device", "03:00.0", "--gpu", "65:00.0"},
		  "GPU 65:00.0: emulated on CPU threads (software path, no GPU present)\n", true},
	      row{"no GPU there", {"--gpu", "81:00.0"}, "Unable to query GPU, no GPU device found at address 81:00.0.\n",
		  false}}) {
		SCOPED_TRACE(r.name);
		std::vector<std::string> args{"--query", "device-capabilities"};
		args.insert(args.end(), r.args.begin(), r.args.end());
		auto const result = kova::test::run_program(kova_bench, args);
		EXPECT_EQ(result.status, 0) << result.out << result.err;
		EXPECT_NE(result.out.find(r.expected), std::string::npos) << result.out;
		EXPECT_EQ(result.out.find("kova_rdma:\n\tCapable:") != std::string::npos, r.lists_libraries) << result.out;
	}
}

TEST(gpu_e2e, another_gpu_address_is_not_found)
{
	auto const result = kova::test::run_program(
		kova_bench, {"--device", "03:00.0", "--gpu", "81:00.0", "--pipeline-steps", "kova_tessel::nop",
			     "--run-limit-seconds", "1", "--data-provider-job-count", "4", "--companion-connection-string",
			     "proto=tcp,addr=127.0.0.1,port=1,dev=0000:03:00.0,no-launch"});
	EXPECT_EQ(result.status, 1);
	EXPECT_NE((result.out + result.err).find("KOVA_ERROR_NOT_FOUND"), std::string::npos) << result.out << result.err;
}

} // namespace

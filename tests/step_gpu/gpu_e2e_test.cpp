// kova_bench's GPU steps end to end against a companion started by hand on loopback.
#include "support/companion_process.hpp"
#include "support/run_program.hpp"
#include "support/test_cores.hpp"
#include "support/unused_port.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using kova::test::kova_bench;
using kova::test::program_result;

std::string const taskset = "/usr/bin/taskset";

// The case's cores: kova_bench's worker on the first, the companion's on the second (the first again
// on a small machine). The emulated GPU
// pins its threads to the CPUs of its process, so both programs run on these alone.
struct gpu_cores {
	explicit gpu_cores(std::size_t count) : cores{kova::test::shared_pinned_cores(count)}, all{kova::test::core_list(cores)} {}

	std::vector<uint16_t> cores;
	std::string all;
};

// A companion with the emulated GPU open, serving one run, on the case's cores.
class companion {
public:
	explicit companion(const gpu_cores &on)
		: m_port{kova::test::unused_port()},
		  m_process{taskset, with_server_args({"-c", on.all, KOVA_BIN_DIR "/kova_bench_companion"}, m_port)}
	{
	}
	// Gives the companion time to end by itself after the run's bye before it is killed.
	~companion() { m_process.wait_exit(std::chrono::seconds{5}); }
	companion(const companion &) = delete;
	companion &operator=(const companion &) = delete;

	// The exit status once it ended by itself within the limit; -1 otherwise.
	int wait_exit(std::chrono::milliseconds limit) { return m_process.wait_exit(limit); }
	[[nodiscard]] std::string output() const { return m_process.out() + m_process.err(); }
	[[nodiscard]] std::string connection_string() const
	{
		return "proto=tcp,addr=127.0.0.1,port=" + std::to_string(m_port) + ",dev=0000:03:00.0,no-launch";
	}

private:
	static std::vector<std::string> with_server_args(std::vector<std::string> args, uint16_t port)
	{
		for (auto const &arg : kova::test::server_args(port))
			args.push_back(arg);
		args.insert(args.end(), {"--gpu", "65:00.0"});
		return args;
	}

	uint16_t m_port;
	kova::test::companion_process m_process;
};

// kova_bench on the case's cores.
program_result run_bench(const gpu_cores &on, const std::vector<std::string> &args, std::chrono::seconds limit)
{
	std::vector<std::string> command{"-c", on.all, kova_bench};
	command.insert(command.end(), args.begin(), args.end());
	return kova::test::run_program(taskset, command, limit);
}

std::vector<std::string> gpu_args(const std::string &step, const companion &peer, const gpu_cores &on)
{
	return {"--device", "03:00.0", "--gpu", "65:00.0", "--pipeline-steps", step, "--run-limit-seconds", "3",
		"--core-list", std::to_string(on.cores[0]), "--data-provider-job-count", "4", "--uniform-job-size", "1024",
		"--companion-connection-string", peer.connection_string(), "--companion-core-list",
		std::to_string(on.cores[1])};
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
		gpu_cores const on{2};
		companion peer{on};
		auto const result = run_bench(on, gpu_args(r.step, peer, on), std::chrono::seconds{90});
		ASSERT_FALSE(result.timed_out) << "kova_bench did not end within 90 s\n" << result.out << result.err;
		EXPECT_EQ(result.status, 0) << result.out << result.err;
		EXPECT_NE(result.out.find("[main] Completed!"), std::string::npos) << result.out;
		EXPECT_GT(final_value(result.out, "Dequeued jobs:"), 0.0) << result.out;
		if (r.counts_bytes) {
			EXPECT_GT(final_value(result.out, "Ingress rate:"), 0.0) << result.out;
		}
		// Both sides tore down: the companion ended on the benchmark's bye.
		EXPECT_EQ(peer.wait_exit(std::chrono::seconds{20}), 0)
			<< "the companion's exit status (-1: it did not end within 20 s of the run's end)\n" << peer.output();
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
		auto const result = kova::test::run_program(kova_bench, args, std::chrono::seconds{60});
		ASSERT_FALSE(result.timed_out) << "the query did not end within 60 s";
		EXPECT_EQ(result.status, 0) << result.out << result.err;
		EXPECT_NE(result.out.find(r.expected), std::string::npos) << result.out;
		EXPECT_EQ(result.out.find("kova_rdma:\n\tCapable:") != std::string::npos, r.lists_libraries) << result.out;
	}
}

TEST(gpu_e2e, another_gpu_address_is_not_found)
{
	gpu_cores const on{1};
	auto const result = run_bench(on,
				      {"--device", "03:00.0", "--gpu", "81:00.0", "--pipeline-steps", "kova_tessel::nop",
				       "--core-list", std::to_string(on.cores[0]), "--run-limit-seconds", "1",
				       "--data-provider-job-count", "4", "--companion-connection-string",
				       "proto=tcp,addr=127.0.0.1,port=1,dev=0000:03:00.0,no-launch"},
				      std::chrono::seconds{60});
	ASSERT_FALSE(result.timed_out) << "kova_bench did not end within 60 s";
	EXPECT_EQ(result.status, 1);
	EXPECT_NE((result.out + result.err).find("KOVA_ERROR_NOT_FOUND"), std::string::npos) << result.out << result.err;
}

} // namespace

// What a user sees when the host-device path breaks: each fault ends kova_bench with exit status 1
// and a message that names it, well before the run limit, and leaves no process behind.
#include "peer_namespaces.hpp"

#include "support/run_program.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kova::test::peer_namespaces;

// Waits up to 30 s until the companion runs, then lets the benchmark run its pipeline for two seconds.
// Empty, with the test failed, when it did not start.
std::vector<pid_t> companion_once_running(peer_namespaces &net)
{
	auto const deadline = std::chrono::steady_clock::now() + 30s;
	while (std::chrono::steady_clock::now() < deadline) {
		auto pids = net.companion_processes();
		if (!pids.empty()) {
			std::this_thread::sleep_for(2s);
			return pids;
		}
		std::this_thread::sleep_for(100ms);
	}
	ADD_FAILURE() << "the companion was not started within 30 s; the namespaces' processes but sshd:"
		      << net.process_listing();
	return {};
}

// What the shell command prints.
std::string command_output(const std::string &command)
{
	std::string text;
	if (FILE *out = ::popen(command.c_str(), "r"); out != nullptr) {
		char line[256];
		while (std::fgets(line, sizeof(line), out) != nullptr)
			text += line;
		::pclose(out);
	}
	return text;
}

// Waits up to 60 s after the companion appeared until the RDMA stand-in's jobs move over the data
// wire (a MiB more through the device's end of kovap1 than when the companion appeared), so that the
// fault hits the measured run and not its set-up on a loaded machine: the benchmark's requests before
// the run wait up to 300 s for an answer. False, with the test failed, when they did not.
bool rdma_data_once_flowing(peer_namespaces &net)
{
	std::string const command = "ip netns exec " + net.device_namespace() +
				    " cat /sys/class/net/kovap1/statistics/rx_bytes /sys/class/net/kovap1/statistics/tx_bytes";
	auto const moved = [&] {
		std::istringstream numbers{command_output(command)};
		uint64_t rx = 0;
		uint64_t tx = 0;
		numbers >> rx >> tx;
		return rx + tx;
	};
	uint64_t const before = moved();
	if (companion_once_running(net).empty())
		return false;
	auto const deadline = std::chrono::steady_clock::now() + 60s;
	while (moved() < before + (1U << 20)) {
		if (std::chrono::steady_clock::now() > deadline) {
			ADD_FAILURE() << "the RDMA data wire did not carry a MiB within 60 s of the companion's start";
			return false;
		}
		std::this_thread::sleep_for(100ms);
	}
	return true;
}

// Waits up to 60 s after the companion appeared until the benchmark's frames arrive at the device's
// end of the Ethernet wire (more than the kernel's own few), so that taking the wire down hits a
// running pipeline and not its set-up. False, with the test failed, when they did not.
bool eth_frames_once_flowing(peer_namespaces &net)
{
	std::string const command =
		"ip netns exec " + net.device_namespace() + " cat /sys/class/net/kovap0/statistics/rx_packets";
	auto const received = [&] { return std::strtoull(command_output(command).c_str(), nullptr, 10); };
	uint64_t const before = received();
	if (companion_once_running(net).empty())
		return false;
	auto const deadline = std::chrono::steady_clock::now() + 60s;
	while (received() < before + 100) {
		if (std::chrono::steady_clock::now() > deadline) {
			ADD_FAILURE() << "no frames of the benchmark on the Ethernet wire within 60 s of the companion's start";
			return false;
		}
		std::this_thread::sleep_for(100ms);
	}
	return true;
}

// Sends the signal to each of the companions; false when there was none.
bool signal_companions(const std::vector<pid_t> &pids, int signal)
{
	for (pid_t const pid : pids)
		::kill(pid, signal);
	return !pids.empty();
}

struct fault_case {
	const char *name;
	const char *steps;
	const char *device;           // kova_bench's
	const char *companion_device; // the companion's
	const char *connection_extra; // more connection-string keys
	const char *job_size;
	// Makes the fault in a running pipeline; false when it could not (the test failed). None: the
	// fault is there from the start.
	std::function<bool(peer_namespaces &)> during;
	const char *message; // part of what kova_bench prints
	// From the fault (from kova_bench's start for a fault there from the start) to kova_bench's end:
	// by default well below the 30 s after which the benchmark finds a stalled run stuck.
	std::chrono::seconds within{15};
	// When set: what kova_bench may print instead of `message`, when another watch sees the fault first.
	const char *other_message = nullptr;
	// More arguments of kova_bench.
	std::vector<std::string> extra_args{};
};

void PrintTo(const fault_case &c, std::ostream *out)
{
	*out << c.name;
}

// clang-format off
std::vector<fault_case> const fault_cases = {
	{"companion killed mid-run", "kova_rdma::send", "03:00.1", "03:00.1", "", "4096",
	 [](peer_namespaces &net) { return signal_companions(companion_once_running(net), SIGKILL); },
	 "Failed to Execute companion app"},
	{"GPU companion killed mid-run", "kova_tessel::rdma_gpu", "03:00.1", "03:00.1", "gpu=65:00.0", "4096",
	 [](peer_namespaces &net) { return rdma_data_once_flowing(net) && signal_companions(net.companion_processes(), SIGKILL); },
	 "Failed to Execute companion app"},
	{"companion stopped mid-run", "kova_rdma::send", "03:00.1", "03:00.1", "", "4096",
	 [](peer_namespaces &net) { return rdma_data_once_flowing(net) && signal_companions(net.companion_processes(), SIGSTOP); },
	 // Found stuck after 30 s, or its link taken as lost 35 s after its last keep-alive (sent at
	 // most 10 s before the stop); the silent companion is stopped when its 15 s to end by
	 // itself are over.
	 "Stuck after 30 seconds", 60s, "The companion has sent nothing for"},
	{"companion stopped during a remote-DMA run", "kova_dma", "03:00.0", "03:00.0", "", "4096",
	 [](peer_namespaces &net) { return signal_companions(companion_once_running(net), SIGSTOP); },
	 // The data moves without the companion: only its silence tells that it is gone, 35 s after
	 // its last keep-alive at the latest, and its 15 s to end by itself follow.
	 "The companion has sent nothing for", 60s, nullptr, {"--use-remote-output-buffers"}},
	{"ssh connection refused", "kova_rdma::send", "03:00.1", "03:00.1", "ssh-port=1", "4096", {},
	 "Failed to Execute companion app. stdout: [\n\t\n], stderr: [\n\tssh: connect to host 198.18.0.2 port 1: Connection refused",
	 45s},
	{"data wire down mid-run", "kova_eth::tx", "03:00.0", "03:00.0", "", "64",
	 [](peer_namespaces &net) { return eth_frames_once_flowing(net) && net.set_host_link("kovap0", false); },
	 "kova_eth: \"kovap0\" refused"},
	{"RDMA data wire taken down mid-run", "kova_rdma::send", "03:00.1", "03:00.1", "", "4096",
	 [](peer_namespaces &net) { return rdma_data_once_flowing(net) && net.set_host_link("kovap1", false); },
	 "kova_rdma: connection lost (KOVA_ERROR_CONNECTION_RESET): the peer did not answer for"},
	{"GPU RDMA data wire taken down mid-run", "kova_tessel::rdma_gpu", "03:00.1", "03:00.1", "gpu=65:00.0", "4096",
	 [](peer_namespaces &net) { return rdma_data_once_flowing(net) && net.set_host_link("kovap1", false); },
	 "kova_tessel::rdma_gpu: the RDMA connection to the companion was lost"},
	{"companion with a device that does not exist", "kova_rdma::send", "03:00.1", "0f:00.0", "", "4096", {},
	 "No suitable device found matching address: 0f:00.0", 45s},
};
// clang-format on

class peer_faults : public kova::test::peer_suite, public ::testing::WithParamInterface<fault_case> {};

TEST_P(peer_faults, end_the_run_with_status_1_and_a_clear_message)
{
	fault_case const &c = GetParam();
	if (std::string{c.steps}.rfind("kova_eth", 0) == 0 && !hugepages_free()) {
		missing("no free 2 MiB hugepages for DPDK");
		return;
	}
	std::string const device = c.device;
	std::string const connection = s_net->connection_string(c.companion_device, c.connection_extra);
	// The run limit is far beyond every bound below: only the fault ends the run.
	std::vector<std::string> args{"--device", device, "--pipeline-steps", c.steps, "--uniform-job-size", c.job_size,
				      "--data-provider-job-count", "8", "--run-limit-seconds", "600",
				      "--companion-connection-string", connection};
	args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
	// The GPU steps run on the emulated GPU on both sides (the companion's is in the connection string).
	if (std::string{c.steps}.rfind("kova_tessel", 0) == 0)
		args.insert(args.end(), {"--gpu", "65:00.0"});
	// A run that goes on past its bound is ended here, after room to tell a late end from none.
	auto const margin = 30s;
	auto faulted = std::chrono::steady_clock::now();
	bool made = true;
	bool ended = true;
	auto const during = [&] {
		if (c.during) {
			made = c.during(*s_net);
			faulted = std::chrono::steady_clock::now();
		}
		ended = s_net->bench_ended_within(made ? c.within + margin : 0s);
		if (!ended)
			s_net->kill_bench();
	};
	// Past the waits before a fault (companion_once_running, rdma_data_once_flowing: 92 s), the bound and
	// its margin: kova_bench is ended by `during` first.
	auto const limit = 92s + c.within + margin + 30s;
	auto const r = s_net->run_bench(args, "", s_cores, limit, during);
	s_net->set_host_link("kovap0", true);
	s_net->set_host_link("kovap1", true);
	// A companion stopped by the test takes its hang-up once it may run again.
	for (pid_t const pid : s_net->companion_processes())
		::kill(pid, SIGCONT);

	ASSERT_TRUE(made) << "the fault was not made\n" << r.bench.out << r.bench.err << r.companion_out;
	ASSERT_FALSE(r.bench.timed_out) << "kova_bench did not end within " << limit.count() << " s\n"
					<< r.bench.out << r.bench.err << r.companion_out;
	EXPECT_TRUE(ended) << "kova_bench still ran " << (c.within + margin).count() << " s after the fault (killed then)";
	EXPECT_EQ(r.bench.status, 1) << r.bench.out << r.bench.err;
	std::string const printed = r.bench.out + r.bench.err;
	bool const named = printed.find(c.message) != std::string::npos ||
			   (c.other_message != nullptr && printed.find(c.other_message) != std::string::npos);
	EXPECT_TRUE(named) << "no line names the fault (\"" << c.message << "\")\n" << r.bench.out << r.bench.err;
	auto const after_fault = std::chrono::duration_cast<std::chrono::milliseconds>(r.ended - faulted);
	EXPECT_LT(after_fault, c.within) << "the run went on " << after_fault.count() << " ms after the fault\n"
					 << "kova_bench:\n"
					 << r.bench.out << r.bench.err << "companion (status \"" << r.companion_status
					 << "\"):\n"
					 << r.companion_out;
	EXPECT_EQ(s_net->processes_left(10s), std::vector<pid_t>{})
		<< "processes left in the namespaces 10 s after the run (killed now)";
}

INSTANTIATE_TEST_SUITE_P(host_device_path, peer_faults, ::testing::ValuesIn(fault_cases),
			 [](const ::testing::TestParamInfo<fault_case> &info) { return kova::test::test_name(info.param.name); });

// The threads of `pids` that may run elsewhere than on `core`, one line each ("<what> <tid> \"<name>\": <CPUs>").
std::string threads_off_core(const char *what, const std::vector<pid_t> &pids, uint16_t core)
{
	std::string lines;
	for (pid_t const pid : pids) {
		for (auto const &thread : kova::test::process_thread_cpus(pid)) {
			if (thread.allowed != std::to_string(core))
				lines += std::string{what} + " " + std::to_string(thread.tid) + " \"" + thread.name +
					 "\": " + thread.allowed + "\n";
		}
	}
	return lines;
}

class program_cores : public kova::test::peer_suite {};

// What the cases that kill the companion rely on: a dying process's threads must each get a CPU to
// end, so none of the companion's (the emulated GPU's and DPDK's included) may run on kova_bench's
// core, which its worker busy-polls, nor one of kova_bench's on the companion's. Read during a GPU
// RDMA run, which starts all of those threads; the companion is killed then, as in those cases.
TEST_F(program_cores, each_program_and_every_thread_it_starts_run_only_on_its_own_core)
{
	std::vector<std::string> const args{"--device", "03:00.1", "--gpu", "65:00.0", "--pipeline-steps",
					    "kova_tessel::rdma_gpu", "--uniform-job-size", "4096",
					    "--data-provider-job-count", "8", "--run-limit-seconds", "600",
					    "--companion-connection-string", s_net->connection_string("03:00.1", "gpu=65:00.0")};
	bool flowing = false;
	std::vector<pid_t> bench;
	std::vector<pid_t> companion;
	std::string off_core;
	auto const during = [&] {
		flowing = rdma_data_once_flowing(*s_net);
		bench = s_net->bench_processes();
		companion = s_net->companion_processes();
		off_core = threads_off_core("kova_bench", bench, s_cores.at(0)) +
			   threads_off_core("companion", companion, s_cores.at(1));
		signal_companions(companion, SIGKILL);
		if (!s_net->bench_ended_within(45s))
			s_net->kill_bench();
	};
	auto const r = s_net->run_bench(args, "", s_cores, 92s + 45s + 30s, during);

	ASSERT_TRUE(flowing) << r.bench.out << r.bench.err << r.companion_out;
	EXPECT_EQ(bench.size(), 1U);
	EXPECT_EQ(companion.size(), 1U);
	EXPECT_EQ(off_core, "") << "threads that may run off their program's core (kova_bench's "
				<< s_cores.at(0) << ", the companion's " << s_cores.at(1) << ")";
	EXPECT_EQ(s_net->processes_left(10s), std::vector<pid_t>{})
		<< "processes left in the namespaces 10 s after the run (killed now)";
}

} // namespace

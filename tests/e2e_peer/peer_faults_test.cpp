// What a user sees when the host-device path breaks: each fault ends kova_bench with exit status 1
// and a message that names it, well before the run limit, and leaves no process behind.
#include "peer_namespaces.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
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

// Waits until the companion runs and the benchmark had a second to run its pipeline.
std::vector<pid_t> companion_once_running(peer_namespaces &net)
{
	for (int i = 0; i < 300; ++i) {
		auto pids = net.companion_processes();
		if (!pids.empty()) {
			std::this_thread::sleep_for(2s);
			return pids;
		}
		std::this_thread::sleep_for(100ms);
	}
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

// Waits until the RDMA stand-in's jobs move over the data wire (a MiB more through the device's end
// of kovap1 than when the companion appeared), so that the fault hits the measured run and not its
// set-up on a loaded machine: the benchmark's requests before the run wait up to 300 s for an answer.
void rdma_data_once_flowing(peer_namespaces &net)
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
	companion_once_running(net);
	for (int i = 0; i < 600 && moved() < before + (1U << 20); ++i)
		std::this_thread::sleep_for(100ms);
}

// Waits until the benchmark's frames arrive at the device's end of the Ethernet wire (more than the
// kernel's own few), so that taking the wire down hits a running pipeline and not its set-up.
void eth_frames_once_flowing(peer_namespaces &net)
{
	std::string const command =
		"ip netns exec " + net.device_namespace() + " cat /sys/class/net/kovap0/statistics/rx_packets";
	auto const received = [&] { return std::strtoull(command_output(command).c_str(), nullptr, 10); };
	uint64_t const before = received();
	companion_once_running(net);
	for (int i = 0; i < 600 && received() < before + 100; ++i)
		std::this_thread::sleep_for(100ms);
}

struct fault_case {
	const char *name;
	const char *steps;
	const char *device;           // kova_bench's
	const char *companion_device; // the companion's
	const char *connection_extra; // more connection-string keys
	const char *job_size;
	std::function<void(peer_namespaces &)> during;
	const char *message; // part of what kova_bench prints
	// From the start of kova_bench to its end, with room for the ssh launch on a loaded machine.
	std::chrono::seconds within{45};
	// When set: from the fault to kova_bench's end.
	std::chrono::seconds after_fault{0};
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
	 [](peer_namespaces &net) {
		 for (pid_t const pid : companion_once_running(net))
			 ::kill(pid, SIGKILL);
	 },
	 "Failed to Execute companion app"},
	{"GPU companion killed mid-run", "kova_tessel::rdma_gpu", "03:00.1", "03:00.1", "gpu=65:00.0", "4096",
	 [](peer_namespaces &net) {
		 rdma_data_once_flowing(net);
		 for (pid_t const pid : net.companion_processes())
			 ::kill(pid, SIGKILL);
	 },
	 "Failed to Execute companion app", 45s, 10s},
	{"companion stopped mid-run", "kova_rdma::send", "03:00.1", "03:00.1", "", "4096",
	 [](peer_namespaces &net) {
		 rdma_data_once_flowing(net);
		 for (pid_t const pid : net.companion_processes())
			 ::kill(pid, SIGSTOP);
	 },
	 // Found stuck after 30 s, or its link taken as lost 35 s after its last keep-alive (sent at
	 // most 10 s before the stop); the silent companion is stopped when its 15 s to end by
	 // itself are over.
	 "Stuck after 30 seconds", 75s, 60s, "The companion has sent nothing for"},
	{"companion stopped during a remote-DMA run", "kova_dma", "03:00.0", "03:00.0", "", "4096",
	 [](peer_namespaces &net) {
		 for (pid_t const pid : companion_once_running(net))
			 ::kill(pid, SIGSTOP);
	 },
	 // The data moves without the companion: only its silence tells that it is gone, 35 s after
	 // its last keep-alive at the latest, and its 15 s to end by itself follow.
	 "The companion has sent nothing for", 75s, 60s, nullptr, {"--use-remote-output-buffers"}},
	{"ssh connection refused", "kova_rdma::send", "03:00.1", "03:00.1", "ssh-port=1", "4096", {},
	 "Failed to Execute companion app. stdout: [\n\t\n], stderr: [\n\tssh: connect to host 198.18.0.2 port 1: Connection refused"},
	{"data wire down mid-run", "kova_eth::tx", "03:00.0", "03:00.0", "", "64",
	 [](peer_namespaces &net) {
		 eth_frames_once_flowing(net);
		 net.set_host_link("kovap0", false);
	 },
	 "kova_eth: \"kovap0\" refused"},
	{"RDMA data wire taken down mid-run", "kova_rdma::send", "03:00.1", "03:00.1", "", "4096",
	 [](peer_namespaces &net) {
		 rdma_data_once_flowing(net);
		 net.set_host_link("kovap1", false);
	 },
	 "kova_rdma: connection lost (KOVA_ERROR_CONNECTION_RESET): the peer did not answer for"},
	{"GPU RDMA data wire taken down mid-run", "kova_tessel::rdma_gpu", "03:00.1", "03:00.1", "gpu=65:00.0", "4096",
	 [](peer_namespaces &net) {
		 rdma_data_once_flowing(net);
		 net.set_host_link("kovap1", false);
	 },
	 "kova_tessel::rdma_gpu: the RDMA connection to the companion was lost"},
	{"companion with a device that does not exist", "kova_rdma::send", "03:00.1", "0f:00.0", "", "4096", {},
	 "No suitable device found matching address: 0f:00.0"},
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
	std::vector<std::string> args{"--device", device, "--core-list", "0", "--pipeline-steps", c.steps,
				      "--uniform-job-size", c.job_size, "--data-provider-job-count", "8",
				      "--run-limit-seconds", "60", "--companion-connection-string", connection,
				      "--companion-core-list", "1"};
	args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
	// The GPU steps run on the emulated GPU on both sides (the companion's is in the connection string).
	if (std::string{c.steps}.rfind("kova_tessel", 0) == 0)
		args.insert(args.end(), {"--gpu", "65:00.0"});
	auto const launched = std::chrono::steady_clock::now();
	auto faulted = launched;
	auto const during = c.during ? std::function<void()>{[&] {
		c.during(*s_net);
		faulted = std::chrono::steady_clock::now();
	}}
				     : std::function<void()>{};
	auto const r = s_net->run_bench(args, "", 100s, during);
	s_net->set_host_link("kovap0", true);
	s_net->set_host_link("kovap1", true);
	// A companion stopped by the test takes its hang-up once it may run again.
	for (pid_t const pid : s_net->companion_processes())
		::kill(pid, SIGCONT);

	ASSERT_FALSE(r.bench.timed_out) << r.bench.out << r.bench.err << r.companion_out;
	EXPECT_EQ(r.bench.status, 1) << r.bench.out << r.bench.err;
	std::string const printed = r.bench.out + r.bench.err;
	bool const named = printed.find(c.message) != std::string::npos ||
			   (c.other_message != nullptr && printed.find(c.other_message) != std::string::npos);
	EXPECT_TRUE(named) << r.bench.out << r.bench.err;
	EXPECT_LT(r.took, c.within) << "the run went on after the fault";
	if (c.after_fault.count() != 0) {
		EXPECT_LT(launched + r.took - faulted, c.after_fault) << "the fault was known late";
	}
	EXPECT_EQ(s_net->processes_left(10s), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(host_device_path, peer_faults, ::testing::ValuesIn(fault_cases),
			 [](const ::testing::TestParamInfo<fault_case> &info) { return kova::test::test_name(info.param.name); });

} // namespace

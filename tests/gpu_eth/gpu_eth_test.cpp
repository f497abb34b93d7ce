// The GPU Ethernet queues and steps. The program moves into a network namespace of its own in
// which the device's interface kovap0 exists, and keeps one runtime state (DPDK's environment is
// initialised once per process) with the device and the emulated GPU open.
#include "kova_delegated_deleter.hpp"
#include "runtime_state.hpp"
#include "step/factory.hpp"
#include "stats/permutation_stats.hpp"
#include "step/kova_tessel_eth_step.hpp"
#include "support/kova_throws.hpp"
#include "support/test_netns.hpp"
#include "utility/kova_utils.hpp"
#include "utility/tessel_common_eth.hpp"

#include <kova/test_control.h>
#include <kova/test_gpu.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kova::bench::gpu_eth_test {
namespace {

using kova::test::hugepages_free;
using kova::test::run_quietly;
using kova::test::under_ci;

// A no-op for both task callbacks of every step made here; the tests read results from stats,
// queues and counters instead.
void on_task(kova_task * /*task*/, kova_data /*task_user_data*/, kova_data /*ctx_user_data*/) {}

// The namespace kgvu<pid> with the veth pair kovap0 / kgvp0, entered by the main thread (and so by
// every thread it starts later); the runtime state and progress engine the tests share. Those a
// crashed program left are removed first.
class device_namespace final : public testing::Environment {
public:
	// Names end in the process id, so a later run can tell which namespaces belong to processes
	// that have ended.
	static constexpr const char *name_prefix = "kgvu";

	void SetUp() override
	{
		// Namespaces that ended runs left behind are removed before this process makes its own.
		kova::test::remove_namespaces_of_ended_processes(name_prefix);
		m_name = name_prefix + std::to_string(::getpid());
		run_quietly("ip netns del " + m_name);
		// The chain stops at the first failing step, so without free hugepages no namespace is
		// even created.
		m_ready = hugepages_free() && run_quietly("ip netns add " + m_name) &&
			  run_quietly("ip -n " + m_name + " link add kovap0 type veth peer name kgvp0") &&
			  run_quietly("ip -n " + m_name + " link set kovap0 up") &&
			  run_quietly("ip -n " + m_name + " link set kgvp0 up");
		if (m_ready) {
			// setns moves only the calling thread, the main thread here, into the namespace;
			// threads it starts later inherit it. The descriptor is closed whether or not setns
			// succeeded.
			int const fd = ::open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
			m_ready = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
			if (fd >= 0)
				::close(fd);
		}
		// When not ready, state and pe stay null; gpu_eth's SetUp checks ready() before any test
		// can reach them.
		if (!m_ready)
			return;
		state = std::make_unique<runtime_state>();
		state->open_device_and_representor("03:00.0", {});
		state->open_gpu_device("65:00.0");
		pe = utility::make_pe();
	}
	void TearDown() override
	{
		// The progress engine is released before the runtime state, the reverse of the order they
		// were made in.
		pe.reset();
		state.reset();
		run_quietly("ip netns del " + m_name);
	}

	[[nodiscard]] bool ready() const { return m_ready; }

	std::unique_ptr<runtime_state> state;
	std::unique_ptr<kova_pe, kova::delegated_deleter<kova_pe>> pe;

private:
	std::string m_name;
	bool m_ready = false;
};

// Registered during static initialisation; gtest owns and deletes the environment, and the pointer
// it returns stays valid for every test.
device_namespace *the_namespace = static_cast<device_namespace *>(
	testing::AddGlobalTestEnvironment(new device_namespace));

using attribute_map = std::unordered_map<std::string, std::string>;

// Defaults all tests share: a pool of 8 tasks, 4096-byte output buffers and 16 jobs;
// job_input_size is the frame size, 64 unless given.
step::object::attributes attributes(attribute_map map = {}, uint32_t job_size = 64)
{
	step::object::attributes value;
	value.task_pool_size = 8;
	value.job_output_buffer_size = 4096;
	value.job_count = 16;
	value.job_input_size = job_size;
	value.attribute_map = std::move(map);
	return value;
}

class gpu_eth : public testing::Test {
protected:
	void SetUp() override
	{
		if (!the_namespace->ready()) {
			std::string const why = "needs root (network namespaces) and free 2 MiB hugepages for DPDK";
			if (under_ci())
				FAIL() << why;
			GTEST_SKIP() << why;
		}
	}

	// Every step is made from the environment's shared state and progress engine, with the no-op
	// callbacks and user data 0.
	static std::unique_ptr<step::object> make(const std::string &name, const step::object::attributes &value)
	{
		return step::factory::create_step(name, value, *the_namespace->state, the_namespace->pe.get(), on_task,
						  on_task, kova_data{.u64 = 0});
	}
};

// The 14 bytes a send step writes at the start of each frame it prepares; the frame test below
// compares each frame against them.
constexpr uint8_t frame_header[14] = {'F', 'F', 'F', 'F', 'F', 'F', '0', '1', '2', '2', '3', '3', 0x08, 0x00};

// Rows check blocks × threads rounded up to a power of two: 3 × 11 = 33 gives 64, 2 × 64 = 128
// stays 128, and 255 × 1 = 255 gives 256.
TEST(gpu_eth_rules, packet_count_is_the_thread_count_rounded_up_to_a_power_of_two)
{
	struct row {
		uint32_t blocks;
		uint32_t threads;
		uint32_t packets;
	};
	for (row const &r : {row{1, 1, 1}, row{1, 3, 4}, row{1, 32, 32}, row{1, 33, 64}, row{3, 11, 64}, row{2, 64, 128},
			     row{255, 1, 256}}) {
		SCOPED_TRACE(std::to_string(r.blocks) + " x " + std::to_string(r.threads));
		EXPECT_EQ(utility::gpu_eth_packet_count(r.blocks, r.threads), r.packets);
	}
}

TEST(gpu_eth_rules, job_size_holds_an_ethernet_header)
{
	// 14 bytes, the Ethernet header alone, is the least accepted; 9000 passes because this check
	// has no upper bound, unlike the MTU check further down.
	for (uint32_t const size : {0U, 1U, 13U}) {
		SCOPED_TRACE(size);
		EXPECT_KOVA_THROW(utility::check_gpu_eth_job_size(size), utility::eth_error_too_small_for_header,
				   "Job size is too small for ethernet header, job must be at least 14 bytes");
	}
	for (uint32_t const size : {14U, 15U, 9000U})
		EXPECT_NO_THROW(utility::check_gpu_eth_job_size(size));
}

TEST(gpu_eth_rules, receive_limits_from_the_attributes)
{
	std::string const packets = "kova_tessel.eth-rx-max-rx-packets";
	std::string const timeout = "kova_tessel.eth-rx-timeout-ns";
	struct row {
		attribute_map map;
		uint32_t max_rx_packets;
		uint64_t timeout_ns;
	};
	// With neither key set the limits are 2048 packets and 2000 ns. Values are read by their
	// leading digits, so "500us" gives 500 ns and "12abc" gives 12; either limit may be 0 on its
	// own.
	for (row const &r : {row{{}, 2048, 2000}, row{{{packets, "2048"}}, 2048, 2000}, row{{{packets, "7"}}, 7, 2000},
			     row{{{timeout, "500us"}}, 2048, 500}, row{{{packets, "0"}}, 0, 2000},
			     row{{{timeout, "0"}}, 2048, 0}, row{{{packets, "12abc"}, {timeout, "9"}}, 12, 9}}) {
		auto const limits = step::read_eth_rx_limits(attributes(r.map));
		EXPECT_EQ(limits.max_rx_packets, r.max_rx_packets);
		EXPECT_EQ(limits.timeout_ns, r.timeout_ns);
	}
	// 2049 is one above the 2048 maximum; both limits at 0 are refused together.
	EXPECT_KOVA_THROW(step::read_eth_rx_limits(attributes({{packets, "2049"}})), KOVA_ERROR_INVALID_VALUE,
			   "Number of rx packets can't be bigger than 2048");
	EXPECT_KOVA_THROW(step::read_eth_rx_limits(attributes({{packets, "0"}, {timeout, "0"}})),
			   KOVA_ERROR_INVALID_VALUE,
			   "Attributes kova_tessel.eth-rx-max-rx-packets and kova_tessel.eth-rx-timeout-ns cannot both "
			   "be 0.");
	// A value with no leading digit is refused; only the error code is checked here, not the
	// message.
	for (attribute_map const &bad : {attribute_map{{timeout, "abc"}}, attribute_map{{packets, "x"}}})
		EXPECT_EQ(test::thrown_by([&] { step::read_eth_rx_limits(attributes(bad)); }).code(), KOVA_ERROR_INVALID_VALUE);
}

TEST(gpu_eth_rules, offload_attributes_are_booleans)
{
	EXPECT_TRUE(utility::as_bool("true"));
	EXPECT_FALSE(utility::as_bool("false"));
	EXPECT_KOVA_THROW(utility::as_bool("maybe"), KOVA_ERROR_INVALID_VALUE,
			   "Unable to convert value\"maybe\" to a boolean");
	// Unlike numbers, a boolean must match the whole word: "true1" is refused rather than read as
	// true.
	EXPECT_KOVA_THROW(utility::as_bool("true1"), KOVA_ERROR_INVALID_VALUE,
			   "Unable to convert value\"true1\" to a boolean");
}

TEST(gpu_eth_namespaces, those_of_ended_processes_are_removed_and_live_ones_kept)
{
	// The child exits at once and is reaped, so its pid belongs to a process that has ended.
	pid_t const ended = ::fork();
	if (ended == 0)
		::_exit(0);
	ASSERT_GT(ended, 0);
	ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
	std::string const prefix = "kgvt";
	std::string const mine = std::to_string(::getpid());
	// The bare, "h" and "d" forms with the ended pid must go; this process's names and an "x" form
	// with the ended pid must stay, so only those three forms are matched.
	std::vector<std::string> const left{prefix + std::to_string(ended), prefix + "h" + std::to_string(ended),
					    prefix + "d" + std::to_string(ended)};
	std::vector<std::string> const kept{prefix + mine, prefix + "d" + mine, prefix + "x" + std::to_string(ended)};
	// Creation stops at the first failure; every name is deleted below either way, and the skip or
	// failure comes only after, since FAIL() and GTEST_SKIP() return and would leave namespaces
	// behind.
	bool made = true;
	for (auto const &name : left)
		made = made && run_quietly("ip netns add " + name);
	for (auto const &name : kept)
		made = made && run_quietly("ip netns add " + name);
	auto exists = [](const std::string &name) { return std::filesystem::exists("/run/netns/" + name); };
	if (made) {
		kova::test::remove_namespaces_of_ended_processes(prefix);
		for (auto const &name : left)
			EXPECT_FALSE(exists(name)) << name;
		for (auto const &name : kept)
			EXPECT_TRUE(exists(name)) << name;
	}
	for (auto const &name : left)
		run_quietly("ip netns del " + name);
	for (auto const &name : kept)
		run_quietly("ip netns del " + name);
	if (!made) {
		if (under_ci())
			FAIL() << "needs root (network namespaces)";
		GTEST_SKIP() << "needs root (network namespaces)";
	}
}

TEST_F(gpu_eth, send_step_frames_and_job_size)
{
	EXPECT_KOVA_THROW(make("kova_tessel::eth_tx", attributes({}, 13)), utility::eth_error_too_small_for_header,
			   "Job size is too small for ethernet header, job must be at least 14 bytes");
	struct row {
		uint32_t blocks;
		uint32_t threads;
		uint32_t job_size;
		uint32_t packets;
	};
	// Frames written are blocks × threads and the rest of the rounded-up count lack the header: 3
	// × 11 writes 33 of 64, and 14 bytes is a header with no fill.
	for (row const &r : {row{1, 1, 14, 1}, row{3, 11, 64, 64}, row{1, 32, 100, 32}}) {
		SCOPED_TRACE(std::to_string(r.blocks) + " x " + std::to_string(r.threads) + ", " +
			     std::to_string(r.job_size) + " bytes");
		auto step = make("kova_tessel::eth_tx",
				 attributes({{"kova_tessel.num-blocks", std::to_string(r.blocks)},
					     {"kova_tessel.threads-per-block", std::to_string(r.threads)}},
					    r.job_size));
		auto const &queues = dynamic_cast<step::kova_tessel_eth_tx_step &>(*step).queues();
		ASSERT_EQ(queues.get_packet_count(), r.packets);
		uint32_t const written = r.blocks * r.threads;
		for (uint32_t k = 0; k < r.packets; ++k) {
			// Frames lie back to back in packets_cpu, job_size bytes apart.
			const uint8_t *frame = queues.packets_cpu() + std::size_t{k} * r.job_size;
			bool const is_frame = std::memcmp(frame, frame_header, sizeof(frame_header)) == 0;
			EXPECT_EQ(is_frame, k < written) << "frame " << k;
			if (is_frame) {
				for (uint32_t i = sizeof(frame_header); i < r.job_size; ++i)
					ASSERT_EQ(frame[i], 0x11) << "frame " << k << " byte " << i;
			}
		}
	}
}

TEST_F(gpu_eth, receive_step_limits_and_queue_ids)
{
	std::string const packets = "kova_tessel.eth-rx-max-rx-packets";
	std::string const timeout = "kova_tessel.eth-rx-timeout-ns";
	EXPECT_KOVA_THROW(make("kova_tessel::eth_rx", attributes({{packets, "2049"}})), KOVA_ERROR_INVALID_VALUE,
			   "Number of rx packets can't be bigger than 2048");
	EXPECT_KOVA_THROW(make("kova_tessel::eth_rx", attributes({{packets, "0"}, {timeout, "0"}})),
			   KOVA_ERROR_INVALID_VALUE,
			   "Attributes kova_tessel.eth-rx-max-rx-packets and kova_tessel.eth-rx-timeout-ns cannot both "
			   "be 0.");
	EXPECT_KOVA_THROW(make("kova_tessel::eth_rx", attributes({}, 13)), utility::eth_error_too_small_for_header,
			   "Job size is too small for ethernet header, job must be at least 14 bytes");
	// Only the packet count is set, so the timeout keeps its 2000 ns default; 3 blocks give 3
	// receive queues.
	auto step = make("kova_tessel::eth_rx", attributes({{packets, "2048"}, {"kova_tessel.num-blocks", "3"}}));
	auto const &rx = dynamic_cast<step::kova_tessel_eth_rx_step &>(*step);
	EXPECT_EQ(rx.kernel_params().max_rx_packets, 2048U);
	EXPECT_EQ(rx.kernel_params().timeout_ns, 2000U);
	ASSERT_EQ(rx.queues().queues().size(), 3U);
	// Ids from the process's allocator, in block order, and the pipe's list holds them in that order.
	std::vector<uint16_t> ids;
	for (auto const &queue : rx.queues().queues())
		ids.push_back(queue.queue_id);
	EXPECT_EQ(ids, (std::vector<uint16_t>{128, 129, 130}));
	EXPECT_EQ(rx.queues().queue_list(), ids);
	EXPECT_EQ(rx.queues().get_eth_cfg().max_packet_size, 16384U);
	EXPECT_EQ(rx.queues().get_eth_cfg().max_burst_size, 16U);
}

TEST_F(gpu_eth, blocks_above_the_port_queue_maximum_are_refused)
{
	// 16 blocks is accepted and 17 refused, so 16 is the most queues a step's port takes here; 256
	// is refused the same way.
	for (const char *blocks : {"17", "256"}) {
		SCOPED_TRACE(blocks);
		auto const e =
			test::thrown_by([&] { make("kova_tessel::eth_tx", attributes({{"kova_tessel.num-blocks", blocks}})); });
		EXPECT_EQ(e.code(), KOVA_ERROR_INVALID_VALUE) << e.what();
	}
	// The port is usable again afterwards.
	EXPECT_NO_THROW(make("kova_tessel::eth_tx", attributes({{"kova_tessel.num-blocks", "16"}})));
}

TEST_F(gpu_eth, kernels_read_the_parameter_blocks_the_steps_wrote)
{
	// While recording is on, each launcher's parameter block is kept and compared byte for byte
	// with the step's own: 48 bytes for receive and send, 64 for bidirectional.
	kova_test_gpu_record_params(1);
	struct row {
		const char *step;
		const char *launcher;
		std::size_t size;
	};
	for (row const &r : {row{"kova_tessel::eth_rx", "kova_bench_rhun_start_eth_recv_kernel", 48},
			     row{"kova_tessel::eth_tx", "kova_bench_rhun_start_eth_send_kernel", 48},
			     row{"kova_tessel::eth_bidir", "kova_bench_rhun_start_eth_bidir_kernel", 64}}) {
		SCOPED_TRACE(r.step);
		auto step = make(r.step, attributes({{"kova_tessel.num-blocks", "2"}, {"kova_tessel.threads-per-block", "4"}}));
		step->start();
		const void *written = nullptr;
		// The last cast is by reference, so a step of none of the three kinds throws std::bad_cast
		// instead of comparing against null.
		if (auto *rx = dynamic_cast<step::kova_tessel_eth_rx_step *>(step.get()))
			written = &rx->kernel_params();
		else if (auto *tx = dynamic_cast<step::kova_tessel_eth_tx_step *>(step.get()))
			written = &tx->kernel_params();
		else
			written = &dynamic_cast<step::kova_tessel_eth_bidir_step &>(*step).kernel_params();
		// 128 bytes holds the largest block, 64, and the call's return must equal the expected
		// size exactly.
		unsigned char recorded[128] = {};
		ASSERT_EQ(kova_test_gpu_recorded_params(r.launcher, recorded, sizeof(recorded)), r.size);
		EXPECT_EQ(std::memcmp(recorded, written, r.size), 0);
		step->stop();
		EXPECT_EQ(kova_test_gpu_running_kernels(), 0U);
	}
	kova_test_gpu_record_params(0);
}

TEST_F(gpu_eth, send_jobs_longer_than_the_interface_carries_are_refused_before_anything_starts)
{
	struct row {
		uint32_t mtu;
		uint32_t job_size;
		bool refused;
	};
	// The largest frame is the MTU plus the 14-byte header: at MTU 1500, 1514 is taken and 1515
	// refused; at MTU 1000 the bound is 1014.
	for (row const &r : {row{1500, 1514, false}, row{1500, 1515, true}, row{1500, 9000, true}, row{1000, 1014, false},
			     row{1000, 1015, true}}) {
		// The test runs in the device namespace, so this changes kovap0's MTU there; it is set
		// back to 1500 after the loop for the tests that follow.
		ASSERT_TRUE(run_quietly("ip link set kovap0 mtu " + std::to_string(r.mtu)));
		for (const char *name : {"kova_tessel::eth_tx", "kova_tessel::eth_bidir"}) {
			SCOPED_TRACE(std::string{name} + ", MTU " + std::to_string(r.mtu) + ", " + std::to_string(r.job_size) +
				     " bytes");
			if (!r.refused) {
				EXPECT_NO_THROW(make(name, attributes({}, r.job_size)));
				continue;
			}
			EXPECT_KOVA_THROW(make(name, attributes({}, r.job_size)), KOVA_ERROR_INVALID_VALUE,
					   "Job size " + std::to_string(r.job_size) +
						   " is above the largest frame the device's interface sends: " +
						   std::to_string(r.mtu + 14) + " bytes (its MTU + 14)");
		}
	}
	ASSERT_TRUE(run_quietly("ip link set kovap0 mtu 1500"));
}

// The sum of what the GPU threads of a send step counted, read from the kernel's records.
utility::gpu_counter_record kernel_total(const step::eth_send_kernel_params &params)
{
	// One record per GPU thread, blocks × threads_per_block of them: 2 blocks of 8 threads give 16
	// records, each field read with a relaxed atomic load.
	auto *records = static_cast<utility::gpu_counter_record *>(params.counters);
	utility::gpu_counter_record total{0, 0};
	for (uint32_t t = 0; t != params.blocks * params.threads_per_block; ++t) {
		total.jobs += std::atomic_ref<uint64_t>{records[t].jobs}.load(std::memory_order_relaxed);
		total.bytes += std::atomic_ref<uint64_t>{records[t].bytes}.load(std::memory_order_relaxed);
	}
	return total;
}

uint64_t frames_sent_on_kovap0()
{
	kova_test_eth_counters counters{};
	// A failed read gives 0, which a difference of two reads then shows as no frames.
	return kova_test_eth_get_counters("kovap0", &counters) == KOVA_SUCCESS ? counters.tx_frames : 0;
}

// Gathers until the step counted at least `jobs` or 10 s passed.
thread_stats gather_until(step::object &step, uint64_t jobs)
{
	thread_stats stats;
	auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds{10};
	// The loop gathers at least once and stops at jobs or at 10 s; the caller checks the count,
	// since reaching the limit is not an error here.
	do {
		step.gather_stats(stats);
	} while (stats.step.dequeued_jobs < jobs && std::chrono::steady_clock::now() < limit);
	return stats;
}

TEST_F(gpu_eth, send_step_counts_exactly_the_frames_the_interface_took)
{
	constexpr uint32_t job_size = 200;
	auto step = make("kova_tessel::eth_tx",
			 attributes({{"kova_tessel.num-blocks", "2"}, {"kova_tessel.threads-per-block", "8"}}, job_size));
	auto const &params = dynamic_cast<step::kova_tessel_eth_tx_step &>(*step).kernel_params();
	// Taken before the start, so the wire count covers the warm-up, as do the kernel's records;
	// only the step's own stats are reset after the warm-up.
	uint64_t const sent_before = frames_sent_on_kovap0();
	step->start();
	// A warm-up that sent frames stays out of the measurement.
	ASSERT_GT(gather_until(*step, 100).step.ingress_bytes, 0U) << "no bytes within 10 s";
	step->reset_stats();
	ASSERT_GT(gather_until(*step, 1000).step.dequeued_jobs, 0U) << "no jobs within 10 s";
	step->stop();
	thread_stats stats;
	step->gather_stats(stats);
	// The step's bytes must be exactly its jobs × 200, and the kernel's total must equal what
	// kovap0 counted since before the start.
	EXPECT_EQ(stats.step.ingress_bytes, stats.step.dequeued_jobs * job_size);
	EXPECT_EQ(kernel_total(params).jobs, frames_sent_on_kovap0() - sent_before);
	EXPECT_EQ(kernel_total(params).bytes, kernel_total(params).jobs * job_size);
}

// The number that stands before `tail` in the text; 0 when the text has none.
uint64_t count_before(const std::string &text, const std::string &tail)
{
	std::size_t const at = text.find(tail);
	if (at == std::string::npos || at == 0)
		return 0;
	std::size_t start = at;
	while (start != 0 && text[start - 1] >= '0' && text[start - 1] <= '9')
		--start;
	return start == at ? 0 : std::stoull(text.substr(start, at - start));
}

uint64_t frames_failed_on_kovap0()
{
	kova_test_eth_counters counters{};
	return kova_test_eth_get_counters("kovap0", &counters) == KOVA_SUCCESS ? counters.tx_failed : 0;
}

TEST_F(gpu_eth, frames_the_interface_refuses_fail_the_send_step_and_count_nothing)
{
	// With the link down, the interface refuses every frame the kernel sends.
	ASSERT_TRUE(run_quietly("ip link set kovap0 down"));
	uint64_t const failed_before = frames_failed_on_kovap0();
	auto step = make("kova_tessel::eth_tx", attributes({}, 64));
	testing::internal::CaptureStdout();
	step->start();
	thread_stats stats;
	kova_error code = KOVA_SUCCESS;
	std::string message;
	auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds{10};
	// Stats are gathered until one call throws or 10 s pass; the code and message of that throw
	// are kept.
	while (code == KOVA_SUCCESS && std::chrono::steady_clock::now() < limit) {
		try {
			step->gather_stats(stats);
		} catch (const kova::exception &e) {
			code = e.code();
			message = e.what();
		}
	}
	EXPECT_EQ(code, KOVA_ERROR_IO_FAILED) << (code == KOVA_SUCCESS ? "no failure within 10 s" : message);
	EXPECT_NE(message.find("kova_tessel::eth_tx: the device's interface did not take "), std::string::npos)
		<< message;
	EXPECT_EQ(stats.step.dequeued_jobs, 0U);
	// The step failed once: later failures are counted and printed once, at the stop.
	EXPECT_NO_THROW(step->gather_stats(stats));
	EXPECT_NO_THROW(step->stop());
	EXPECT_NO_THROW(step->stop());
	step.reset();
	std::string const out = testing::internal::GetCapturedStdout();
	// The line of the stop is printed exactly once, though stop runs twice and the step is then
	// destroyed.
	std::size_t const line = out.find("more frames the GPU kernel sent failed");
	EXPECT_NE(line, std::string::npos) << out;
	EXPECT_EQ(out.find("more frames the GPU kernel sent failed", line + 1), std::string::npos) << out;
	// Each refused frame is reported once: at the failure or in the line of the stop.
	uint64_t const at_failure = count_before(message, " frames the GPU kernel sent");
	uint64_t const at_stop = count_before(out, " more frames the GPU kernel sent failed");
	EXPECT_GT(at_failure, 0U) << message;
	EXPECT_EQ(at_failure + at_stop, frames_failed_on_kovap0() - failed_before) << message << "\n" << out;
	EXPECT_EQ(out.find("Received TXQ Packet error"), std::string::npos);
	EXPECT_EQ(stats.step.dequeued_jobs, 0U);
	EXPECT_EQ(kova_test_gpu_running_kernels(), 0U);
	ASSERT_TRUE(run_quietly("ip link set kovap0 up"));
}

// The send queues' set-up names the call that failed; the flow library is set up by the first
// user, here the step.
TEST_F(gpu_eth, send_queue_set_up_failures_name_the_call)
{
	struct refusal {
		const char *call;
		const char *message;
	} const cases[] = {
		{"kova_flow_cfg_create", "Failed to create kova_flow_cfg"},
		{"kova_flow_cfg_set_pipe_queues", "Failed to set kova_flow_cfg pipe_queues"},
		{"kova_flow_cfg_set_mode_args", "Failed to set kova_flow_cfg mode_args"},
		{"kova_flow_cfg_set_nr_counters", "Failed to set kova_flow_cfg nr_counters"},
		{"kova_flow_init_v1", "Failed to init kova flow"},
		{"kova_eth_txq_get_gpu_handle", "Failed to get txq gpu handle"},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.call);
		// Each set-up call in turn is forced to fail once with KOVA_ERROR_DRIVER, and the reset
		// clears it before the next case.
		kova_test_force_result(c.call, KOVA_ERROR_DRIVER, 1);
		EXPECT_KOVA_THROW(make("kova_tessel::eth_tx", attributes()), KOVA_ERROR_DRIVER, c.message);
		kova_test_reset();
	}
	EXPECT_NO_THROW(make("kova_tessel::eth_tx", attributes())) << "nothing of a failed set-up is left";
}

std::string read_trace()
{
	// The first read, with no buffer, gives the length; the second is allowed size + 1 bytes,
	// which data() holds with the terminator.
	std::string text(kova_test_trace_read(nullptr, 0), '\0');
	kova_test_trace_read(text.data(), text.size() + 1);
	return text;
}

// The flow library that a step's queues start is set up with one pipe queue per GPU block; the
// bidirectional step's receive queues use the port of its send queues.
TEST_F(gpu_eth, the_flow_library_has_a_pipe_queue_per_block)
{
	for (const char *name : {"kova_tessel::eth_tx", "kova_tessel::eth_rx", "kova_tessel::eth_bidir"}) {
		for (unsigned const blocks : {1U, 3U, 16U}) {
			SCOPED_TRACE(std::string{name} + ", " + std::to_string(blocks) + " blocks");
			kova_test_trace_enable(1);
			auto step = make(name, attributes({{"kova_tessel.num-blocks", std::to_string(blocks)}}));
			std::string const trace = read_trace();
			kova_test_trace_enable(0);
			std::string const call = "kova_flow_cfg_set_pipe_queues(";
			// The call must appear once per construction, with the block count as its argument: 3
			// blocks trace kova_flow_cfg_set_pipe_queues(3).
			std::size_t const at = trace.find(call);
			ASSERT_NE(at, std::string::npos) << trace;
			EXPECT_EQ(trace.find(call, at + 1), std::string::npos) << "set up once\n" << trace;
			EXPECT_EQ(trace.substr(at, trace.find('\n', at) - at), call + std::to_string(blocks) + ")");
		}
	}
}

TEST_F(gpu_eth, construction_works_again_after_the_last_user_went)
{
	// The port and its pool are set up per user count: each round sets them up afresh.
	for (int round = 0; round < 3; ++round) {
		SCOPED_TRACE(round);
		// Each step is a temporary destroyed at the end of its statement, so every construction
		// finds the port unused and sets it up for its own block count.
		for (const char *name : {"kova_tessel::eth_tx", "kova_tessel::eth_rx", "kova_tessel::eth_bidir"})
			EXPECT_NO_THROW(make(name, attributes({{"kova_tessel.num-blocks", std::to_string(round + 1)}})));
	}
	// Two users at once share the port set-up.
	auto first = make("kova_tessel::eth_tx", attributes({{"kova_tessel.num-blocks", "2"}}));
	// While first holds the port set up for 2 queues, a step asking for 3 is refused with
	// KOVA_ERROR_BAD_STATE, and its message names the held count.
	auto const e = test::thrown_by([] { make("kova_tessel::eth_tx", attributes({{"kova_tessel.num-blocks", "3"}})); });
	EXPECT_EQ(e.code(), KOVA_ERROR_BAD_STATE);
	EXPECT_NE(std::string{e.what()}.find("is in use with 2 queues"), std::string::npos) << e.what();
}

} // namespace
} // namespace kova::bench::gpu_eth_test

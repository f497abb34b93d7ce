// The nop kernel on the emulated GPU: launch, per-thread counters, stop byte, synchronisation.
#include "sdk_gpu/launch_cores.hpp"
#include "support/bounded_call.hpp"
#include "support/eventually.hpp"
#include "support/test_cores.hpp"

#include <kova/bench_rhun_impl.h>
#include <kova/test_gpu.h>
#include <kova/error.h>
#include <kova/tessel.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The nop kernel's parameter block as the benchmark lays it out.
struct nop_block {
	uint32_t blocks;
	uint32_t threads_per_block;
	void *stop_flag;
	void *counters;
};
static_assert(offsetof(nop_block, threads_per_block) == 4 && offsetof(nop_block, stop_flag) == 8 &&
	      offsetof(nop_block, counters) == 16 && sizeof(nop_block) == 24);

class nop_kernel : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(kova_gpu_create("65:00.0", &gpu), KOVA_SUCCESS);
		ASSERT_EQ(kova_gpu_mem_alloc(gpu, 1, 4096, 1, &stop_gpu, &stop_cpu), KOVA_SUCCESS);
		ASSERT_EQ(kova_gpu_mem_alloc(gpu, threads * 16, 4096, 1, &counters_gpu, &counters_cpu), KOVA_SUCCESS);
		std::memset(counters_cpu, 0, threads * 16);
		*static_cast<uint8_t *>(stop_cpu) = 0;
		std::memset(&block, 0, sizeof(block));
		block = nop_block{2, 32, stop_gpu, counters_gpu};
	}

	void TearDown() override
	{
		stop_byte().store(1);
		synchronize();
		EXPECT_EQ(kova_gpu_mem_free(gpu, counters_gpu), KOVA_SUCCESS);
		EXPECT_EQ(kova_gpu_mem_free(gpu, stop_gpu), KOVA_SUCCESS);
		EXPECT_EQ(kova_gpu_destroy(gpu), KOVA_SUCCESS);
		kova_test_gpu_record_params(0);
	}

	// Launches the block's kernel; its emulator threads run on the case's core.
	kova_error start()
	{
		return kova::gpu_test::launch_onto(kova::test::pinned_cores(1).front(),
						   [this] { return kova_bench_rhun_start_nop_kernel(&block); });
	}

	// Waits for the launched kernels' end: they end when they see the stop byte.
	static void synchronize()
	{
		kova::test::bounded_call("the wait for the kernels' end after the stop byte", std::chrono::seconds{60},
					 [] { EXPECT_EQ(kova_bench_rhun_device_synchronize(), KOVA_SUCCESS); });
	}

	std::atomic_ref<uint8_t> stop_byte() { return std::atomic_ref<uint8_t>{*static_cast<uint8_t *>(stop_cpu)}; }
	uint64_t counter(uint32_t record, uint32_t which)
	{
		return std::atomic_ref<uint64_t>{static_cast<uint64_t *>(counters_cpu)[2 * record + which]}.load();
	}

	static constexpr uint32_t threads = 64;
	kova_gpu *gpu = nullptr;
	void *stop_gpu = nullptr;
	void *stop_cpu = nullptr;
	void *counters_gpu = nullptr;
	void *counters_cpu = nullptr;
	nop_block block{};
};

TEST_F(nop_kernel, every_gpu_thread_counts_until_the_stop_byte_and_the_end_is_marked)
{
	ASSERT_EQ(start(), KOVA_SUCCESS);
	for (uint32_t record = 0; record < threads; ++record) {
		EXPECT_TRUE(kova::test::eventually([&] { return counter(record, 0) > 0; }))
			<< "record " << record << " never counted";
		EXPECT_EQ(counter(record, 1), 0U) << "record " << record;
	}
	// Memory the running kernel uses cannot be freed.
	EXPECT_EQ(kova_gpu_mem_free(gpu, counters_gpu), KOVA_ERROR_BAD_STATE);
	EXPECT_EQ(kova_test_gpu_running_kernels(), 1U);

	auto const stopped = std::chrono::steady_clock::now();
	stop_byte().store(1, std::memory_order_release);
	synchronize();
	// The threads see the stop byte on their next round; joining them may wait for the scheduler.
	EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds{1});
	EXPECT_EQ(stop_byte().load(), 2);
	EXPECT_EQ(kova_test_gpu_running_kernels(), 0U);
	// Nothing counts any more.
	uint64_t const before = counter(0, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds{5});
	EXPECT_EQ(counter(0, 0), before);
}

TEST_F(nop_kernel, the_launcher_copies_its_block_at_once)
{
	kova_test_gpu_record_params(1);
	ASSERT_EQ(start(), KOVA_SUCCESS);
	nop_block const launched = block;
	// The caller's block may change right after the launch.
	block.counters = nullptr;
	unsigned char recorded[64] = {};
	ASSERT_EQ(kova_test_gpu_recorded_params("kova_bench_rhun_start_nop_kernel", recorded, sizeof(recorded)),
		  sizeof(nop_block));
	EXPECT_EQ(std::memcmp(recorded, &launched, sizeof(launched)), 0);
	EXPECT_TRUE(kova::test::eventually([&] { return counter(threads - 1, 0) > 0; }))
		<< "the kernel's last thread never counted";
}

// The CPUs of a thread's affinity, lowest first.
std::vector<uint16_t> cpus_of(pid_t tid)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	std::vector<uint16_t> cpus;
	if (::sched_getaffinity(tid, sizeof(set), &set) == 0) {
		for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
			if (CPU_ISSET(cpu, &set))
				cpus.push_back(static_cast<uint16_t>(cpu));
		}
	}
	return cpus;
}

// The threads of this process named "rhun nop" (named once placed).
std::vector<pid_t> nop_emulator_threads()
{
	std::vector<pid_t> found;
	for (auto const &task : std::filesystem::directory_iterator{"/proc/self/task"}) {
		std::ifstream comm{task.path() / "comm"};
		std::string name;
		if (std::getline(comm, name) && name == "rhun nop")
			found.push_back(static_cast<pid_t>(std::stoi(task.path().filename().string())));
	}
	return found;
}

// The emulator threads of a kernel may run on every CPU of the process but the launching thread's,
// on all of them when the launcher may use all: a pinned worker keeps its core and the scheduler
// keeps them off busy ones. None is pinned to one CPU of the others.
TEST_F(nop_kernel, emulator_threads_run_on_the_process_cpus_but_the_launchers)
{
	std::vector<uint16_t> const process = cpus_of(0);
	if (process.size() < 2)
		GTEST_SKIP() << "needs two CPUs";
	uint16_t const core = kova::test::pinned_cores(1).front();
	std::vector<uint16_t> const others = kova::gpu_test::cpus_but(core);
	struct row {
		const char *launcher;
		std::vector<uint16_t> launcher_cpus;
		std::vector<uint16_t> emulator_cpus;
	};
	row const rows[] = {
		{"a worker on every CPU but the case's core", others, {core}},
		{"a worker pinned to the case's core", {core}, others},
		{"a thread on every CPU of the process", process, process},
	};
	// Two blocks, two emulator threads: they run beside other cases only until they are seen.
	block = nop_block{2, 32, stop_gpu, counters_gpu};
	for (row const &r : rows) {
		SCOPED_TRACE(r.launcher);
		kova_error launched = KOVA_ERROR_BAD_STATE;
		kova::test::bounded_call("the launch", std::chrono::seconds{60}, [&] {
			launched = kova::gpu_test::launch_from(r.launcher_cpus,
							       [&] { return kova_bench_rhun_start_nop_kernel(&block); });
		});
		ASSERT_EQ(launched, KOVA_SUCCESS);
		std::vector<pid_t> emulators;
		EXPECT_TRUE(kova::test::eventually([&] { return (emulators = nop_emulator_threads()).size() >= 2; }))
			<< "the kernel's two emulator threads were never named";
		EXPECT_EQ(emulators.size(), 2U);
		for (pid_t const tid : emulators)
			EXPECT_EQ(cpus_of(tid), r.emulator_cpus) << "thread " << tid;
		stop_byte().store(1, std::memory_order_release);
		synchronize();
		stop_byte().store(0, std::memory_order_release);
	}
}

TEST_F(nop_kernel, malformed_blocks_are_refused_with_6)
{
	int not_gpu_memory = 0;
	struct row {
		const char *what;
		nop_block block;
	};
	row const rows[] = {
		{"no blocks", {0, 32, stop_gpu, counters_gpu}},
		{"no threads", {2, 0, stop_gpu, counters_gpu}},
		{"more than 2^32 - 1 GPU threads", {65536, 65536, stop_gpu, counters_gpu}},
		{"counters larger than their memory", {3, 32, stop_gpu, counters_gpu}},
		{"stop byte outside GPU memory", {2, 32, &not_gpu_memory, counters_gpu}},
		{"no counters", {2, 32, stop_gpu, nullptr}},
	};
	for (row const &r : rows)
		EXPECT_EQ(kova_bench_rhun_start_nop_kernel(&r.block), KOVA_ERROR_INVALID_VALUE) << r.what;
	EXPECT_EQ(kova_bench_rhun_start_nop_kernel(nullptr), KOVA_ERROR_INVALID_VALUE);
	EXPECT_EQ(kova_test_gpu_running_kernels(), 0U);
}

TEST(kernel_launch_library, queries_and_malformed_ethernet_blocks)
{
	EXPECT_EQ(kova_bench_rhun_init(), KOVA_SUCCESS);
	testing::internal::CaptureStdout();
	EXPECT_EQ(kova_bench_rhun_device_query("65:00.0"), KOVA_SUCCESS);
	EXPECT_NE(testing::internal::GetCapturedStdout().find("software path"), std::string::npos);
	EXPECT_EQ(kova_bench_rhun_device_query("81:00.0"), KOVA_ERROR_NOT_FOUND);
	// The Ethernet kernels take no block without geometry, counters and queues, and launch nothing.
	uint64_t const block[8] = {};
	EXPECT_EQ(kova_bench_rhun_start_eth_recv_kernel(block), KOVA_ERROR_INVALID_VALUE);
	EXPECT_EQ(kova_bench_rhun_start_eth_send_kernel(block), KOVA_ERROR_INVALID_VALUE);
	EXPECT_EQ(kova_bench_rhun_start_eth_bidir_kernel(block), KOVA_ERROR_INVALID_VALUE);
	EXPECT_EQ(kova_bench_rhun_start_eth_bidir_kernel(nullptr), KOVA_ERROR_INVALID_VALUE);
	EXPECT_EQ(kova_test_gpu_running_kernels(), 0U);
	EXPECT_EQ(kova_bench_rhun_device_synchronize(), KOVA_SUCCESS);
}

} // namespace

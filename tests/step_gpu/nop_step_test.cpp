// The GPU base step through the nop step: geometry, counters, start and stop.
#include "step_gpu/gpu_step_fixture.hpp"

#include "stats/permutation_stats.hpp"
#include "step/kova_tessel_step.hpp"
#include "support/kova_throws.hpp"
#include "utility/async/sequence.hpp"

#include <kova/test_gpu.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace kova::bench::gpu_test {
namespace {

using step::kova_tessel_nop_step;

kova_tessel_nop_step &as_nop(step::object &step)
{
	// A reference dynamic_cast throws std::bad_cast if the factory built another type, so a wrong
	// type fails the case instead of reading a foreign layout.
	return dynamic_cast<kova_tessel_nop_step &>(step);
}

// Waits until the step reports jobs, up to 10 s.
uint64_t jobs_after_a_while(step::object &step)
{
	thread_stats stats;
	auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds{10};
	do {
		// Polls in a busy loop; the count is returned as last gathered, so 0 means nothing arrived
		// within 10 s.
		step.gather_stats(stats);
	} while (stats.step.dequeued_jobs == 0 && std::chrono::steady_clock::now() < limit);
	return stats.step.dequeued_jobs;
}

TEST_F(gpu_step_test, nop_geometry_from_the_attributes)
{
	struct row {
		std::unordered_map<std::string, std::string> map;
		uint32_t blocks;
		uint32_t threads_per_block;
	};
	// Defaults are 1 block of 32 threads; "8x" is read as 8, so trailing characters after the
	// digits are accepted.
	for (row const &r : {row{{}, 1, 32}, row{{{"kova_tessel.num-blocks", "8x"}}, 8, 32},
			     row{{{"kova_tessel.threads-per-block", "64"}, {"kova_tessel.num-blocks", "2"}}, 2, 64}}) {
		auto step = make("kova_tessel::nop", attributes(r.map));
		auto const &params = as_nop(*step).kernel_params();
		EXPECT_EQ(params.blocks, r.blocks);
		EXPECT_EQ(params.threads_per_block, r.threads_per_block);
		// The stop flag and the counters exist from construction, before any start.
		EXPECT_NE(params.stop_flag, nullptr);
		EXPECT_NE(params.counters, nullptr);
	}
}

TEST_F(gpu_step_test, nop_refuses_bad_geometry_with_6)
{
	struct row {
		std::unordered_map<std::string, std::string> map;
		const char *message;
	};
	const char *blocks_message = "Unable to parse number of blocks, invalid format.";
	const char *threads_message = "Unable to parse number of threads per block, invalid format.";
	// Text with no leading digit and a zero count fail alike, with the same format message.
	for (row const &r : {row{{{"kova_tessel.num-blocks", "abc"}}, blocks_message},
			     row{{{"kova_tessel.num-blocks", "0"}}, blocks_message},
			     row{{{"kova_tessel.threads-per-block", "x1"}}, threads_message},
			     row{{{"kova_tessel.threads-per-block", "0"}}, threads_message}}) {
		EXPECT_KOVA_THROW(make("kova_tessel::nop", attributes(r.map)), KOVA_ERROR_INVALID_VALUE, r.message);
	}
	// More GPU threads than 32 bits count.
	auto const e = kova::test::thrown_by([&] {
		// 65536 x 65536 is 2^32, one past the largest uint32_t, so the total thread count would
		// overflow; only the error code is checked.
		make("kova_tessel::nop",
		     attributes({{"kova_tessel.num-blocks", "65536"}, {"kova_tessel.threads-per-block", "65536"}}));
	});
	EXPECT_EQ(e.code(), KOVA_ERROR_INVALID_VALUE);
}

TEST_F(gpu_step_test, nop_needs_no_companion_and_has_no_buffers)
{
	auto step = make("kova_tessel::nop", attributes());
	EXPECT_STREQ(step->get_name(), "kova_tessel::nop");
	// The nop step has no asynchronous set-up or teardown and no companion worker.
	EXPECT_EQ(step->start_async_setup(), nullptr);
	EXPECT_EQ(step->start_async_teardown(), nullptr);
	EXPECT_EQ(step->get_companion_worker_id(), 0U);
	auto const ranges = step->get_io_buffer_ranges();
	EXPECT_EQ(ranges.input, std::make_pair(0U, 0U));
	EXPECT_EQ(ranges.output, std::make_pair(0U, 0U));
	// An empty task set: the kernel makes its own work, so the engine gets no tasks from this
	// step.
	auto const set = step->create_task_set(nullptr, nullptr, nullptr, kova_data{.u64 = 1});
	EXPECT_EQ(set.task, nullptr);
	EXPECT_EQ(set.next_input, nullptr);
}

TEST_F(gpu_step_test, nop_counts_while_started_and_nothing_runs_after_stop)
{
	// Records launch parameters so that the block passed at start can be read back below; switched
	// off again at the end of the case.
	kova_test_gpu_record_params(1);
	auto step = make("kova_tessel::nop", attributes({{"kova_tessel.num-blocks", "2"}}));
	thread_stats stats;
	stats.step.egress_bytes = 77;
	step->reset_stats();
	step->gather_stats(stats);
	EXPECT_EQ(stats.step.dequeued_jobs, 0U);
	EXPECT_EQ(stats.step.ingress_bytes, 0U);

	step->start();
	// The launcher got the step's block byte for byte.
	unsigned char recorded[64] = {};
	// The returned size must equal the step's parameter block, which has to fit in the 64-byte
	// buffer.
	ASSERT_EQ(kova_test_gpu_recorded_params("kova_bench_rhun_start_nop_kernel", recorded, sizeof(recorded)),
		  sizeof(utility::nop_kernel_params));
	EXPECT_EQ(std::memcmp(recorded, &as_nop(*step).kernel_params(), sizeof(utility::nop_kernel_params)), 0);
	EXPECT_GT(jobs_after_a_while(*step), 0U) << "no jobs within 10 s";
	// A second kernel on the same counters is refused.
	EXPECT_KOVA_THROW(step->start(), KOVA_ERROR_BAD_STATE, "A kernel of the step is running: stop it first");

	// Warm-up work does not leak into the measurement.
	step->reset_stats();
	step->stop();
	EXPECT_FALSE(as_nop(*step).kernel_running());
	EXPECT_EQ(kova_test_gpu_running_kernels(), 0U);
	step->gather_stats(stats);
	uint64_t const after_stop = stats.step.dequeued_jobs;
	// After 5 ms the counts are unchanged, so no GPU thread kept counting past the stop.
	std::this_thread::sleep_for(std::chrono::milliseconds{5});
	step->gather_stats(stats);
	EXPECT_EQ(stats.step.dequeued_jobs, after_stop);
	// For this step the enqueued count follows the dequeued count exactly.
	EXPECT_EQ(stats.step.enqueued_jobs, after_stop);
	EXPECT_EQ(stats.step.egress_bytes, 77U);
	// Stopping again keeps the flag raised.
	step->stop();
	EXPECT_NE(*as_nop(*step).stop_byte(), 0);

	// A new run after the stop.
	step->reset_stats();
	// A stopped step can be started again and counts anew.
	step->start();
	EXPECT_GT(jobs_after_a_while(*step), 0U) << "no jobs within 10 s";
	// Destroying the step while its kernel runs leaves no kernel running.
	step.reset();
	EXPECT_EQ(kova_test_gpu_running_kernels(), 0U);
	kova_test_gpu_record_params(0);
}

// The record of GPU thread t as the kernel writes it.
utility::gpu_counter_record kernel_record(const utility::nop_kernel_params &params, uint32_t t)
{
	// One record per GPU thread, blocks x threads_per_block of them.
	auto *records = static_cast<utility::gpu_counter_record *>(params.counters);
	// Relaxed atomic loads, because the kernel's threads may still be writing these fields.
	return {std::atomic_ref<uint64_t>{records[t].jobs}.load(std::memory_order_relaxed),
		std::atomic_ref<uint64_t>{records[t].bytes}.load(std::memory_order_relaxed)};
}

// What the kernel's GPU threads counted, summed here from their records.
utility::gpu_counter_record kernel_total(const utility::nop_kernel_params &params)
{
	utility::gpu_counter_record total{0, 0};
	// For 5 blocks of 7 threads, 35 records are summed.
	for (uint32_t t = 0; t != params.blocks * params.threads_per_block; ++t) {
		total.jobs += kernel_record(params, t).jobs;
		total.bytes += kernel_record(params, t).bytes;
	}
	return total;
}

// Waits until every GPU thread has counted, up to 10 s.
bool every_thread_counted(const utility::nop_kernel_params &params)
{
	auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds{10};
	// t moves on only once thread t has counted; otherwise it yields until the limit and then
	// gives up.
	for (uint32_t t = 0; t != params.blocks * params.threads_per_block;) {
		if (kernel_record(params, t).jobs != 0)
			++t;
		else if (std::chrono::steady_clock::now() > limit)
			return false;
		else
			std::this_thread::yield();
	}
	return true;
}

TEST_F(gpu_step_test, nop_reports_exactly_what_every_gpu_thread_counted)
{
	struct row {
		const char *blocks;
		const char *threads_per_block;
	};
	// Totals of 1, 3, 64 and 35 GPU threads.
	for (row const &r : {row{"1", "1"}, row{"3", "1"}, row{"2", "32"}, row{"5", "7"}}) {
		SCOPED_TRACE(std::string{r.blocks} + " x " + r.threads_per_block);
		auto step = make("kova_tessel::nop", attributes({{"kova_tessel.num-blocks", r.blocks},
								 {"kova_tessel.threads-per-block", r.threads_per_block}}));
		auto const &params = as_nop(*step).kernel_params();
		step->reset_stats();
		step->start();
		// Waiting until every record is non-zero makes each thread contribute to the sum.
		ASSERT_TRUE(every_thread_counted(params)) << "a GPU thread counted nothing within 10 s";
		step->stop();
		thread_stats stats;
		step->gather_stats(stats);
		// After the stop the records no longer change, so the gathered count must equal their sum
		// exactly.
		EXPECT_EQ(stats.step.dequeued_jobs, kernel_total(params).jobs);
		EXPECT_EQ(stats.step.enqueued_jobs, kernel_total(params).jobs);
	}
}

TEST_F(gpu_step_test, stop_before_any_start_raises_the_flag_only)
{
	auto step = make("kova_tessel::nop", attributes());
	EXPECT_EQ(*as_nop(*step).stop_byte(), 0);
	step->stop();
	// With no kernel started, stop only sets the flag to 1; a second stop leaves it at 1.
	EXPECT_EQ(*as_nop(*step).stop_byte(), 1);
	step->stop();
	EXPECT_EQ(*as_nop(*step).stop_byte(), 1);
}

TEST(gpu_step_without_gpu, the_gpu_steps_need_a_gpu)
{
	runtime_state state;
	// The device is open but no GPU, so creation is refused.
	state.open_device_and_representor("03:00.0", {});
	auto pe = utility::make_pe();
	step::object::attributes value;
	EXPECT_KOVA_THROW(step::factory::create_step("kova_tessel::nop", value, state, pe.get(), on_task, on_task,
						     kova_data{.u64 = 0}),
			  KOVA_ERROR_INVALID_VALUE, "No GPU is open: the GPU steps need --gpu");
}

// On the program's shared state, whose emulated GPU is open: a GPU that is not found leaves it open.
TEST(gpu_device, only_the_emulated_gpu_opens)
{
	runtime_state &state = the_gpu_state->state();
	kova_gpu *const opened = state.get_gpu_device();
	ASSERT_NE(opened, nullptr);
	// A GPU that is not found keeps the handle already open.
	auto const e = kova::test::thrown_by([&] { state.open_gpu_device("81:00.0"); });
	EXPECT_EQ(e.code(), KOVA_ERROR_NOT_FOUND);
	EXPECT_EQ(state.get_gpu_device(), opened);
	// Opening the emulated GPU's address again succeeds.
	state.open_gpu_device("65:00.0");
	EXPECT_NE(state.get_gpu_device(), nullptr);
}

} // namespace
} // namespace kova::bench::gpu_test

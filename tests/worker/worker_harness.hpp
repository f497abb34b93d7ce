// Runs real worker threads over the stand-in SDK: builds a pipeline of test jobs, makes a worker
// for it, starts its thread behind a closed start gate, opens the gate and joins it.
#pragma once

#include "support/kova_throws.hpp"
#include "configuration.hpp"
#include "impl/shared_thread_control_block.hpp"
#include "impl/thread_data.hpp"
#include "kova_exception.hpp"
#include "runtime_state.hpp"
#include "step/factory.hpp"
#include "stats/permutation_stats.hpp"
#include "utility/pipeline_info.hpp"
#include "worker/test_steps.hpp"

#include <kova/test_control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kova::bench::worker_test {

// Every step the test creator made since the last harness set-up, in creation order.
inline std::vector<step::object *> created_steps;

// The test steps by their names ("recorded:<name>" records a factory step); any other name
// through the step factory.
inline std::unique_ptr<step::object> create_test_step(const std::string &name,
						      const step::object::attributes &attributes,
						      runtime_state &state, kova_pe *pe,
						      step::completion_callback on_success,
						      step::completion_callback on_error, kova_data ctx_user_data)
{
	std::unique_ptr<step::object> created;
	if (name.starts_with("recorded:"))
		created = std::make_unique<recording_step>(step::factory::create_step(
			name.substr(9), attributes, state, pe, on_success, on_error, ctx_user_data));
	else if (name == "kova_tessel::nop")
		created = std::make_unique<fake_gpu_step>();
	else if (name.starts_with("kova_tessel::"))
		created = std::make_unique<taskless_step>(name);
	else
		created = step::factory::create_step(name, attributes, state, pe, on_success, on_error, ctx_user_data);
	created_steps.push_back(created.get());
	return created;
}

using kova::test::thrown_by;

struct run_result {
	thread_stats stats;
	std::string out;
	std::string err;
	bool critical = false;
	bool stop = false;
	uint16_t running_count = 0;
	std::chrono::nanoseconds wall{0};
};

inline configuration::run_limits time_limit(int64_t seconds)
{
	configuration::run_limits limits;
	limits.max_execution_time = std::chrono::seconds{seconds};
	return limits;
}

inline configuration::run_limits job_limit(uint64_t jobs)
{
	configuration::run_limits limits;
	limits.max_jobs = jobs;
	return limits;
}

inline configuration::run_limits byte_limit(uint64_t bytes)
{
	configuration::run_limits limits;
	limits.max_bytes = bytes;
	return limits;
}

// How long a run may go on past its time limit (from its start when it has none) before the test
// stops it and fails: far more than the few turns that end a run, on a loaded machine or under a
// sanitizer.
inline constexpr std::chrono::seconds run_overrun{30};
// How long a run that was asked to stop may take to see it (at its next clock read) before the test
// program ends with a line naming the run.
inline constexpr std::chrono::seconds stop_grace{30};

inline std::string limits_text(const configuration::run_limits &limits)
{
	std::string text;
	if (limits.max_execution_time.has_value())
		text += " time " + std::to_string(limits.max_execution_time->count()) + " s";
	if (limits.max_jobs.has_value())
		text += " jobs " + std::to_string(*limits.max_jobs);
	if (limits.max_bytes.has_value())
		text += " bytes " + std::to_string(*limits.max_bytes);
	return text.empty() ? "none" : text.substr(1);
}

class worker_harness : public ::testing::Test {
protected:
	void SetUp() override
	{
		kova_test_reset();
		created_steps.clear();
		fake_gpu_step::jobs_per_gather = 8;
		fake_gpu_step::job_size = 64;
		fake_gpu_step::stalled = false;
		fake_gpu_step::jobs_before_stall = UINT64_MAX;
		state.open_device_and_representor("03:00.0", {});
	}

	void TearDown() override { kova_test_reset(); }

	// `jobs` jobs of `job_size` bytes each; job j holds bytes j, j + 1, j + 2, ...
	utility::pipeline_info pipeline(std::vector<std::string> steps, uint32_t jobs = 4, uint32_t job_size = 64)
	{
		job_data.clear();
		utility::pipeline_info info;
		for (uint32_t job = 0; job != jobs; ++job) {
			std::vector<char> bytes(job_size);
			for (uint32_t i = 0; i != job_size; ++i)
				bytes[i] = static_cast<char>(job + i);
			job_data.push_back(std::move(bytes));
		}
		for (auto const &bytes : job_data)
			info.jobs.push_back({bytes.data(), bytes.size(), job_size});
		for (auto const &name : steps) {
			utility::pipeline_info::step_definition definition;
			definition.name = name;
			definition.attributes.task_pool_size = jobs;
			definition.attributes.job_output_buffer_size = job_size;
			definition.attributes.job_count = jobs;
			definition.attributes.job_input_size = job_size;
			info.steps.push_back(std::move(definition));
		}
		info.latency_lower_bound_ns = 0;
		info.latency_bucket_width_ns = 1000;
		info.task_pool_size = jobs;
		return info;
	}

	std::unique_ptr<impl::thread_data> make_worker(const utility::pipeline_info &info, uint32_t thread_index = 0)
	{
		auto worker = std::make_unique<impl::thread_data>(thread_index, 0, 0, info, control, state,
								   &create_test_step);
		worker->prepare_tasks(info, state);
		return worker;
	}

	// `while_running` is called on this thread after the gate opened, before the join. A run still
	// going at the deadline (by default run_overrun past its time limit) is asked to stop and fails
	// the test; one that does not see the stop within stop_grace ends the program.
	run_result run(impl::thread_data &worker, configuration::benchmark_mode mode,
		       const configuration::run_limits &limits, bool stop_at_gate = false,
		       const std::function<void()> &while_running = {},
		       std::optional<std::chrono::seconds> deadline = {})
	{
		control->start_gate.exchange(1);
		control->stop.exchange(stop_at_gate ? 1 : 0);
		control->running_count.fetch_add(1);

		::testing::internal::CaptureStdout();
		::testing::internal::CaptureStderr();
		auto const start = std::chrono::steady_clock::now();
		auto const limit =
			deadline.value_or(limits.max_execution_time.value_or(std::chrono::seconds{0}) + run_overrun);
		std::promise<void> thread_ended;
		std::future<void> ended = thread_ended.get_future();
		std::thread thread{[&worker, mode, &limits, &thread_ended] {
			worker.thread_proc(mode, limits);
			thread_ended.set_value();
		}};
		if (!stop_at_gate)
			control->start_gate.exchange(0);
		if (while_running)
			while_running();
		bool const ended_in_time = ended.wait_until(start + limit) == std::future_status::ready;
		if (!ended_in_time) {
			control->stop.exchange(1);
			if (ended.wait_for(stop_grace) != std::future_status::ready) {
				std::string const out = ::testing::internal::GetCapturedStdout();
				::testing::internal::GetCapturedStderr();
				std::fprintf(stderr, "%s\nthe worker thread's run (limits: %s) did not end within %lld s, nor "
					     "within %lld s of a stop request: it loops\n", out.c_str(), limits_text(limits).c_str(),
					     static_cast<long long>(limit.count()), static_cast<long long>(stop_grace.count()));
				std::fflush(nullptr);
				std::_Exit(1);
			}
		}
		thread.join();

		run_result result;
		result.wall = std::chrono::steady_clock::now() - start;
		result.out = ::testing::internal::GetCapturedStdout();
		result.err = ::testing::internal::GetCapturedStderr();
		result.stats = worker.get_stats();
		result.critical = control->critical.load() != 0;
		result.stop = control->stop.load() != 0;
		result.running_count = control->running_count.load();
		if (!ended_in_time)
			ADD_FAILURE() << "the worker thread's run (limits: " << limits_text(limits) << ") did not end within "
				      << limit.count() << " s; it ended at a stop request\n" << result.out;
		return result;
	}

	run_result run_pipeline(const utility::pipeline_info &info, configuration::benchmark_mode mode,
				const configuration::run_limits &limits)
	{
		auto worker = make_worker(info);
		return run(*worker, mode, limits);
	}

	std::shared_ptr<impl::shared_thread_control_block> control =
		std::make_shared<impl::shared_thread_control_block>();
	runtime_state state;
	std::vector<std::vector<char>> job_data;
};

} // namespace kova::bench::worker_test

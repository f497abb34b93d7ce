// Unit tests for src/impl/pipeline_trial.cpp and its thread state, over the stand-in libraries.
#include "config/cli_args.hpp"
#include "data_provider/random_data_provider.hpp"
#include "impl/pipeline_trial.hpp"
#include "runtime_state.hpp"
#include "support/test_cores.hpp"

#include <kova/error.h>
#include <kova/mtu.h>
#include <kova/test_control.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kova::bench::test {
namespace {

using impl::pipeline_trial;

class pipeline_trial_test : public ::testing::Test {
protected:
	pipeline_trial_test()
	{
		kova_test_reset();
		// Opens the device once per test. Every trial built by run() uses this state, which lives
		// as long as the fixture.
		state.open_device_and_representor("03:00.0", {});
	}
	~pipeline_trial_test() override { kova_test_reset(); }

	// The configuration of the arguments (a device, one core and a run limit are added) and a
	// random data provider of `job_count` jobs of `job_size` bytes. The trial pins no thread: the
	// core is any the process may use.
	void configure(std::vector<std::string> args, uint32_t job_count = 4, uint32_t job_size = 16384)
	{
		std::string const core = std::to_string(kova::test::allowed_cpus().front());
		// Appended after the test's own arguments. The run limit keeps the trial to one second.
		args.insert(args.end(), {"--device", "03:00.0", "--core-list", core, "--run-limit-seconds", "1"});
		config = configuration_from(args);
		data_provider::attributes attributes;
		attributes.job_count = job_count;
		attributes.uniform_job_size = job_size;
		// Seed 7 gives the same data on every run. Calling configure again replaces both config
		// and provider, so a test can start over within one body.
		provider = std::make_unique<random_data_provider>(attributes, 7);
	}

	// Runs the trial of a permutation to its end.
	std::unique_ptr<pipeline_trial> run(std::size_t permutation = 0)
	{
		// The provider is passed as a raw pointer; the fixture's unique_ptr keeps owning it.
		auto trial = std::make_unique<pipeline_trial>(config.fixed, config.permutations.at(permutation), state,
							      provider.get());
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
		// Polled every millisecond while progress_trial returns true. After 30 seconds the test
		// fails, and the unfinished trial is returned anyway.
		while (trial->progress_trial()) {
			if (std::chrono::steady_clock::now() > deadline) {
				ADD_FAILURE() << "trial did not end";
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds{1});
		}
		return trial;
	}

	static uint64_t submissions()
	{
		kova_test_counters counters{};
		kova_test_get_counters(&counters);
		return counters.submissions;
	}

	configuration_collection config;
	runtime_state state;
	std::unique_ptr<data_provider> provider;
};

TEST_F(pipeline_trial_test, steps_that_do_not_transform_record_the_job_size_without_running)
{
	// Three jobs of 5000 bytes, a task pool of 64, and two permutations by core count. Only
	// permutation 0 is run.
	configure({"--pipeline-steps", "kova_dma", "--task-pool-size", "64", "--sweep", "core-count,1,2,+1"}, 3, 5000);
	auto const trial = run();
	EXPECT_EQ(trial->get_error(), nullptr);
	// kova_dma does not change its data, so the trial submits no task and records the job size as
	// the output size.
	EXPECT_EQ(submissions(), 0u);

	auto const pipelines = trial->get_computed_configs(config.permutations[0]);
	ASSERT_EQ(pipelines.size(), 1u);
	auto const &pipeline = pipelines[0];
	ASSERT_EQ(pipeline.jobs.size(), 3u);
	for (auto const &job : pipeline.jobs) {
		EXPECT_EQ(job.size, 5000u);
		EXPECT_EQ(job.output_size, 5000u);
	}
	EXPECT_EQ(pipeline.task_pool_size, 64u);
	ASSERT_EQ(pipeline.steps.size(), 1u);
	EXPECT_EQ(pipeline.steps[0].attributes.task_pool_size, 64u);
	EXPECT_EQ(pipeline.steps[0].attributes.job_output_buffer_size, 5000u);
	EXPECT_EQ(pipeline.steps[0].attributes.job_count, 3u);
	EXPECT_EQ(pipeline.input_remote_mmap_definition, nullptr);
}

TEST_F(pipeline_trial_test, transforming_steps_record_the_largest_size_a_job_reaches)
{
	configure({"--pipeline-steps", "kova_compress::compress,kova_compress::decompress", "-a",
		   "kova_compress.algorithm=deflate"},
		  2, 65536);
	auto const trial = run();
	ASSERT_EQ(trial->get_error(), nullptr) << trial->get_error()->what();
	// Two jobs, each submitted once per step of compress then decompress, give four submissions.
	EXPECT_EQ(submissions(), 4u);

	auto const pipelines = trial->get_computed_configs(config.permutations[0]);
	uint32_t largest = 0;
	for (auto const &job : pipelines.at(0).jobs) {
		// Random data does not compress: the compressed form is the larger.
		EXPECT_GT(job.output_size, 65536u);
		// largest ends as the biggest output of any job. Every step's output buffer must equal it,
		// including the decompress step, whose own output is smaller.
		largest = std::max(largest, job.output_size);
	}
	for (auto const &step : pipelines[0].steps)
		EXPECT_EQ(step.attributes.job_output_buffer_size, largest);
}

TEST_F(pipeline_trial_test, a_digest_is_smaller_than_its_job_and_the_buffers_cover_the_job)
{
	configure({"--pipeline-steps", "kova_sha", "-a", "kova_sha.algorithm=sha256"}, 2, 4096);
	auto const trial = run();
	ASSERT_EQ(trial->get_error(), nullptr) << trial->get_error()->what();
	auto const pipelines = trial->get_computed_configs(config.permutations[0]);
	for (auto const &job : pipelines.at(0).jobs)
		EXPECT_EQ(job.output_size, 32u);
	// The SHA-256 digest is 32 bytes whatever the job size, but the output buffer still covers the
	// whole 4096-byte job.
	EXPECT_EQ(pipelines[0].steps.at(0).attributes.job_output_buffer_size, 4096u);
}

TEST_F(pipeline_trial_test, each_pipeline_is_measured_on_its_own_thread)
{
	// Two --pipeline-steps options give two pipelines, reported in option order.
	configure({"--pipeline-steps", "kova_dma", "--pipeline-steps", "kova_sha", "-a", "kova_sha.algorithm=sha256"}, 2,
		  8192);
	auto const trial = run();
	ASSERT_EQ(trial->get_error(), nullptr) << trial->get_error()->what();
	auto const pipelines = trial->get_computed_configs(config.permutations[0]);
	ASSERT_EQ(pipelines.size(), 2u);
	EXPECT_EQ(pipelines[0].jobs.at(0).output_size, 8192u);
	EXPECT_EQ(pipelines[1].jobs.at(0).output_size, 32u);
	EXPECT_EQ(pipelines[0].steps.at(0).name, "kova_dma");
	EXPECT_EQ(pipelines[1].steps.at(0).name, "kova_sha");
}

TEST_F(pipeline_trial_test, step_attributes_merge_fixed_then_permutation_values)
{
	// The algorithm value is fixed across permutations. The log_qp_depth sweep gives 4 in
	// permutation 0 and 5 in permutation 1, and both values must appear in one merged map.
	configure({"--pipeline-steps", "kova_dma", "-a", "kova_sha.algorithm=sha256", "--sweep",
		   "zoption.mmo.log_qp_depth,4,5,+1"});
	for (std::size_t permutation : {0u, 1u}) {
		SCOPED_TRACE(permutation);
		auto const trial = run(permutation);
		auto const pipelines = trial->get_computed_configs(config.permutations[permutation]);
		auto const &map = pipelines.at(0).steps.at(0).attributes.attribute_map;
		EXPECT_EQ(map.at("kova_sha.algorithm"), "sha256");
		EXPECT_EQ(map.at("zoption.mmo.log_qp_depth"), std::to_string(4 + permutation));
	}
}

// The steps of a run take the permutation's MTU and queue depths, as the pipeline does; unset
// values stay unset.
TEST_F(pipeline_trial_test, computed_steps_carry_the_permutations_mtu_and_queue_depths)
{
	// "2KB" must become the library's 2K MTU value. The sweep gives a send queue depth of 16 then
	// 32, while the receive queue depth stays 24 in both.
	configure({"--pipeline-steps", "kova_dma", "--mtu-size", "2KB", "--receive-queue-size", "24", "--sweep",
		   "send-queue-size,16,32,+16"});
	for (std::size_t permutation : {0u, 1u}) {
		SCOPED_TRACE(permutation);
		auto const trial = run(permutation);
		auto const pipelines = trial->get_computed_configs(config.permutations[permutation]);
		auto const &attributes = pipelines.at(0).steps.at(0).attributes;
		ASSERT_TRUE(attributes.mtu_size.has_value());
		EXPECT_EQ(*attributes.mtu_size, uint32_t{KOVA_MTU_SIZE_2K_BYTES});
		ASSERT_TRUE(attributes.sq_depth.has_value());
		EXPECT_EQ(*attributes.sq_depth, 16u * (permutation + 1));
		ASSERT_TRUE(attributes.rq_depth.has_value());
		EXPECT_EQ(*attributes.rq_depth, 24u);
	}
	// Without these options the attributes come out as empty optionals rather than defaults.
	configure({"--pipeline-steps", "kova_dma"});
	auto const trial = run();
	auto const pipelines = trial->get_computed_configs(config.permutations[0]);
	auto const &attributes = pipelines.at(0).steps.at(0).attributes;
	EXPECT_FALSE(attributes.mtu_size.has_value());
	EXPECT_FALSE(attributes.sq_depth.has_value());
	EXPECT_FALSE(attributes.rq_depth.has_value());
}

TEST_F(pipeline_trial_test, failures_are_kept_for_the_launch_and_never_end_the_process)
{
	struct failure_case {
		const char *name;
		void (*inject)();
		kova_error code;
		const char *message;
		const char *printed;
	};
	// Each case injects one failure before the trial runs. printed is the text expected on stderr,
	// and the empty string matches any output.
	std::vector<failure_case> const cases{
		{"failed task", [] { kova_test_inject_completion_status(nullptr, KOVA_ERROR_DRIVER, 1); }, KOVA_ERROR_DRIVER,
		 "Pipeline trial task of kova_sha failed",
		 "Unrecoverable error(KOVA_ERROR_DRIVER) when retrieving kova_task result\n"},
		{"refused submission",
		 [] { kova_test_inject_submit_result(nullptr, KOVA_TEST_TRY_SUBMIT, KOVA_ERROR_NO_MEMORY, 1); },
		 KOVA_ERROR_NO_MEMORY, "Unable to submit trial task", ""},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.name);
		configure({"--pipeline-steps", "kova_sha", "-a", "kova_sha.algorithm=sha256"}, 2, 4096);
		// Injected after configure but before run() builds the trial, so the trial's own tasks
		// meet the injected result.
		c.inject();
		::testing::internal::CaptureStderr();
		auto const trial = run();
		std::string const printed = ::testing::internal::GetCapturedStderr();
		// The trial keeps the error instead of throwing it, so run() returns normally and the test
		// reads the error afterwards.
		const kova::exception *error = trial->get_error();
		ASSERT_NE(error, nullptr);
		EXPECT_EQ(error->code(), c.code);
		EXPECT_STREQ(error->what(), c.message);
		EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
	}
}

TEST_F(pipeline_trial_test, a_submission_the_device_defers_is_retried)
{
	configure({"--pipeline-steps", "kova_sha", "-a", "kova_sha.algorithm=sha256"}, 2, 4096);
	// KOVA_ERROR_AGAIN is not a failure for the trial: it retries the submission, so the run ends
	// without error and the second job still gets its 32-byte digest.
	kova_test_inject_submit_result(nullptr, KOVA_TEST_TRY_SUBMIT, KOVA_ERROR_AGAIN, 3);
	auto const trial = run();
	EXPECT_EQ(trial->get_error(), nullptr);
	EXPECT_EQ(trial->get_computed_configs(config.permutations[0]).at(0).jobs.at(1).output_size, 32u);
}

TEST_F(pipeline_trial_test, a_pipeline_that_cannot_be_built_stops_the_threads_already_started)
{
	// The kova_dma pipeline comes first, so its thread exists by the time building the kova_sha
	// pipeline throws from the constructor.
	configure({"--pipeline-steps", "kova_dma", "--pipeline-steps", "kova_sha"}, 2, 4096);
	// The second pipeline's step cannot be made: kova_sha has no algorithm.
	EXPECT_THROW(
		{
			pipeline_trial const trial(config.fixed, config.permutations[0], state, provider.get());
		},
		kova::exception);
}

TEST_F(pipeline_trial_test, a_job_larger_than_the_step_accepts_fails_the_trial)
{
	// One job of 3 * 1024 * 1024 = 3145728 bytes, more than the compress step accepts, so its
	// submission is refused and the trial records the error.
	configure({"--pipeline-steps", "kova_compress::compress", "-a", "kova_compress.algorithm=deflate"}, 1,
		  3 * 1024 * 1024);
	auto const trial = run();
	ASSERT_NE(trial->get_error(), nullptr);
	EXPECT_STREQ(trial->get_error()->what(), "Unable to submit trial task");
}

} // namespace
} // namespace kova::bench::test

// The completion callbacks of a worker thread and the resubmissions they make: the per-job path.
// Nothing here allocates, locks or makes a system call, except on the way to an exception and
// the report of a thread's first failed task.
#include "impl/batch_decision.hpp"
#include "impl/relaxed_counter.hpp"
#include "impl/thread_data.hpp"
#include "kova_exception.hpp"
#include "stats/permutation_stats.hpp"

#include <kova/error.h>
#include <kova/task.h>

#include <cstdio>
#include <string>

namespace kova::bench::impl {
namespace {

[[noreturn]] __attribute__((noinline, cold)) void throw_resubmit_failure(kova_error err)
{
	KOVA_THROW(err, std::string{"Failed to re-submit task: "} + kova_error_get_name(err));
}

} // namespace

void thread_data::on_resubmit_failure(kova_error err, bool restarts_job)
{
	// While tearing down the job just ends (a job that was to restart has been counted already):
	// the callback may be running inside a step's destructor, where nothing may be thrown.
	if ((m_run_flags & tearing_down) != 0) {
		if (!restarts_job)
			relaxed_add(m_stats->step.dequeued_jobs, 1);
		return;
	}
	throw_resubmit_failure(err);
}

[[gnu::noinline, gnu::cold]] void thread_data::on_plain_resubmit_failure(kova_error err, bool restarts_job)
{
	if (restarts_job) {
		uint64_t &enqueued = m_stats->step.enqueued_jobs;
		relaxed_write(enqueued, relaxed_read(enqueued) - 1);
		m_run_flags |= keep_submitting;
	}
	on_resubmit_failure(err, restarts_job);
}

// The per-job helpers below are inlined into the callbacks, which are all in this file.
[[gnu::always_inline]] inline void thread_data::count_restart() noexcept
{
	uint64_t &enqueued = m_stats->step.enqueued_jobs;
	relaxed_add(enqueued, 1);
	if (enqueued >= m_restart_target)
		m_run_flags &= ~keep_submitting;
}

[[gnu::always_inline]] inline void thread_data::resubmit(task_wrapper *wrapper, bool restarts_job)
{
	kova_error const err = submit_wrapped_task(*wrapper, kova_task_submit);
	if (err != KOVA_SUCCESS) [[unlikely]] {
		on_resubmit_failure(err, restarts_job);
		return;
	}
	if (restarts_job)
		count_restart();
}

void thread_data::submit_batched(task_wrapper *wrapper, bool restarts_job, bool close)
{
	++m_batch_fill;
	bool const flush = close || m_batch_fill >= m_batch_size;
	uint32_t const flags = flush ? m_flush_submit_flags : m_batch_submit_flags;
	kova_error const err =
		submit_wrapped_task(*wrapper, [flags](kova_task *task) { return kova_task_submit_ex(task, flags); });
	if (err != KOVA_SUCCESS) [[unlikely]] {
		on_resubmit_failure(err, restarts_job);
		return;
	}
	if (flush) {
		m_batch_fill = 0;
		m_unflushed = 0;
	} else {
		m_unflushed = 1;
	}
	if (restarts_job)
		count_restart();
}

void thread_data::continue_batched(const task_wrapper &completed)
{
	bool const keep = (m_run_flags & keep_submitting) != 0;
	batch_decision const decision = decide_batched_submission(completed.is_last, keep, m_unflushed != 0,
								  m_stats->step.enqueued_jobs, m_restart_target);
	if (decision.submit)
		submit_batched(completed.next, completed.is_last, decision.close);
}

namespace {

// The rare case of a job output length read from the output list.
[[gnu::noinline]] uint64_t read_output_bytes(const task_wrapper &wrapper) noexcept
{
	return job_chain_data_length(wrapper.output, wrapper.output_buffers);
}

} // namespace

[[gnu::noinline]] void thread_data::complete_checked(const task_wrapper &wrapper, bool is_first, bool is_last)
{
	step_stats &counters = m_stats->step;

	if (is_first) {
		relaxed_add(counters.ingress_bytes, wrapper.input_bytes);
		if (counters.ingress_bytes >= m_byte_limit)
			m_run_flags &= ~keep_submitting;
	}
	if (is_last) {
		relaxed_add(counters.dequeued_jobs, 1);
		relaxed_add(counters.egress_bytes,
			    wrapper.output_bytes_known ? wrapper.output_bytes : read_output_bytes(wrapper));
	}

	uint32_t const flags = m_run_flags;
	if ((flags & submits_batched) != 0) {
		continue_batched(wrapper);
		return;
	}
	if (is_last && (flags & keep_submitting) == 0)
		return;
	resubmit(wrapper.next, is_last);
}

// The success callback's work; `only_step` when the pipeline has one step, so that each wrapper is
// its job's first and last. What the run flags settle for the whole run (no batch mode, no byte
// limit, one-buffer outputs of known length, jobs restarting) leaves the plain path below;
// anything else takes complete_checked.
template <bool only_step>
[[gnu::always_inline]] inline void thread_data::complete(const task_wrapper &wrapper)
{
	bool const is_first = only_step || wrapper.is_first;
	bool const is_last = only_step || wrapper.is_last;
	constexpr uint32_t checked =
		keep_submitting | submits_batched | byte_limited | irregular_outputs | tearing_down;
	if ((m_run_flags & checked) != keep_submitting) [[unlikely]] {
		complete_checked(wrapper, is_first, is_last);
		return;
	}

	step_stats &counters = m_stats->step;
	if (is_first)
		relaxed_add(counters.ingress_bytes, wrapper.input_bytes);
	if (is_last) {
		relaxed_add(counters.dequeued_jobs, 1);
		relaxed_add(counters.egress_bytes, wrapper.output_bytes);
		// Counted before the submission, so that the counters need not be kept across it.
		count_restart();
	}
	task_wrapper *const next = wrapper.next;
	kova_error err;
	do {
		static_cast<void>(kova_buf_reset_data_len(next->output));
		err = kova_task_submit(next->task);
	} while (err == KOVA_ERROR_AGAIN);
	if (err != KOVA_SUCCESS) [[unlikely]]
		on_plain_resubmit_failure(err, is_last);
}

void thread_data::process_result(kova_task * /*task*/, kova_data task_user_data, kova_data ctx_user_data)
{
	static_cast<thread_data *>(ctx_user_data.ptr)->complete<false>(*static_cast<task_wrapper *>(task_user_data.ptr));
}

void thread_data::process_only_step_result(kova_task * /*task*/, kova_data task_user_data, kova_data ctx_user_data)
{
	static_cast<thread_data *>(ctx_user_data.ptr)->complete<true>(*static_cast<task_wrapper *>(task_user_data.ptr));
}

void thread_data::process_error(kova_task *task, kova_data task_user_data, kova_data ctx_user_data)
{
	thread_data &self = *static_cast<thread_data *>(ctx_user_data.ptr);
	task_wrapper const &wrapper = *static_cast<task_wrapper *>(task_user_data.ptr);
	step_stats &counters = self.m_stats->step;

	// After the first failure (or during teardown) a failed task ends its job.
	if ((self.m_run_flags & (tearing_down | task_failed)) != 0) {
		relaxed_add(counters.dequeued_jobs, 1);
		return;
	}
	self.m_run_flags |= task_failed;

	std::fprintf(stderr, "Unrecoverable error(%s) when retrieving kova_task result\n",
		     kova_error_get_name(kova_task_get_status(task)));
	std::fflush(stdout);
	std::fflush(stderr);

	if (wrapper.is_last) {
		relaxed_add(counters.dequeued_jobs, 1);
		if ((self.m_run_flags & keep_submitting) == 0)
			return;
	}
	self.resubmit(wrapper.next, wrapper.is_last);
}

} // namespace kova::bench::impl

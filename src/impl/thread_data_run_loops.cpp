// The warm-up and the measured run loops of a worker thread whose pipeline runs SDK tasks.
//
// The loops submit each job's first task, drive the progress engine and decide when the run is
// over; the completion callbacks move the jobs on and restart them while `keep_submitting` is set
// (and stop restarting at the run's job target or byte limit). The clock is read once per
// turns_per_clock_read turns; a loop whose engine makes no progress for the stall limit reports
// itself stuck.
#include "impl/event_handle.hpp"
#include "impl/relaxed_counter.hpp"
#include "impl/thread_data.hpp"
#include "impl/thread_data_cold.hpp"
#include "kova_exception.hpp"
#include "stats/permutation_stats.hpp"
#include "utility/kova_utils.hpp"

#include <kova/error.h>
#include <kova/pe.h>
#include <kova/task.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

namespace kova::bench::impl {
namespace {

// Kept out of line and marked cold so that the loops carry only a call; the message is the
// caller's text with the job index appended, e.g. "Unable to submit initial task[3]".
[[noreturn]] __attribute__((noinline, cold)) void throw_submit_failure(kova_error err, const char *what, uint64_t job)
{
	KOVA_THROW(err, std::string{what} + "[" + std::to_string(job) + "]");
}

// Plain submission of a job's first task; KOVA_ERROR_AGAIN tries again at once.
void submit_plain(task_wrapper *wrapper, const char *failure, uint64_t job)
{
	kova_error const err = submit_wrapped_task(*wrapper, kova_task_submit);
	// Any error left after the wrapper's submission ends the run through an exception that names
	// the job.
	if (err != KOVA_SUCCESS) [[unlikely]]
		throw_submit_failure(err, failure, job);
}

} // namespace

// Shared by every SDK-task loop. The caller counts `turns` down by one per call and reads the
// clock when it hits 0, so setting it to 1 here forces a clock read on this turn. Each progress
// call is counted in pe_progress_calls and each productive one in pe_progress_hits.
[[gnu::always_inline]] inline bool thread_data::drive_engine(bool drain, uint32_t &turns)
{
	// After a wait that timed out the clock is read on this turn: a stalled engine in blocking
	// mode is then noticed after the stall limit, not a thousand waits later.
	if (m_event_handle != nullptr && !m_event_handle->arm_and_wait(m_event_wait_ms))
		turns = 1;
	// True when at least one progress call this turn did work; the caller ORs it into its
	// stall-watch input.
	bool progressed = false;
	// A drain that never finds the engine idle (jobs restarted from the callbacks) still ends
	// after this many calls, and the clock is read on this turn: stop requests are seen.
	uint32_t calls_left = turns_per_clock_read;
	// Without `drain` the body runs once, so the turn makes exactly one progress call.
	do {
		bool const made_progress = kova_pe_progress(m_pe) != 0;
		relaxed_add(m_stats->pe_progress_calls, 1);
		// An idle engine ends the turn: that call counts in pe_progress_calls but not in
		// pe_progress_hits.
		if (!made_progress)
			break;
		relaxed_add(m_stats->pe_progress_hits, 1);
		progressed = true;
		if (--calls_left == 0) {
			turns = 1;
			break;
		}
	} while (drain);
	// set_run_limits zeroes m_clock_read_bytes, so the first turn of a run always reads the clock
	// and sets the next threshold to the current ingress count plus bytes_per_clock_read.
	uint64_t const ingress = m_stats->step.ingress_bytes;
	if (ingress >= m_clock_read_bytes) [[unlikely]] {
		m_clock_read_bytes = ingress + bytes_per_clock_read;
		turns = 1;
	}
	return progressed;
}

// A relaxed load of the control block's stop word; any nonzero value counts as a request.
bool thread_data::stop_requested_now() const noexcept
{
	return m_cold->control_block->stop.load(std::memory_order_relaxed) != 0;
}

// Stop is checked before the stall, so a requested stop ends the run as run_stopped, not as a
// stall error, even when the engine has also stopped progressing.
void thread_data::watch_for_stall(bool progressed, int64_t now, stall_watch &stall)
{
	if (stop_requested_now()) [[unlikely]]
		throw run_stopped{};
	if (stall.stalled(progressed, now))
		throw_stalled();
}

// device_stalled also tells drain_after_failure not to wait for jobs in flight.
void thread_data::mark_stalled()
{
	m_run_flags |= device_stalled;
	utility::mark_engine_stalled(m_pe);
}

void thread_data::throw_stalled()
{
	mark_stalled();
	// The enqueue and dequeue counts in the message show how many jobs were still outstanding when
	// the engine stopped progressing.
	KOVA_THROW(KOVA_ERROR_TIME_OUT, "WT [" + std::to_string(m_cold->thread_index) + "] Stuck after " + stall_limit_text() + ". Enqueue count: " +
						std::to_string(m_stats->step.enqueued_jobs) +
						", dequeue count: " + std::to_string(m_stats->step.dequeued_jobs));
}

void thread_data::throw_stalled_in_warmup(uint32_t warm_up_jobs)
{
	step_stats const &counters = m_stats->step;
	// Enqueued minus dequeued is the number of jobs in flight; warm_up_jobs minus dequeued is what
	// the warm-up still lacks. E.g. 100 warm-up jobs, 64 enqueued and 60 dequeued give 4 and 40.
	KOVA_THROW(KOVA_ERROR_TIME_OUT,
		   "WT [" + std::to_string(m_cold->thread_index) + "] Stuck in warmup after " + stall_limit_text() + ". " +
			   std::to_string(counters.enqueued_jobs - counters.dequeued_jobs) + " enqueue actions and " +
			   std::to_string(uint64_t{warm_up_jobs} - counters.dequeued_jobs) +
			   " dequeue actions remain unprocessed. ");
}

// byte_limited tracks the limit, so that complete sends every completion through complete_checked
// whenever a byte limit is set.
void thread_data::set_run_limits(uint64_t restart_target, uint64_t byte_limit) noexcept
{
	m_restart_target = restart_target;
	m_byte_limit = byte_limit;
	m_clock_read_bytes = 0;
	if (byte_limit != no_byte_limit)
		m_run_flags |= byte_limited;
	else
		m_run_flags &= ~byte_limited;
}

// In a batch mode a flush comes at every m_batch_size submissions and on the last job, so no
// initial job is left unflushed. E.g. batch size 4 and 10 jobs flush after jobs 3, 7 and 9. A job
// is counted as enqueued only after its submission succeeds.
void thread_data::submit_initial_jobs(uint32_t count, bool batched)
{
	m_batch_fill = 0;
	m_unflushed = 0;
	uint64_t &enqueued = m_stats->step.enqueued_jobs;
	for (uint32_t job = 0; job != count; ++job) {
		task_wrapper *wrapper = m_first_wrappers[job];
		if (!batched) {
			submit_plain(wrapper, "Unable to submit initial task", job);
			relaxed_add(enqueued, 1);
			continue;
		}
		++m_batch_fill;
		bool const flush = m_batch_fill >= m_batch_size || job + 1 == count;
		uint32_t const flags = flush ? m_flush_submit_flags : m_batch_submit_flags;
		kova_error const err = submit_wrapped_task(
			*wrapper, [flags](kova_task *task) { return kova_task_submit_ex(task, flags); });
		if (err != KOVA_SUCCESS)
			throw_submit_failure(err, "Unable to submit initial task", job);
		if (flush)
			m_batch_fill = 0;
		relaxed_add(enqueued, 1);
	}
}

// With fewer jobs than warm-up jobs, the callbacks restart jobs until the restart target is
// reached. E.g. 100 warm-up jobs and 8 jobs: 8 are submitted and restarted until 100 have been
// enqueued.
void thread_data::do_warmup()
{
	uint32_t const warm_up_jobs = m_cold->warm_up_job_count;
	uint32_t const unique_jobs = std::min(warm_up_jobs, m_job_count);
	// The warm-up resubmits plainly whatever the batch mode.
	uint32_t const batched = m_run_flags & submits_batched;
	m_run_flags &= ~submits_batched;
	std::printf("Worker thread[%u] Executing %u warm-up tasks using %u unique tasks\n", m_cold->thread_index, warm_up_jobs,
		    unique_jobs);

	set_run_limits(warm_up_jobs, no_byte_limit);
	if (m_job_count < warm_up_jobs)
		m_run_flags |= keep_submitting;
	else
		m_run_flags &= ~keep_submitting;

	step_stats &counters = m_stats->step;
	for (uint32_t job = 0; job != unique_jobs; ++job) {
		task_wrapper *wrapper = m_first_wrappers[job];
		// A try-submit: an out-of-memory result is tolerated, as the comment below explains; any
		// other error throws.
		kova_error const err = submit_wrapped_task(*wrapper, kova_task_try_submit);
		if (err == KOVA_SUCCESS)
			relaxed_add(counters.enqueued_jobs, 1);
		else if (err != KOVA_ERROR_NO_MEMORY)
			throw_submit_failure(err, "Unable to submit warmup task", job);
		// KOVA_ERROR_NO_MEMORY: the job is left out of the warm-up and not waited for.
	}
	// With nothing enqueued, a set keep_submitting would keep the exit test below false until the
	// stall error; clearing it ends the warm-up at once.
	if (counters.enqueued_jobs == 0)
		m_run_flags &= ~keep_submitting;

	stall_watch stall{now_ns(), m_stall_limit_ns};
	uint32_t turns = turns_per_clock_read;
	bool progressed = false;
	for (;;) {
		// One progress call per turn; task_failed is set by process_error on the thread's first
		// failed task.
		progressed |= kova_pe_progress(m_pe) != 0;
		if ((m_run_flags & task_failed) != 0)
			KOVA_THROW(KOVA_ERROR_IO_FAILED, "Failures detected in warmup tasks");
		// The warm-up is over once no restart is pending and every enqueued job has come back.
		if ((m_run_flags & keep_submitting) == 0 && counters.dequeued_jobs >= counters.enqueued_jobs)
			break;
		if (--turns != 0)
			continue;
		turns = turns_per_clock_read;
		if (stall.stalled(progressed, now_ns())) {
			mark_stalled();
			throw_stalled_in_warmup(warm_up_jobs);
		}
		progressed = false;
	}

	m_run_flags |= batched;
}

// The callbacks restart jobs until the end time is reached; after that the loop waits for the jobs
// in flight to finish.
void thread_data::run_throughput_time_limited(std::chrono::seconds duration)
{
	int64_t const start = now_ns();
	int64_t const end = start + std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
	stall_watch stall{start, m_stall_limit_ns};
	set_run_limits(UINT64_MAX, no_byte_limit);
	m_run_flags |= keep_submitting;
	submit_initial_jobs(m_job_count, m_batch_mode != configuration::batch_mode::none);

	step_stats const &counters = m_stats->step;
	uint32_t turns = turns_per_clock_read;
	bool progressed = false;
	for (;;) {
		// Once the time is up, the last job to finish ends the run (in blocking mode an idle
		// turn would wait for nothing).
		if ((m_run_flags & keep_submitting) == 0 && counters.dequeued_jobs >= counters.enqueued_jobs)
			return;
		// Without drain, the exit test at the top of the loop runs after every single progress
		// call.
		progressed |= drive_engine(false, turns);
		if (--turns != 0)
			continue;
		turns = turns_per_clock_read;
		int64_t const now = now_ns();
		// From here on the callbacks stop restarting, and the jobs still in flight end the run as
		// they finish.
		if (now >= end)
			m_run_flags &= ~keep_submitting;
		// A failed thread whose jobs have all ended has nothing left to run.
		if ((m_run_flags & task_failed) != 0 && counters.dequeued_jobs >= counters.enqueued_jobs)
			return;
		watch_for_stall(progressed, now, stall);
		progressed = false;
	}
}

void thread_data::run_throughput_job_count_limited(uint64_t job_count)
{
	// E.g. a limit of 1000 with 16 jobs submits 16 and lets restarts stop at 1000 enqueued; a
	// limit of 4 submits only 4 and never restarts.
	uint32_t const initial = static_cast<uint32_t>(std::min<uint64_t>(job_count, m_job_count));
	set_run_limits(job_count, no_byte_limit);
	if (m_job_count < job_count)
		m_run_flags |= keep_submitting;
	else
		m_run_flags &= ~keep_submitting;
	submit_initial_jobs(initial, m_batch_mode != configuration::batch_mode::none);

	step_stats const &counters = m_stats->step;
	// Stalls are timed from the run's start time, not from this call.
	stall_watch stall{m_start_time_ns, m_stall_limit_ns};
	uint32_t turns = turns_per_clock_read;
	bool progressed = false;
	for (;;) {
		if (counters.dequeued_jobs >= job_count)
			return;
		if ((m_run_flags & task_failed) != 0 && counters.dequeued_jobs >= counters.enqueued_jobs)
			return;
		progressed |= drive_engine(true, turns);
		if (--turns != 0)
			continue;
		turns = turns_per_clock_read;
		watch_for_stall(progressed, now_ns(), stall);
		progressed = false;
	}
}

void thread_data::run_throughput_ingress_limited(uint64_t byte_count)
{
	set_run_limits(UINT64_MAX, byte_count);
	// A limit of 0 still submits every initial job but never restarts one; otherwise
	// complete_checked clears keep_submitting once ingress reaches the limit.
	if (byte_count != 0)
		m_run_flags |= keep_submitting;
	else
		m_run_flags &= ~keep_submitting;
	submit_initial_jobs(m_job_count, m_batch_mode != configuration::batch_mode::none);

	step_stats const &counters = m_stats->step;
	stall_watch stall{m_start_time_ns, m_stall_limit_ns};
	uint32_t turns = turns_per_clock_read;
	bool progressed = false;
	for (;;) {
		bool const limit_reached = (m_run_flags & keep_submitting) == 0;
		if ((limit_reached || (m_run_flags & task_failed) != 0) && counters.dequeued_jobs >= counters.enqueued_jobs)
			return;
		progressed |= drive_engine(true, turns);
		if (--turns != 0)
			continue;
		turns = turns_per_clock_read;
		watch_for_stall(progressed, now_ns(), stall);
		progressed = false;
	}
}

// The histogram's own cells hold its lower bound and bucket width. Callbacks never restart jobs
// here; each bulk is submitted, then waited for until all its jobs are dequeued, and its elapsed
// time goes into one bucket.
template <typename EndReached>
void thread_data::run_bulk_latency(uint32_t first_bulk_size, EndReached end_reached)
{
	step_stats &counters = m_stats->step;
	uint64_t const lower_bound = counters.latency_histogram[step_stats::histogram_lower_bound_cell];
	uint64_t const bucket_width = counters.latency_histogram[step_stats::histogram_bucket_width_cell];
	if (bucket_width == 0)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Bulk latency mode needs a latency bucket width above 0");

	m_run_flags &= ~keep_submitting;
	set_run_limits(UINT64_MAX, no_byte_limit);
	int64_t bulk_start = now_ns();
	stall_watch stall{bulk_start, m_stall_limit_ns};
	for (uint32_t job = 0; job != first_bulk_size; ++job) {
		submit_plain(m_first_wrappers[job], "Unable to submit initial task", job);
		relaxed_add(counters.enqueued_jobs, 1);
	}
	uint64_t bulk_size = first_bulk_size;

	uint32_t turns = turns_per_clock_read;
	bool progressed = false;
	for (;;) {
		progressed |= drive_engine(true, turns);
		if (--turns == 0) {
			turns = turns_per_clock_read;
			watch_for_stall(progressed, now_ns(), stall);
			progressed = false;
		}
		if (counters.dequeued_jobs < counters.enqueued_jobs)
			continue;

		int64_t const bulk_end = now_ns();
		uint64_t const bucket =
			calculate_bucket_idx(static_cast<uint64_t>(bulk_end - bulk_start), lower_bound, bucket_width);
		// Each job of the bulk is charged the bulk's whole duration, so the bucket grows by the
		// bulk size.
		relaxed_add(counters.latency_histogram[step_stats::histogram_first_bucket_cell + bucket], bulk_size);
		// Checked after recording, so the last bulk is counted too.
		if (end_reached(bulk_end))
			return;

		// Every later bulk holds all m_job_count jobs, even when the first one was smaller.
		for (uint32_t job = 0; job != m_job_count; ++job) {
			submit_plain(m_first_wrappers[job], "Unable to resubmit task", job);
			relaxed_add(counters.enqueued_jobs, 1);
		}
		bulk_size = m_job_count;
		// The next bulk is timed from the end of this one, so the resubmission loop counts toward
		// it.
		bulk_start = bulk_end;
	}
}

void thread_data::run_bulk_latency_time_limited(std::chrono::seconds duration)
{
	// The end is checked only between bulks, so the last bulk may finish after it.
	int64_t const end = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
	run_bulk_latency(m_job_count, [end](int64_t now) { return now >= end; });
}

void thread_data::run_bulk_latency_job_count_limited(uint64_t job_count)
{
	step_stats const &counters = m_stats->step;
	// E.g. a limit of 20 with 16 jobs runs bulks of 16 and 16, ending with 32 dequeued.
	run_bulk_latency(static_cast<uint32_t>(std::min<uint64_t>(job_count, m_job_count)),
			 [&counters, job_count](int64_t) { return counters.dequeued_jobs >= job_count; });
}

void thread_data::run_bulk_latency_ingress_limited(uint64_t byte_count)
{
	step_stats const &counters = m_stats->step;
	// Checked only between bulks, so ingress can exceed byte_count by up to one bulk.
	run_bulk_latency(m_job_count, [&counters, byte_count](int64_t) { return counters.ingress_bytes >= byte_count; });
}

// One job is in flight at a time, and each finished job gives one sample. With no job count the
// run ends without samples.
void thread_data::run_precision_latency(uint64_t job_count)
{
	m_run_flags &= ~keep_submitting;
	set_run_limits(UINT64_MAX, no_byte_limit);
	if (job_count == 0)
		return;

	step_stats &counters = m_stats->step;
	std::vector<uint64_t> &samples = counters.latency_samples;
	// Both an oversize count and a failed reserve come out as KOVA_ERROR_NO_MEMORY.
	try {
		if (job_count > samples.max_size())
			throw std::length_error{"latency samples"};
		samples.reserve(job_count);
	} catch (const std::exception &) {
		KOVA_THROW(KOVA_ERROR_NO_MEMORY,
			   "Unable to reserve memory for " + std::to_string(job_count) + " latency samples");
	}
	// Appending within the reserved room never moves the samples.
	m_published_samples.store(samples.data(), std::memory_order_release);

	int64_t job_start = now_ns();
	stall_watch stall{job_start, m_stall_limit_ns};
	uint32_t job = 0;
	submit_plain(m_first_wrappers[job], "Unable to submit initial task", job);
	relaxed_add(counters.enqueued_jobs, 1);

	uint32_t turns = turns_per_clock_read;
	bool progressed = false;
	for (;;) {
		progressed |= drive_engine(true, turns);
		if (--turns == 0) {
			turns = turns_per_clock_read;
			watch_for_stall(progressed, now_ns(), stall);
			progressed = false;
		}
		if (counters.dequeued_jobs < counters.enqueued_jobs)
			continue;

		int64_t const job_end = now_ns();
		// The next job is submitted right after the previous one ends, so each sample measures
		// from that end to this job's end.
		samples.push_back(static_cast<uint64_t>(job_end - job_start));
		// Released after push_back, so a reader that acquires the count also sees every sample
		// below it.
		m_published_sample_count.store(samples.size(), std::memory_order_release);
		if (counters.dequeued_jobs >= job_count)
			return;

		// Jobs are used in turn, e.g. with 3 jobs: 0, 1, 2, 0, 1, ...
		job = job + 1 == m_job_count ? 0 : job + 1;
		submit_plain(m_first_wrappers[job], "Unable to resubmit task", job);
		relaxed_add(counters.enqueued_jobs, 1);
		job_start = job_end;
	}
}

} // namespace kova::bench::impl

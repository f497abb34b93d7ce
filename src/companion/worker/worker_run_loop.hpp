// The thread body the data-path workers share: start (end the set-up, post the first tasks),
// progress until the stop flag is seen, finish (print what the worker counts, raise the first
// failure its callbacks kept). The worker's destructor tears down, whether or not this ran.
#pragma once

#include <kova/error.h>
#include <kova/pe.h>
#include <kova/types.h>

#include <thread>

namespace kova::bench::companion::worker {

// The first failure a worker's completion callbacks met; kept on the thread that drives the
// engine and raised by `finish` once the loop has ended.
struct first_failure {
	kova_error code = KOVA_SUCCESS;
	// A literal naming what failed.
	const char *what = "";
	// A task completed with an error, as opposed to a call that was refused.
	bool of_task = false;

	[[nodiscard]] bool kept() const noexcept { return code != KOVA_SUCCESS; }

	// Keeps this failure unless one is kept already; a code of 0 is kept as `unknown`.
	// True when this one was kept.
	bool keep(kova_error failed, const char *text, bool task, kova_error unknown = KOVA_ERROR_UNEXPECTED) noexcept
	{
		if (kept())
			return false;
		code = failed != KOVA_SUCCESS ? failed : unknown;
		what = text;
		of_task = task;
		return true;
	}
};

// Waits for a set-up thread (connection poll or set-up sequence) that may still run; one already
// joined, or never started, is left as it is.
inline void join_set_up(std::thread &thread) noexcept
{
	if (thread.joinable())
		thread.join();
}

// Progresses the engine until a call finds no work.
inline void drain(kova_pe *pe)
{
	while (kova_pe_progress(pe) != 0) {
	}
}

// The stop flag is tested before every round, so a worker stopped before its loop makes none.
template <typename Worker>
void run_until_stopped(Worker &w)
{
	w.start();
	while (!w.stop_requested())
		w.progress();
	w.finish();
}

} // namespace kova::bench::companion::worker

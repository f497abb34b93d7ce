// A call that must return within a time limit: when it loops instead, the test program fails at once
// with a line naming it, rather than at ctest's time limit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace kova::test {

// The program's standard error as it was at start-up: a test that captures standard error
// (gtest's CaptureStderr) would otherwise swallow the line that names the call.
inline int const bounded_call_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

// Runs fn on a thread of its own; an exception it throws is rethrown here.
template <typename Fn>
void bounded_call(const char *what, std::chrono::seconds limit, Fn fn)
{
	std::packaged_task<void()> task{std::move(fn)};
	std::future<void> ended = task.get_future();
	std::thread runner{std::move(task)};
	if (ended.wait_for(limit) != std::future_status::ready) {
		std::fflush(nullptr);
		::dprintf(bounded_call_stderr >= 0 ? bounded_call_stderr : STDERR_FILENO,
			  "%s did not return within %lld s: it loops\n", what, static_cast<long long>(limit.count()));
		std::_Exit(1);
	}
	runner.join();
	ended.get();
}

} // namespace kova::test

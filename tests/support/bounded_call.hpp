// A call that must return within a time limit: when it loops instead, the test program fails at once
// with a line naming it, rather than at ctest's time limit.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace kova::test {

// Runs fn on a thread of its own; an exception it throws is rethrown here.
template <typename Fn>
void bounded_call(const char *what, std::chrono::seconds limit, Fn fn)
{
	std::packaged_task<void()> task{std::move(fn)};
	std::future<void> ended = task.get_future();
	std::thread runner{std::move(task)};
	if (ended.wait_for(limit) != std::future_status::ready) {
		std::fprintf(stderr, "%s did not return within %lld s: it loops\n", what,
			     static_cast<long long>(limit.count()));
		std::fflush(nullptr);
		std::_Exit(1);
	}
	runner.join();
	ended.get();
}

} // namespace kova::test

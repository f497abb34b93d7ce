// Waiting for what a test expects to happen, with room for a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace kova::test {

// Calls `done` every few milliseconds until it returns true (then true) or `limit` has passed (then
// what a last call returns).
template <typename Condition>
bool eventually(Condition &&done, std::chrono::milliseconds limit = std::chrono::seconds{30})
{
	auto const deadline = std::chrono::steady_clock::now() + limit;
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return done();
		std::this_thread::sleep_for(std::chrono::milliseconds{2});
	}
	return true;
}

} // namespace kova::test

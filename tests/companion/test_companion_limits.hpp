// Limits of kova_test_companion that its tests rely on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kova::test {

// The longest frame kova_test_companion takes.
inline constexpr uint64_t test_companion_max_request_bytes = 1024 * 1024;

// Its keep-alive period, from the hello on: a benchmark or test starved of the processor for half a
// minute still answers one of the three it sends before it counts the benchmark gone, and a
// benchmark (which counts its companion gone after 35 s without a message) hears from it in time.
inline constexpr std::chrono::seconds test_companion_keep_alive{10};

// Placed before the companion's own options: the keep-alive period for a test of the keep-alives.
inline std::vector<std::string> keep_alive_every(std::chrono::seconds period)
{
	return {"--keep-alive-seconds", std::to_string(period.count())};
}

} // namespace kova::test

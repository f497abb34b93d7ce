// Limits of kova_test_companion that its tests rely on.
#pragma once

#include <cstdint>

namespace kova::test {

// The longest frame kova_test_companion takes.
inline constexpr uint64_t test_companion_max_request_bytes = 1024 * 1024;

} // namespace kova::test

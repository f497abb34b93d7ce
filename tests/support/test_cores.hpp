// The cores a test pins threads to (its kova_bench workers, its companion's workers, threads it pins
// itself). Run by kova_ctest (scripts/lib/setup.sh), a case that pins declares how many cores it
// pins (PINNED in tests/CMakeLists.txt) and ctest gives it that many of the CPUs the suite may use,
// none of them given to another pinning case at the same time. Run otherwise, and in the cases that
// only wait (WAITING), a case takes the CPUs its process may run on, lowest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kova::test {

// The CPUs the calling thread may run on, lowest first.
std::vector<uint16_t> allowed_cpus();

// `count` cores for the case's pinned threads, distinct where the suite has that many CPUs (else the
// ones it has, repeated in turn). Throws when ctest gave the case fewer than it could have: the
// case's PINNED count is too low.
std::vector<uint16_t> pinned_cores(std::size_t count);

// As pinned_cores, for threads that may share cores with each other (a kova_bench run and its
// companion): the case (SHARING in tests/CMakeLists.txt) takes at most half the suite's CPUs, at
// least one, so that on a small machine two such cases still run side by side.
std::vector<uint16_t> shared_pinned_cores(std::size_t count);

// "4,5,6": cores as a --core-list or --companion-core-list value.
std::string core_list(const std::vector<uint16_t> &cores);

} // namespace kova::test

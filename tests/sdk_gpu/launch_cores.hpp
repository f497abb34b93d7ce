// Where a test's kernels run. The kernel launch library lets a kernel's emulator threads run on the
// process's CPUs its launcher may not use (on all of them when it may use all); a launcher kept off
// the case's core puts them on that core alone.
#pragma once

#include "support/test_cores.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <vector>

namespace kova::gpu_test {

// Calls `launch` with the calling thread allowed `cpus` only, then gives it its CPUs back; what
// `launch` returns.
template <typename Launch>
auto launch_from(const std::vector<uint16_t> &cpus, Launch launch)
{
	cpu_set_t saved;
	CPU_ZERO(&saved);
	bool moved = false;
	if (::pthread_getaffinity_np(::pthread_self(), sizeof(saved), &saved) == 0) {
		cpu_set_t set;
		CPU_ZERO(&set);
		for (uint16_t const cpu : cpus)
			CPU_SET(cpu, &set);
		moved = ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set) == 0;
		if (!moved)
			ADD_FAILURE() << "the launcher could not be moved to its " << cpus.size() << " CPUs";
	}
	auto const result = launch();
	if (moved)
		static_cast<void>(::pthread_setaffinity_np(::pthread_self(), sizeof(saved), &saved));
	return result;
}

// The CPUs the calling thread may run on but `core`; all of them when `core` is the only one.
inline std::vector<uint16_t> cpus_but(uint16_t core)
{
	std::vector<uint16_t> const cpus = kova::test::allowed_cpus();
	std::vector<uint16_t> others;
	for (uint16_t const cpu : cpus) {
		if (cpu != core)
			others.push_back(cpu);
	}
	return others.empty() ? cpus : others;
}

// Calls `launch` with the calling thread allowed every CPU of the process but `core`, so that the
// kernel's emulator threads take `core`; what `launch` returns. With one CPU they share it.
template <typename Launch>
auto launch_onto(uint16_t core, Launch launch)
{
	return launch_from(cpus_but(core), launch);
}

} // namespace kova::gpu_test

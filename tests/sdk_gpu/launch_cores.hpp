// Where a test's kernels run. The kernel launch library pins a kernel's emulator threads to the
// process's CPUs its launcher may not use (to all of them when it may use all); a launcher kept off
// the case's core puts them on that core alone.
#pragma once

#include "support/test_cores.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cstdint>

namespace kova::gpu_test {

// Calls `launch` with the calling thread allowed every CPU of the process but `core`, then gives it
// its CPUs back; what `launch` returns. With one CPU the library pins no emulator thread: the
// thread stays as it is.
template <typename Launch>
auto launch_onto(uint16_t core, Launch launch)
{
	cpu_set_t saved;
	CPU_ZERO(&saved);
	bool moved = false;
	auto const cpus = kova::test::allowed_cpus();
	if (cpus.size() > 1 && ::pthread_getaffinity_np(::pthread_self(), sizeof(saved), &saved) == 0) {
		cpu_set_t others;
		CPU_ZERO(&others);
		for (uint16_t const cpu : cpus) {
			if (cpu != core)
				CPU_SET(cpu, &others);
		}
		moved = ::pthread_setaffinity_np(::pthread_self(), sizeof(others), &others) == 0;
		if (!moved)
			ADD_FAILURE() << "the launcher could not be kept off CPU " << core;
	}
	auto const result = launch();
	if (moved)
		static_cast<void>(::pthread_setaffinity_np(::pthread_self(), sizeof(saved), &saved));
	return result;
}

} // namespace kova::gpu_test

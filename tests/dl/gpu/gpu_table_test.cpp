// The GPU table over its three libraries (the "gpu" scenario): the kernel library reports its initialisation.
#include "dl/kova_tessel_api.hpp"
#include "dl/support/library_events.hpp"
#include "support/bounded_call.hpp"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <thread>
#include <vector>

namespace kova::bench::dl {
namespace {

TEST(dl_gpu_table, threads_calling_first_at_once_get_one_table_initialised_once)
{
	constexpr std::size_t thread_count = 8;
	std::array<const kova_tessel_api *, thread_count> tables{};
	// All eight threads block at the latch and then call singleton() together, so the first-call
	// path runs concurrently.
	std::latch start{thread_count};
	kova::test::bounded_call("the threads' first calls of the table", std::chrono::seconds{60}, [&tables, &start] {
		// The jthreads join when this vector is destroyed at the end of the lambda, so every slot
		// of `tables` is written before the checks below.
		std::vector<std::jthread> threads;
		for (std::size_t i = 0; i < thread_count; ++i) {
			threads.emplace_back([&tables, &start, i] {
				start.arrive_and_wait();
				tables[i] = kova_tessel_api::singleton();
			});
		}
	});
	ASSERT_NE(tables[0], nullptr);
	for (auto const *table : tables)
		EXPECT_EQ(table, tables[0]);
	// A later call from this thread must return the same table.
	EXPECT_EQ(kova_tessel_api::singleton(), tables[0]);

	// Each event is counted once across all eight threads, so initialisation and every library
	// load happened exactly once.
	EXPECT_EQ(test::count_library_events("kova_bench_rhun_init"), 1);
	EXPECT_EQ(test::count_library_events("load libkova_bench_rhun_impl.so.2"), 1);
	EXPECT_EQ(test::count_library_events("load libkova_tessel.so.2"), 1);
	// The runtime is only checked for, not kept.
	EXPECT_EQ(test::count_library_events("load librhunrt.so"), 1);
	EXPECT_EQ(test::count_library_events("unload librhunrt.so"), 1);
	// The tessel library stays loaded after the table is built.
	EXPECT_EQ(test::count_library_events("unload libkova_tessel.so.2"), 0);
}

} // namespace
} // namespace kova::bench::dl

// Tests of the companion's runtime state: memory regions and their export, and the pool's
// replacement.
#include "companion/fake_worker.hpp"
#include "companion/runtime_state.hpp"
#include "support/kova_throws.hpp"

#include <gtest/gtest.h>

#include <kova/mmap.h>
#include <kova/test_control.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace {

using kova::bench::companion::runtime_state;
using kova::test::thrown_by;

// Each test gets a fresh runtime_state with the device at this PCI address open, so
// get_devices()[0] is there for imports.
class companion_runtime_state : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The test control is reset before the device opens, so nothing an earlier test set
		// through kova_test_* reaches this one.
		kova_test_reset();
		state.open_device_and_representor("0000:03:00.0", {});
	}

	runtime_state state;
};

TEST_F(companion_runtime_state, regions_accumulate_over_requests_and_go_together)
{
	// A request for zero regions is accepted and yields nothing, unlike a region size of zero,
	// which the next test shows refused.
	EXPECT_TRUE(state.create_mmaps(0, 4096).empty());
	EXPECT_EQ(state.get_mmap_count(), 0u);
	// Regions are numbered across requests in creation order: the blank ones take 0 and 1 and the
	// filled ones 2 and 3. That is why get_buffer(2) starts with "abc" and get_buffer(3) has its
	// content's length, 2.
	auto const blank = state.create_mmaps(2, 4096);
	auto const filled = state.create_mmaps({{'a', 'b', 'c'}, {'x', 'y'}});
	ASSERT_EQ(blank.size(), 2u);
	ASSERT_EQ(filled.size(), 2u);
	EXPECT_EQ(state.get_mmap_count(), 4u);
	EXPECT_EQ(std::memcmp(state.get_buffer(2).data(), "abc", 3), 0);
	EXPECT_EQ(state.get_buffer(3).size(), 2u);

	// Each descriptor imports as a map over its own region.
	for (std::size_t i = 0; i != 4; ++i) {
		auto const &descriptor = i < 2 ? blank[i].export_descriptor : filled[i - 2].export_descriptor;
		kova_mmap *imported = nullptr;
		ASSERT_EQ(kova_mmap_create_from_export(nullptr, descriptor.data(), descriptor.size(),
						       state.get_devices()[0], &imported),
			  KOVA_SUCCESS);
		void *addr = nullptr;
		std::size_t len = 0;
		ASSERT_EQ(kova_mmap_get_memrange(imported, &addr, &len), KOVA_SUCCESS);
		EXPECT_EQ(addr, state.get_buffer(i).data());
		EXPECT_EQ(len, state.get_buffer(i).size());
		kova_mmap_destroy(imported);
	}

	// The descriptors kept in blank outlive their regions, but importing one now fails with
	// KOVA_ERROR_IO_FAILED, so the export ended with its region.
	state.destroy_all_mmaps();
	EXPECT_EQ(state.get_mmap_count(), 0u);
	kova_mmap *stale = nullptr;
	EXPECT_EQ(kova_mmap_create_from_export(nullptr, blank[0].export_descriptor.data(),
					       blank[0].export_descriptor.size(), state.get_devices()[0], &stale),
		  KOVA_ERROR_IO_FAILED);
}

TEST_F(companion_runtime_state, refuses_requests_it_cannot_serve_and_releases_a_failed_one)
{
	// Two regions exist first, so each refusal can be shown to neither add a region nor remove an
	// earlier one: the count stays 2.
	state.create_mmaps(2, 64);
	struct refusal {
		const char *name;
		std::function<void()> call;
		kova_error code;
	};
	// The "over the limit" case asks for limit / 4294967295 + 1 regions of 4294967295 bytes, the
	// fewest such regions whose total passes the limit. The "largest" case puts both at their
	// 32-bit maximum, a product that still fits 64 bits.
	uint64_t const limit = runtime_state::max_request_bytes();
	for (auto const &c : std::vector<refusal>{
		     {"size 0", [&] { state.create_mmaps(3, 0); }, KOVA_ERROR_INVALID_VALUE},
		     {"largest", [&] { state.create_mmaps(4294967295u, 4294967295u); }, KOVA_ERROR_NO_MEMORY},
		     {"over the limit", [&] { state.create_mmaps(static_cast<uint32_t>(limit / 4294967295u + 1), 4294967295u); },
		      KOVA_ERROR_NO_MEMORY},
		     // The second region of this request fails: the first goes with it.
		     {"empty content", [&] { state.create_mmaps({{'a'}, {}, {'b'}}); }, KOVA_ERROR_INVALID_VALUE},
	     }) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(thrown_by(c.call).code(), c.code);
		EXPECT_EQ(state.get_mmap_count(), 2u);
	}
	EXPECT_NE(std::string{thrown_by([&] { state.create_mmaps(4294967295u, 4294967295u); }).what()}.find("too large"),
		  std::string::npos);
	// Allocation succeeds, but the export is forced to fail with KOVA_ERROR_NO_MEMORY. The plain
	// export message results and the region is released.
	kova_test_force_result("kova_mmap_export_pci", KOVA_ERROR_NO_MEMORY, 1);
	auto const e = thrown_by([&] { state.create_mmaps(1, 64); });
	EXPECT_EQ(e.code(), KOVA_ERROR_NO_MEMORY);
	EXPECT_STREQ(e.what(), "Unable to export memory map.");
	EXPECT_EQ(state.get_mmap_count(), 2u);
}

// Lowers the process's open-file limit to leave `spare` descriptors free; restores it on destruction.
class spare_files {
public:
	explicit spare_files(int spare)
	{
		::getrlimit(RLIMIT_NOFILE, &m_saved);
		std::set<int> open;
		for (auto const &entry : std::filesystem::directory_iterator{"/proc/self/fd"})
			open.insert(std::stoi(entry.path().filename().string()));
		// New descriptors take the lowest free numbers: the limit lies just past the spare-th of them.
		int number = 0;
		// With 0, 1, 2 and 5 open and spare 2, numbers 3 and 4 are counted and the loop stops with
		// number 5. A limit of 5 then leaves just 3 and 4 free.
		for (int free_seen = 0; free_seen != spare; ++number)
			free_seen += open.count(number) == 0 ? 1 : 0;
		rlimit lowered = m_saved;
		// Only the soft limit drops; the hard one stays, so the destructor can raise the soft
		// limit back.
		lowered.rlim_cur = static_cast<rlim_t>(number);
		m_limit = lowered.rlim_cur;
		::setrlimit(RLIMIT_NOFILE, &lowered);
	}
	// Copies are deleted so the saved limit is restored exactly once.
	~spare_files() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
	spare_files(const spare_files &) = delete;
	spare_files &operator=(const spare_files &) = delete;

	[[nodiscard]] rlim_t limit() const noexcept { return m_limit; }

private:
	rlimit m_saved{};
	rlim_t m_limit = 0;
};

TEST_F(companion_runtime_state, regions_beyond_the_open_file_limit_are_refused_naming_the_limit)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer runtime opens files of its own for its checks";
#endif
	state.create_mmaps(1, 64);
	std::string text;
	rlim_t limit = 0;
	{
		// The lowered limit lasts for this block only, so the checks of the text and the forced
		// failure below run with the saved limit.
		spare_files const files{8};
		limit = files.limit();
		// Forty regions need more descriptors than the 8 spare, so the export fails partway; any
		// non-success code will do.
		auto const e = thrown_by([&] { state.create_mmaps(40, 64); });
		text = e.what();
		EXPECT_NE(e.code(), KOVA_SUCCESS);
		EXPECT_EQ(state.get_mmap_count(), 1u);
		// The failed request gave its files back: a request within the limit still works.
		EXPECT_EQ(state.create_mmaps(2, 64).size(), 2u);
	}
	// The text must start with this prefix, which names the soft limit set by spare_files. What
	// follows "after " is not fixed by the test, so only the tail is checked next.
	EXPECT_EQ(text.rfind("Unable to export memory map. The companion reached its limit of " + std::to_string(limit) +
				     " open files (RLIMIT_NOFILE) after ",
			     0),
		  0u)
		<< text;
	EXPECT_NE(text.find(" of 40 regions."), std::string::npos) << text;
	// Any other refusal says nothing of files.
	kova_test_force_result("kova_mmap_export_pci", KOVA_ERROR_NO_MEMORY, 1);
	EXPECT_STREQ(thrown_by([&] { state.create_mmaps(1, 64); }).what(), "Unable to export memory map.");
}

TEST_F(companion_runtime_state, replaces_the_pool_only_while_it_holds_no_worker)
{
	EXPECT_EQ(state.get_worker_pool(), nullptr);
	// A pool's maximum worker count follows the number of entries given: {3} gives 1 and {4, 5}
	// gives 2.
	state.configure_worker_pool({1, 2});
	auto *first = state.get_worker_pool();
	ASSERT_NE(first, nullptr);
	state.configure_worker_pool({3});
	EXPECT_EQ(state.get_worker_pool()->get_max_worker_count(), 1u);
	kova::test::fake_worker_log log;
	ASSERT_TRUE(state.get_worker_pool()->add_worker(std::make_unique<kova::test::fake_worker>(1, log)));
	// One running worker makes reconfiguring throw KOVA_ERROR_IN_USE with the running count in its
	// text, and the old pool, of maximum 1, stays.
	auto const e = thrown_by([&] { state.configure_worker_pool({4, 5}); });
	EXPECT_EQ(e.code(), KOVA_ERROR_IN_USE);
	EXPECT_STREQ(e.what(), "Cannot configure worker pool. 1 workers are running.");
	EXPECT_EQ(state.get_worker_pool()->get_max_worker_count(), 1u);
	// Once its workers are terminated the pool holds none, so it can be replaced again.
	state.get_worker_pool()->terminate_all_workers();
	state.configure_worker_pool({4, 5});
	EXPECT_EQ(state.get_worker_pool()->get_max_worker_count(), 2u);
}

} // namespace

// Tests for memory maps, buffer inventories and buffer descriptors.
#include <kova/buf.h>
#include <kova/dev.h>
#include <kova/error.h>
#include <kova/mmap.h>
#include <kova/test_control.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

class mmap_buf : public ::testing::Test {
protected:
	// Sets up a zeroed 4096-byte range and an inventory of four buffers. The map and inventory are
	// created but not started, so each test chooses what to start.
	void SetUp() override
	{
		kova_test_reset();
		memory.assign(4096, std::byte{0});
		ASSERT_EQ(kova_mmap_create(&map), KOVA_SUCCESS);
		ASSERT_EQ(kova_buf_inventory_create(4, &inventory), KOVA_SUCCESS);
	}

	// Destroying fails while buffers are outstanding, so every test returns each buffer it takes.
	void TearDown() override
	{
		EXPECT_EQ(kova_buf_inventory_destroy(inventory), KOVA_SUCCESS);
		EXPECT_EQ(kova_mmap_destroy(map), KOVA_SUCCESS);
	}

	void start_both()
	{
		// The range must be set before the map can start; the inventory is started independently.
		ASSERT_EQ(kova_mmap_set_memrange(map, memory.data(), memory.size()), KOVA_SUCCESS);
		ASSERT_EQ(kova_mmap_start(map), KOVA_SUCCESS);
		ASSERT_EQ(kova_buf_inventory_start(inventory), KOVA_SUCCESS);
	}

	kova_error get(std::byte *addr, size_t len, std::byte *data, size_t data_len, kova_buf **buf)
	{
		// Asks for a buffer spanning addr..addr+len, whose data part data..data+data_len must lie
		// inside it, and the whole span inside the map.
		return kova_buf_inventory_buf_get_by_args(inventory, map, addr, len, data, data_len, buf);
	}

	std::vector<std::byte> memory;
	kova_mmap *map = nullptr;
	kova_buf_inventory *inventory = nullptr;
};

TEST_F(mmap_buf, a_map_needs_its_range_before_it_starts_and_is_fixed_afterwards)
{
	void *addr = nullptr;
	size_t len = 0;
	// Before a range is set, reading it and starting the map are both state errors. A zero length
	// is refused as an invalid value.
	EXPECT_EQ(kova_mmap_get_memrange(map, &addr, &len), KOVA_ERROR_BAD_STATE);
	EXPECT_EQ(kova_mmap_start(map), KOVA_ERROR_BAD_STATE);
	EXPECT_EQ(kova_mmap_set_memrange(map, memory.data(), 0), KOVA_ERROR_INVALID_VALUE);
	ASSERT_EQ(kova_mmap_set_memrange(map, memory.data(), memory.size()), KOVA_SUCCESS);
	ASSERT_EQ(kova_mmap_set_permissions(map, 39), KOVA_SUCCESS);
	ASSERT_EQ(kova_mmap_start(map), KOVA_SUCCESS);
	ASSERT_EQ(kova_mmap_get_memrange(map, &addr, &len), KOVA_SUCCESS);
	EXPECT_EQ(addr, memory.data());
	EXPECT_EQ(len, memory.size());
	// Once the map is started, the range, permissions and device limit are fixed, and a second
	// start fails.
	EXPECT_EQ(kova_mmap_start(map), KOVA_ERROR_BAD_STATE);
	EXPECT_EQ(kova_mmap_set_memrange(map, memory.data(), 16), KOVA_ERROR_BAD_STATE);
	EXPECT_EQ(kova_mmap_set_permissions(map, 7), KOVA_ERROR_BAD_STATE);
	EXPECT_EQ(kova_mmap_set_max_num_devices(map, 2), KOVA_ERROR_BAD_STATE);
}

TEST_F(mmap_buf, devices_are_limited_by_the_maximum)
{
	kova_devinfo **list = nullptr;
	uint32_t count = 0;
	ASSERT_EQ(kova_devinfo_create_list(&list, &count), KOVA_SUCCESS);
	kova_dev *devs[3] = {};
	// i % 2 opens list[0], list[1] and list[0], so the third handle is a second one on the first
	// entry. The list needs at least two entries.
	for (int i = 0; i < 3; ++i)
		ASSERT_EQ(kova_dev_open(list[i % 2], &devs[i]), KOVA_SUCCESS);
	ASSERT_EQ(kova_mmap_add_dev(map, devs[0]), KOVA_SUCCESS);
	EXPECT_EQ(kova_mmap_add_dev(map, devs[1]), KOVA_ERROR_NO_MEMORY) << "one device by default";
	EXPECT_EQ(kova_mmap_set_max_num_devices(map, 0), KOVA_ERROR_INVALID_VALUE);
	ASSERT_EQ(kova_mmap_set_max_num_devices(map, 3), KOVA_SUCCESS);
	// Adding the same handle again is refused as a duplicate, even when the limit leaves room.
	EXPECT_EQ(kova_mmap_add_dev(map, devs[0]), KOVA_ERROR_ALREADY_EXIST);
	ASSERT_EQ(kova_mmap_add_dev(map, devs[1]), KOVA_SUCCESS);
	ASSERT_EQ(kova_mmap_add_dev(map, devs[2]), KOVA_SUCCESS);
	// Lowering the limit below the three devices already added is a state error, not an invalid
	// value.
	EXPECT_EQ(kova_mmap_set_max_num_devices(map, 2), KOVA_ERROR_BAD_STATE) << "below the added count";
	for (kova_dev *dev : devs)
		kova_dev_close(dev);
	kova_devinfo_destroy_list(list);
}

TEST_F(mmap_buf, a_descriptor_that_is_not_an_export_is_refused)
{
	kova_devinfo **list = nullptr;
	uint32_t count = 0;
	ASSERT_EQ(kova_devinfo_create_list(&list, &count), KOVA_SUCCESS);
	kova_dev *dev = nullptr;
	ASSERT_EQ(kova_dev_open(list[0], &dev), KOVA_SUCCESS);
	char const descriptor[] = "region";
	kova_mmap *imported = nullptr;
	// A plain string, with its length counting the terminator, is not an export. The output
	// pointer must remain null.
	EXPECT_EQ(kova_mmap_create_from_export(nullptr, descriptor, sizeof(descriptor), dev, &imported),
		  KOVA_ERROR_INVALID_VALUE);
	EXPECT_EQ(imported, nullptr);
	kova_dev_close(dev);
	kova_devinfo_destroy_list(list);
}

TEST_F(mmap_buf, buffers_come_only_from_started_inventories_and_maps)
{
	kova_buf *buf = nullptr;
	ASSERT_EQ(kova_mmap_set_memrange(map, memory.data(), memory.size()), KOVA_SUCCESS);
	// The map has a range but is not started. Here, and again once only the map is started,
	// getting a buffer fails: both the map and the inventory must be running.
	EXPECT_EQ(get(memory.data(), 8, memory.data(), 8, &buf), KOVA_ERROR_BAD_STATE);
	ASSERT_EQ(kova_mmap_start(map), KOVA_SUCCESS);
	EXPECT_EQ(get(memory.data(), 8, memory.data(), 8, &buf), KOVA_ERROR_BAD_STATE);
	ASSERT_EQ(kova_buf_inventory_start(inventory), KOVA_SUCCESS);
	EXPECT_EQ(kova_buf_inventory_start(inventory), KOVA_ERROR_BAD_STATE);
	ASSERT_EQ(get(memory.data(), 8, memory.data(), 8, &buf), KOVA_SUCCESS);
	// A null count pointer means the remaining reference count is not reported.
	EXPECT_EQ(kova_buf_dec_refcount(buf, nullptr), KOVA_SUCCESS);
}

TEST_F(mmap_buf, stopped_inventories_and_maps_give_no_buffers_and_keep_those_given)
{
	EXPECT_EQ(kova_mmap_stop(map), KOVA_ERROR_BAD_STATE) << "not started";
	EXPECT_EQ(kova_buf_inventory_stop(inventory), KOVA_ERROR_BAD_STATE) << "not started";
	start_both();
	kova_buf *kept = nullptr;
	ASSERT_EQ(get(memory.data(), 8, memory.data(), 8, &kept), KOVA_SUCCESS);
	// Each pass stops one of the two, checks that new buffers are refused and that a second stop
	// fails, then restarts it so the next pass begins with both running.
	for (bool const stop_map : {false, true}) {
		SCOPED_TRACE(stop_map ? "map stopped" : "inventory stopped");
		ASSERT_EQ(stop_map ? kova_mmap_stop(map) : kova_buf_inventory_stop(inventory), KOVA_SUCCESS);
		kova_buf *buf = nullptr;
		EXPECT_EQ(get(memory.data(), 8, memory.data(), 8, &buf), KOVA_ERROR_BAD_STATE);
		EXPECT_EQ(stop_map ? kova_mmap_stop(map) : kova_buf_inventory_stop(inventory), KOVA_ERROR_BAD_STATE);
		void *data = nullptr;
		// The buffer taken before the stop still reports its data pointer.
		EXPECT_EQ(kova_buf_get_data(kept, &data), KOVA_SUCCESS);
		EXPECT_EQ(data, memory.data());
		ASSERT_EQ(stop_map ? kova_mmap_start(map) : kova_buf_inventory_start(inventory), KOVA_SUCCESS);
	}
	EXPECT_EQ(kova_buf_dec_refcount(kept, nullptr), KOVA_SUCCESS);
	// A null handle gives KOVA_ERROR_INVALID_VALUE, unlike the state error a stopped object gives.
	EXPECT_EQ(kova_mmap_stop(nullptr), KOVA_ERROR_INVALID_VALUE);
	EXPECT_EQ(kova_buf_inventory_stop(nullptr), KOVA_ERROR_INVALID_VALUE);
}

TEST_F(mmap_buf, buffer_ranges_are_checked_against_the_map_and_the_buffer)
{
	start_both();
	std::byte *const start = memory.data();
	std::byte *const end = memory.data() + memory.size();
	// Examples: start+1 with 4096 bytes ends one byte past the map. SIZE_MAX would wrap addr+len,
	// yet must be refused. Data at start+8 for 9 bytes ends at start+17, one byte past a buffer
	// ending at start+16.
	struct entry {
		const char *what;
		std::byte *addr;
		size_t len;
		std::byte *data;
		size_t data_len;
		kova_error result;
	} const cases[] = {
		{"whole map", start, memory.size(), start, 0, KOVA_SUCCESS},
		{"last byte", end - 1, 1, end - 1, 1, KOVA_SUCCESS},
		{"data in the middle", start + 8, 16, start + 12, 4, KOVA_SUCCESS},
		{"one byte past the map", start + 1, memory.size(), start + 1, 0, KOVA_ERROR_INVALID_VALUE},
		{"before the map", start - 1, 2, start - 1, 0, KOVA_ERROR_INVALID_VALUE},
		{"huge length", start + 8, SIZE_MAX, start + 8, 0, KOVA_ERROR_INVALID_VALUE},
		{"data past the buffer", start, 16, start + 8, 9, KOVA_ERROR_INVALID_VALUE},
		{"data before the buffer", start + 8, 16, start + 7, 1, KOVA_ERROR_INVALID_VALUE},
		{"null address", nullptr, 0, start, 0, KOVA_ERROR_INVALID_VALUE},
	};
	for (const entry &c : cases) {
		SCOPED_TRACE(c.what);
		kova_buf *buf = nullptr;
		ASSERT_EQ(get(c.addr, c.len, c.data, c.data_len, &buf), c.result);
		if (c.result != KOVA_SUCCESS)
			continue;
		void *head = nullptr;
		void *data = nullptr;
		size_t len = 0;
		size_t data_len = 0;
		// Starting next at buf itself means reading null back proves the getter wrote it.
		kova_buf *next = buf;
		ASSERT_EQ(kova_buf_get_head(buf, &head), KOVA_SUCCESS);
		ASSERT_EQ(kova_buf_get_data(buf, &data), KOVA_SUCCESS);
		ASSERT_EQ(kova_buf_get_len(buf, &len), KOVA_SUCCESS);
		ASSERT_EQ(kova_buf_get_data_len(buf, &data_len), KOVA_SUCCESS);
		ASSERT_EQ(kova_buf_get_next_in_list(buf, &next), KOVA_SUCCESS);
		EXPECT_EQ(head, c.addr);
		EXPECT_EQ(data, c.data);
		EXPECT_EQ(len, c.len);
		EXPECT_EQ(data_len, c.data_len);
		EXPECT_EQ(next, nullptr);
		// Starting at 9 means reading 0 back proves the count was written; a single fresh buffer
		// holds one reference.
		uint16_t refcount = 9;
		ASSERT_EQ(kova_buf_dec_refcount(buf, &refcount), KOVA_SUCCESS);
		EXPECT_EQ(refcount, 0);
	}
}

TEST_F(mmap_buf, an_exhausted_inventory_answers_no_resources)
{
	start_both();
	std::vector<kova_buf *> taken(4);
	for (size_t i = 0; i < taken.size(); ++i)
		ASSERT_EQ(get(memory.data() + i, 1, memory.data() + i, 1, &taken[i]), KOVA_SUCCESS);
	kova_buf *extra = nullptr;
	EXPECT_EQ(get(memory.data(), 1, memory.data(), 1, &extra), KOVA_ERROR_NO_MEMORY);
	// Releasing one buffer frees one of the four slots, which the next get takes.
	ASSERT_EQ(kova_buf_dec_refcount(taken[2], nullptr), KOVA_SUCCESS);
	EXPECT_EQ(get(memory.data(), 1, memory.data(), 1, &extra), KOVA_SUCCESS);
	// The extra buffer replaces the released one, so the loop releases each held buffer exactly
	// once.
	taken[2] = extra;
	for (kova_buf *buf : taken)
		ASSERT_EQ(kova_buf_dec_refcount(buf, nullptr), KOVA_SUCCESS);
}

TEST_F(mmap_buf, releasing_a_list_head_releases_the_whole_list)
{
	start_both();
	kova_buf *head = nullptr;
	kova_buf *middle = nullptr;
	kova_buf *tail = nullptr;
	ASSERT_EQ(get(memory.data(), 8, memory.data(), 8, &head), KOVA_SUCCESS);
	ASSERT_EQ(get(memory.data() + 8, 8, memory.data() + 8, 0, &middle), KOVA_SUCCESS);
	ASSERT_EQ(get(memory.data() + 16, 8, memory.data() + 16, 0, &tail), KOVA_SUCCESS);
	ASSERT_EQ(kova_buf_chain_list(middle, tail), KOVA_SUCCESS);
	ASSERT_EQ(kova_buf_chain_list(head, middle), KOVA_SUCCESS);
	kova_buf *next = nullptr;
	ASSERT_EQ(kova_buf_get_next_in_list(head, &next), KOVA_SUCCESS);
	EXPECT_EQ(next, middle);
	ASSERT_EQ(kova_buf_get_next_in_list(middle, &next), KOVA_SUCCESS);
	EXPECT_EQ(next, tail);

	// A buffer that is already in a list cannot be chained again, and a buffer cannot be chained
	// to itself.
	EXPECT_EQ(kova_buf_chain_list(head, tail), KOVA_ERROR_INVALID_VALUE) << "already in a list";
	EXPECT_EQ(kova_buf_chain_list(head, head), KOVA_ERROR_INVALID_VALUE);
	// Only the head of a list can be released. Releasing it also releases the middle and tail
	// buffers.
	EXPECT_EQ(kova_buf_dec_refcount(middle, nullptr), KOVA_ERROR_BAD_STATE) << "release the head instead";
	EXPECT_EQ(kova_mmap_destroy(map), KOVA_ERROR_BAD_STATE) << "buffers outstanding";
	EXPECT_EQ(kova_buf_inventory_destroy(inventory), KOVA_ERROR_BAD_STATE);

	ASSERT_EQ(kova_buf_dec_refcount(head, nullptr), KOVA_SUCCESS);
	EXPECT_EQ(kova_buf_dec_refcount(head, nullptr), KOVA_ERROR_BAD_STATE) << "already released";
	// Four gets succeed after one release, which shows the three listed buffers all returned to
	// the four-slot inventory.
	std::vector<kova_buf *> all(4);
	for (kova_buf *&buf : all)
		ASSERT_EQ(get(memory.data(), 1, memory.data(), 0, &buf), KOVA_SUCCESS) << "all three came back";
	for (kova_buf *buf : all)
		ASSERT_EQ(kova_buf_dec_refcount(buf, nullptr), KOVA_SUCCESS);
}

TEST_F(mmap_buf, resetting_the_data_length_keeps_the_data_pointer)
{
	start_both();
	kova_buf *buf = nullptr;
	// The data part starts 4 bytes into a 64-byte buffer and is 32 bytes long.
	ASSERT_EQ(get(memory.data(), 64, memory.data() + 4, 32, &buf), KOVA_SUCCESS);
	// The reset sets the data length to 0 but leaves the data pointer at its 4-byte offset.
	ASSERT_EQ(kova_buf_reset_data_len(buf), KOVA_SUCCESS);
	void *data = nullptr;
	size_t data_len = 1;
	ASSERT_EQ(kova_buf_get_data(buf, &data), KOVA_SUCCESS);
	ASSERT_EQ(kova_buf_get_data_len(buf, &data_len), KOVA_SUCCESS);
	EXPECT_EQ(data, memory.data() + 4);
	EXPECT_EQ(data_len, 0u);
	ASSERT_EQ(kova_buf_dec_refcount(buf, nullptr), KOVA_SUCCESS);
}

} // namespace

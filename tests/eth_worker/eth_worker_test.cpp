// The companion's Ethernet workers: their command map, the sizes they refuse, and real frames over a
// veth pair between two namespaces (root needed; under CI a missing prerequisite fails).
#include "companion/worker/eth_worker.hpp"

#include "kova_exception.hpp"
#include "sdk_eth/eth_fixture.hpp"
#include "support/bounded_call.hpp"
#include "support/worker_thread.hpp"
#include "support/eventually.hpp"
#include "support/fixed_dpdk_port.hpp"
#include "support/kova_throws.hpp"
#include "utility/eth_common.hpp"

#include <kova/test_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kova::bench::companion::worker {
namespace {

using kova::sdk_eth_test::namespace_thread;
using kova::sdk_eth_test::queue_resources;
using kova::test::fixed_dpdk_port;
using kova::test::thrown_by;

using worker_thread = kova::test::worker_thread<worker>;

// Encodes a command with the function under test, so each test starts from a map the decoder
// accepts and changes only what it means to break; burst defaults to 8 and flags to 0.
attribute_map command_map(uint32_t count, uint32_t size, uint32_t burst = 8, uint32_t flags = 0)
{
	return create_eth_worker_command_to_map({count, size, burst, flags});
}

TEST(eth_worker_command, the_map_holds_four_keys_and_reads_back_the_same_command)
{
	// The buffer size is the largest uint32_t, 4294967295, so a round trip that narrowed the value
	// or dropped digits would show both in the stored string and in the value read back.
	create_eth_worker_command const command{7, 4294967295U, 64, 3};
	attribute_map map = create_eth_worker_command_to_map(command);
	EXPECT_EQ(map.size(), 4U);
	EXPECT_EQ(map.at("buffer-size"), "4294967295");
	// A key the decoder does not know is added before decoding, to show that it is left alone
	// rather than refused.
	map["unknown"] = "ignored";
	create_eth_worker_command const back = create_eth_worker_command_from_map(map);
	EXPECT_EQ(back.buffer_count, 7U);
	EXPECT_EQ(back.buffer_size, 4294967295U);
	EXPECT_EQ(back.burst_size, 64U);
	EXPECT_EQ(back.flags, 3U);
}

TEST(eth_worker_command, a_missing_key_or_a_value_without_digits_is_refused)
{
	// Each case names one key to erase (null for none), pairs to overwrite and the exact message.
	// The rows pin the order of the checks: a missing key gives the bare message even when another
	// value is also bad, and with burst-size and flags both unreadable the burst-size message
	// wins.
	struct bad_map {
		const char *remove;
		std::vector<std::pair<const char *, const char *>> set;
		const char *message;
	} const cases[] = {
		{"flags", {}, "[BUG] invalid create_eth_worker_command"},
		{"buffer-size", {{"flags", "x"}}, "[BUG] invalid create_eth_worker_command"},
		{nullptr, {{"burst-size", "x"}, {"flags", "y"}}, "[BUG] invalid create_eth_worker_command - burst size is not a number"},
		{nullptr, {{"buffer-count", "abc"}}, "[BUG] invalid create_eth_worker_command - buffer count is not a number"},
	};
	for (auto const &c : cases) {
		attribute_map map = command_map(4, 64);
		if (c.remove != nullptr)
			map.erase(c.remove);
		for (auto const &[key, value] : c.set)
			map[key] = value;
		auto const error = thrown_by([&] { create_eth_worker_command_from_map(map); });
		EXPECT_EQ(error.code(), KOVA_ERROR_INVALID_VALUE);
		EXPECT_STREQ(error.what(), c.message);
	}
	// A value that starts with digits is read up to the first non-digit: "12abc" yields 12, so
	// only a value with no leading digit is refused.
	attribute_map trailing = command_map(4, 64);
	trailing["buffer-size"] = "12abc";
	EXPECT_EQ(create_eth_worker_command_from_map(trailing).buffer_size, 12U);
}

class eth_worker_veth : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The test control state is reset here and again in TearDown, so a forced result, injected
		// status or enabled trace of one test cannot reach the next.
		kova_test_reset();
		if (!net.ready()) {
			// Under CI the missing namespaces fail the test, so a runner without root cannot pass
			// by skipping; FAIL() returns from SetUp, so the skip below is then not reached.
			if (kova::sdk_eth_test::under_ci())
				FAIL() << "cannot create network namespaces and a veth pair (root needed)";
			GTEST_SKIP() << "cannot create network namespaces and a veth pair (root needed)";
		}
		kova::sdk_eth_test::use_interfaces(net.a(), net.b());
	}
	void TearDown() override { kova_test_reset(); }

	// The status of the read is ignored, so a failed read returns every counter at the zero it was
	// initialised with.
	kova_test_eth_counters counters_of(const std::string &iface)
	{
		kova_test_eth_counters counters{};
		kova_test_eth_get_counters(iface.c_str(), &counters);
		return counters;
	}

	kova::sdk_eth_test::veth_namespaces net{"kvw"};
	fixed_dpdk_port port{2};
};

TEST_F(eth_worker_veth, sizes_a_worker_cannot_hold_are_refused_before_anything_is_made)
{
	// The first three rows give each kind 13 bytes, one short of the 14-byte Ethernet header; the
	// bidirectional worker also refuses 7 buffers, and the last rows refuse a count of 0 and a
	// count and size whose product, 65536 × 65536 = 4294967296, does not fit in 32 bits.
	struct size_case {
		const char *type;
		uint32_t count;
		uint32_t size;
		kova_error code;
	} const cases[] = {
		{"eth_send", 8, 13, utility::eth_error_too_small_for_header},
		{"eth_recv", 8, 13, utility::eth_error_too_small_for_header},
		{"eth_bidir", 8, 13, utility::eth_error_too_small_for_header},
		{"eth_bidir", 7, 64, KOVA_ERROR_INVALID_VALUE}, {"eth_send", 65536, 65536, KOVA_ERROR_INVALID_VALUE},
		{"eth_recv", 0, 64, KOVA_ERROR_INVALID_VALUE},
	};
	kova::sdk_eth_test::run_in_namespace(net.a(), [&] {
		queue_resources res{0, 1, 64};
		for (auto const &c : cases) {
			SCOPED_TRACE(std::string{c.type} + " " + std::to_string(c.count) + " x " + std::to_string(c.size));
			attribute_map const map = command_map(c.count, c.size);
			auto const error = thrown_by([&] {
				if (std::string{c.type} == "eth_send")
					create_eth_send_worker(1, map, res.dev);
				else if (std::string{c.type} == "eth_recv")
					create_eth_recv_worker(1, map, res.dev, &port);
				else
					create_eth_bidir_worker(1, map, res.dev, &port);
			});
			EXPECT_EQ(error.code(), c.code) << error.what();
		}
		// A bare header is the smallest frame every kind takes.
		attribute_map const smallest = command_map(8, 14);
		// Each worker is a temporary destroyed at the end of its statement, so the three are made
		// and torn down one after another, each with a 14-byte frame size.
		EXPECT_STREQ(create_eth_send_worker(1, smallest, res.dev)->get_type(), "eth_send");
		EXPECT_STREQ(create_eth_recv_worker(1, smallest, res.dev, &port)->get_type(), "eth_recv");
		EXPECT_STREQ(create_eth_bidir_worker(1, smallest, res.dev, &port)->get_type(), "eth_bidir");
	});
}

TEST_F(eth_worker_veth, the_flag_bits_turn_the_send_queues_checksum_offloads_on)
{
	// Flag bit 0 turns the L3 checksum offload on and bit 1 the L4 one: 3 gives both, 1 only L3, 2
	// only L4, and 4, with neither bit set, leaves both off.
	struct flag_case {
		uint32_t flags;
		const char *l3;
		const char *l4;
	} const cases[] = {
		{3, "kova_eth_txq_set_l3_chksum_offload(1)", "kova_eth_txq_set_l4_chksum_offload(1)"},
		{1, "kova_eth_txq_set_l3_chksum_offload(1)", "kova_eth_txq_set_l4_chksum_offload(0)"},
		{2, "kova_eth_txq_set_l3_chksum_offload(0)", "kova_eth_txq_set_l4_chksum_offload(1)"},
		{4, "kova_eth_txq_set_l3_chksum_offload(0)", "kova_eth_txq_set_l4_chksum_offload(0)"},
	};
	kova::sdk_eth_test::run_in_namespace(net.a(), [&] {
		queue_resources res{0, 1, 64};
		for (auto const &c : cases) {
			SCOPED_TRACE(c.flags);
			kova_test_trace_enable(1);
			auto const made = create_eth_send_worker(1, command_map(4, 64, 4, c.flags), res.dev);
			// The first read, with no buffer, gives the trace's length; the second is allowed size
			// + 1 bytes, which std::string's data() holds together with its terminator.
			std::string trace(kova_test_trace_read(nullptr, 0), '\0');
			kova_test_trace_read(trace.data(), trace.size() + 1);
			EXPECT_NE(trace.find(std::string{c.l3} + "\n"), std::string::npos) << trace;
			EXPECT_NE(trace.find(std::string{c.l4} + "\n"), std::string::npos) << trace;
			EXPECT_STREQ(made->get_type(), "eth_send");
		}
	});
}

// An "eth_send" worker in namespace a; a receive queue in namespace b takes `frames` frames.
TEST_F(eth_worker_veth, a_send_worker_s_frames_arrive_with_the_template_header_and_fill)
{
	constexpr uint64_t frames = 10000;
	constexpr uint32_t tasks = 256;
	// Plain counters, not atomics: only the receiver thread changes them, and the main thread
	// reads them only after joining that thread.
	struct receiver_state {
		uint64_t received = 0;
		uint64_t mismatches = 0;
	} rx;
	std::atomic<bool> ready{false};
	std::atomic<bool> enough{false};
	namespace_thread receiver{net.b(), [&] {
		queue_resources res{1, tasks, 2048};
		// A frame counts as matching only if it is 64 bytes, starts with the 14-byte template
		// header and holds the fill byte everywhere after it; any other frame is counted in
		// mismatches as well as in received.
		auto on_ok = [](kova_task *task, kova_data, kova_data user) {
			auto *st = static_cast<receiver_state *>(user.ptr);
			kova_buf *pkt = kova_eth_rxq_task_recv_get_pkt(reinterpret_cast<kova_eth_rxq_task_recv *>(task));
			void *data = nullptr;
			std::size_t len = 0;
			kova_buf_get_data(pkt, &data);
			kova_buf_get_data_len(pkt, &len);
			auto const *bytes = static_cast<const uint8_t *>(data);
			bool same = len == 64 && std::memcmp(bytes, eth_frame_header, 14) == 0;
			for (std::size_t i = 14; same && i < len; ++i)
				same = bytes[i] == eth_frame_fill;
			if (!same)
				++st->mismatches;
			++st->received;
			// The data length is reset and the same task resubmitted, so the 256 tasks stay posted
			// for the frames that follow.
			kova_buf_reset_data_len(pkt);
			kova_task_submit(task);
		};
		// A task completed through this second callback does nothing and is not resubmitted, so it
		// drops out of the posted set.
		auto ignore = [](kova_task *, kova_data, kova_data) {};
		utility::eth_rxq queue{{0, 1518, tasks, tasks}, kova_data{.ptr = &rx}, res.dev, res.pe, &port};
		queue.configure_task_pool({on_ok, ignore});
		queue.start();
		// One receive task per buffer is submitted before ready is set, so the sender cannot start
		// before the receives exist.
		for (kova_buf *buf : res.buffers)
			kova_task_submit(kova_eth_rxq_task_recv_as_kova_task(queue.create_task(buf, kova_data{})));
		ready = true;
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
		// The loop drives the progress engine until 10000 frames are counted or 60 s pass, and
		// enough is set whichever of the two ended it.
		while (rx.received < frames && std::chrono::steady_clock::now() < deadline)
			kova_pe_progress(res.pe);
		enough = true;
	}};
	// The receiver ending early also stops the wait, so a receiver thread that ended during its
	// set-up is not waited on for the whole bound.
	bool const receiving = kova::test::eventually([&] { return ready.load() || receiver.ended(); });
	EXPECT_TRUE(receiving) << "the receiver did not post its receives within 30 s";
	if (!receiving) {
		receiver.join(std::chrono::seconds{90});
		return;
	}
	std::string failure;
	::testing::internal::CaptureStdout();
	kova::sdk_eth_test::run_in_namespace(net.a(), [&] {
		queue_resources res{0, 1, 64};
		auto sender = create_eth_send_worker(3, command_map(64, 64, 64), res.dev);
		EXPECT_EQ(sender->get_id(), 3U);
		// The worker's thread is started from this thread while it is in namespace a, and so sends
		// on a's interface.
		worker_thread body{*sender};
		// The receiver gives up a minute after it started.
		EXPECT_TRUE(kova::test::eventually([&] { return enough.load() || receiver.ended(); }, std::chrono::seconds{90}))
			<< "the receiver did not end within 90 s";
		body.stop();
		failure = body.failure;
	});
	std::string const printed = ::testing::internal::GetCapturedStdout();
	receiver.join();
	EXPECT_EQ(failure, "");
	// A lower bound, not an exact count: the receiver checks its total only between progress
	// calls, after reaching 10000.
	EXPECT_GE(rx.received, frames) << "frames received within 60 s";
	EXPECT_EQ(rx.mismatches, 0U);
	EXPECT_NE(printed.find("Companion App transmitted "), std::string::npos) << printed;
	// The interface's count covers every frame the worker sent, including those after the receiver
	// stopped, so only a lower bound holds here too.
	EXPECT_GE(counters_of(net.a()).tx_frames, frames);
}

// Sends `count` template frames from namespace a through a plain send queue.
void send_from(const std::string &ns, uint32_t count)
{
	kova::sdk_eth_test::run_in_namespace(ns, [&] {
		std::vector<uint8_t> frame(64, eth_frame_fill);
		std::memcpy(frame.data(), eth_frame_header, 14);
		queue_resources res{0, count, 64, frame};
		struct state {
			uint32_t done = 0;
		} s;
		// Both callbacks count, so done reaches count once every task has completed, whether or
		// not each send succeeded.
		auto on_done = [](kova_task *, kova_data, kova_data user) { ++static_cast<state *>(user.ptr)->done; };
		utility::eth_txq queue{{0, 64, count, count, 0, 0}, kova_data{.ptr = &s}, res.dev, res.pe};
		queue.configure_task_pool({on_done, on_done});
		queue.start();
		for (kova_buf *buf : res.buffers)
			kova_task_submit(kova_eth_txq_task_send_as_kova_task(queue.create_task(buf, kova_data{})));
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
		while (s.done < count && std::chrono::steady_clock::now() < deadline)
			kova_pe_progress(res.pe);
		EXPECT_EQ(s.done, count) << "frames sent within 30 s";
	});
}

TEST_F(eth_worker_veth, a_bidirectional_worker_sends_only_what_it_received)
{
	::testing::internal::CaptureStdout();
	std::string failure;
	kova::sdk_eth_test::run_in_namespace(net.b(), [&] {
		queue_resources res{1, 1, 64};
		auto bidir = create_eth_bidir_worker(9, command_map(8, 64), res.dev, &port);
		EXPECT_STREQ(bidir->get_type(), "eth_bidir");
		{
			// Started from this thread, in namespace b.
			worker_thread body{*bidir};
			// The wait gives the worker time to post its receives; with nothing sent to it yet,
			// b's interface must not have sent a single frame.
			std::this_thread::sleep_for(std::chrono::milliseconds{200});
			// Four receives posted, nothing received: nothing sent.
			EXPECT_EQ(counters_of(net.b()).tx_frames, 0U);
			send_from(net.a(), 3);
			EXPECT_TRUE(kova::test::eventually([&] { return counters_of(net.b()).tx_frames >= 3; },
							   std::chrono::seconds{10}))
				<< "the worker did not send 3 frames within 10 s";
			body.stop();
			failure = body.failure;
		}
	});
	std::string const printed = ::testing::internal::GetCapturedStdout();
	EXPECT_EQ(failure, "");
	EXPECT_NE(printed.find("After create recv bufs = 4\n"), std::string::npos) << printed;
	EXPECT_NE(printed.find("After create send bufs = 8\n"), std::string::npos) << printed;
	EXPECT_NE(printed.find("Companion App sent 3 frames\nCompanion App received 3 frames\n"), std::string::npos)
		<< printed;
	// Read after the stop and still 3, so the worker sent nothing beyond the frames it received.
	EXPECT_EQ(counters_of(net.b()).tx_frames, 3U);
}

// A task that fails stops its worker: the thread ends by itself, without a terminate, and raises
// the failure.
TEST_F(eth_worker_veth, a_failed_task_ends_the_worker_s_thread_by_itself)
{
	// The bidirectional worker reports a receive failure: it sends only after receiving, as the
	// test above shows, so its first completion is a receive, while the send worker's is a send.
	struct failure_case {
		const char *type;
		const char *failure;
	} const cases[] = {
		{"eth_send", "eth_send worker 5: send task failed: KOVA_ERROR_IO_FAILED"},
		{"eth_recv", "eth_recv worker 5: receive task failed: KOVA_ERROR_IO_FAILED"},
		{"eth_bidir", "eth_bidir worker 5: receive task failed: KOVA_ERROR_IO_FAILED"},
	};
	kova::sdk_eth_test::run_in_namespace(net.b(), [&] {
		queue_resources res{1, 1, 64};
		for (auto const &c : cases) {
			SCOPED_TRACE(c.type);
			attribute_map const map = command_map(8, 64);
			std::unique_ptr<worker> made;
			if (std::string{c.type} == "eth_send")
				made = create_eth_send_worker(5, map, res.dev);
			else if (std::string{c.type} == "eth_recv")
				made = create_eth_recv_worker(5, map, res.dev, &port);
			else
				made = create_eth_bidir_worker(5, map, res.dev, &port);
			kova_test_inject_completion_status(nullptr, KOVA_ERROR_IO_FAILED, 1);
			worker_thread body{*made};
			// ended_within waits for the thread to end by itself; stop is called only afterwards,
			// so the end cannot have come from it.
			EXPECT_TRUE(body.ended_within(std::chrono::seconds{30}))
				<< "the worker's thread did not end within 30 s of its failed task";
			body.stop();
			EXPECT_EQ(body.failure, c.failure);
		}
	});
}

TEST_F(eth_worker_veth, a_worker_stopped_before_any_completion_counts_nothing)
{
	::testing::internal::CaptureStdout();
	kova::sdk_eth_test::run_in_namespace(net.b(), [&] {
		queue_resources res{1, 1, 64};
		// terminate is called before thread_proc, which then runs on this thread and returns
		// having counted nothing.
		auto receiver = create_eth_recv_worker(4, command_map(16, 2048), res.dev, &port);
		receiver->terminate();
		receiver->thread_proc();
	});
	std::string const printed = ::testing::internal::GetCapturedStdout();
	EXPECT_NE(printed.find("Companion App received 0 frames\n"), std::string::npos) << printed;
}

TEST_F(eth_worker_veth, an_inventory_that_refuses_to_stop_is_reported_and_the_teardown_goes_on)
{
	kova::sdk_eth_test::run_in_namespace(net.a(), [&] {
		queue_resources res{0, 1, 64};
		for (const char *type : {"eth_send", "eth_recv", "eth_bidir"}) {
			SCOPED_TRACE(type);
			attribute_map const map = command_map(8, 64);
			std::unique_ptr<worker> made;
			if (std::string{type} == "eth_send")
				made = create_eth_send_worker(1, map, res.dev);
			else if (std::string{type} == "eth_recv")
				made = create_eth_recv_worker(1, map, res.dev, &port);
			else
				made = create_eth_bidir_worker(1, map, res.dev, &port);
			// Armed after the worker is made, so only its teardown meets the forced
			// KOVA_ERROR_DRIVER, and only once.
			kova_test_force_result("kova_buf_inventory_stop", KOVA_ERROR_DRIVER, 1);
			kova_test_trace_enable(1);
			::testing::internal::CaptureStdout();
			::testing::internal::CaptureStderr();
			// Destroying the worker runs its teardown; a destructor is noexcept by default, so the
			// failed stop has to be reported rather than thrown.
			made.reset();
			std::string const err = ::testing::internal::GetCapturedStderr();
			std::string const out = ::testing::internal::GetCapturedStdout();
			std::string trace(kova_test_trace_read(nullptr, 0), '\0');
			kova_test_trace_read(trace.data(), trace.size() + 1);
			kova_test_trace_enable(0);
			EXPECT_EQ(out, "Failed to stop kova buf inventory\n");
			EXPECT_EQ(err, "");
			std::size_t const stop = trace.find("kova_buf_inventory_stop\n");
			ASSERT_NE(stop, std::string::npos) << trace;
			// From the failed stop on, the teardown still destroys the inventory, then stops and
			// destroys the mmap, in that order and with nothing between.
			EXPECT_EQ(trace.substr(stop), "kova_buf_inventory_stop\nkova_buf_inventory_destroy\nkova_mmap_stop\n"
						      "kova_mmap_destroy\n");
		}
	});
}

} // namespace
} // namespace kova::bench::companion::worker

// A receive queue's engine waiting on its notification handle wakes when a frame arrives from the
// wire, and sleeps while none does. Root only (namespaces); under CI a missing prerequisite fails.
#include "sdk_eth/eth_sides.hpp"
#include "support/engine_woken.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

namespace kova::sdk_eth_test {
namespace {

using kova::test::engine_woken;

// What the receiver thread saw: whether pe stayed unsignalled through a 150 ms idle wait, whether
// a frame woke it within 5 s, and how many receives completed.
struct waiting_receiver {
	bool slept_while_idle = false;
	bool woken_by_frame = false;
	uint64_t received = 0;
};

// Posts receives on device 1 and sleeps on the engine's handle; `armed` once the frame may come.
waiting_receiver receive_one_frame_waiting(std::atomic<bool> &armed)
{
	waiting_receiver result;
	// Four buffers of 2048 bytes, matching the queue size and the task count given below.
	queue_resources res{1, 4, 2048};
	kova_eth_rxq *rxq = nullptr;
	EXPECT_EQ(kova_eth_rxq_create(res.dev, 4, 2048, &rxq), KOVA_SUCCESS);
	if (rxq == nullptr) {
		armed = true;
		return result;
	}
	// User data is result.received itself, so the callback increments it directly; failures are
	// ignored.
	auto on_ok = [](kova_task *, kova_data, kova_data ctx_user) { ++*static_cast<uint64_t *>(ctx_user.ptr); };
	auto on_error = [](kova_task *, kova_data, kova_data) {};
	kova_ctx *ctx = kova_eth_rxq_as_kova_ctx(rxq);
	EXPECT_EQ(kova_eth_rxq_set_type(rxq, KOVA_ETH_RXQ_TYPE_REGULAR), KOVA_SUCCESS);
	EXPECT_EQ(kova_eth_rxq_task_recv_set_conf(rxq, on_ok, on_error, 4), KOVA_SUCCESS);
	EXPECT_EQ(kova_ctx_set_user_data(ctx, kova_data{.ptr = &result.received}), KOVA_SUCCESS);
	EXPECT_EQ(kova_pe_connect_ctx(res.pe, ctx), KOVA_SUCCESS);
	EXPECT_EQ(kova_ctx_start(ctx), KOVA_SUCCESS);
	// Queue 7 is the one the steering rules below forward to.
	EXPECT_EQ(kova_eth_rxq_apply_queue_id(rxq, 7), KOVA_SUCCESS);
	std::vector<kova_task *> posted;
	{
		steering rules{res.dev, 1, {7}};
		for (kova_buf *buf : res.buffers) {
			kova_eth_rxq_task_recv *task = nullptr;
			EXPECT_EQ(kova_eth_rxq_task_recv_allocate_init(rxq, buf, kova_data{}, &task), KOVA_SUCCESS);
			posted.push_back(kova_eth_rxq_task_recv_as_kova_task(task));
			EXPECT_EQ(kova_task_submit(posted.back()), KOVA_SUCCESS);
		}
		// One progress pass comes before the idle check. A wake within 150 ms, with no frame sent
		// yet, sets slept_while_idle to false.
		kova_pe_progress(res.pe);
		result.slept_while_idle = !engine_woken(res.pe, 150);
		// `armed` is raised only after the idle check, so the sender's frame cannot arrive during
		// it.
		armed = true;
		result.woken_by_frame = engine_woken(res.pe, 5000);
		// After the wake, pe is progressed for up to 5 s until the receive callback has run.
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
		while (result.received == 0 && std::chrono::steady_clock::now() < deadline)
			kova_pe_progress(res.pe);
	}
	kova_error stopped = kova_ctx_stop(ctx);
	for (int i = 0; stopped == KOVA_ERROR_IN_PROGRESS && i < 1000; ++i) {
		kova_pe_progress(res.pe);
		stopped = kova_ctx_stop(ctx);
	}
	EXPECT_EQ(stopped, KOVA_SUCCESS);
	for (kova_task *task : posted)
		EXPECT_EQ(kova_task_free(task), KOVA_SUCCESS);
	EXPECT_EQ(kova_eth_rxq_destroy(rxq), KOVA_SUCCESS);
	return result;
}

TEST(eth_wake, a_waiting_receive_queue_wakes_when_a_frame_arrives_and_sleeps_while_none_does)
{
	kova_test_reset();
	veth_namespaces net{"kvw"};
	if (!net.ready()) {
		if (under_ci())
			FAIL() << "cannot create network namespaces and a veth pair (root needed)";
		GTEST_SKIP() << "cannot create network namespaces and a veth pair (root needed)";
	}
	use_interfaces(net.a(), net.b());
	std::atomic<bool> armed{false};
	waiting_receiver got;
	// The receiver runs on its own thread in namespace b. `got` is written there and read here
	// only after join.
	namespace_thread receiver{net.b(), [&] { got = receive_one_frame_waiting(armed); }};
	// The receiver raises `armed` on every path once it started; its own waits end within seconds.
	bool const receiving = kova::test::eventually([&] { return armed.load() || receiver.ended(); });
	EXPECT_TRUE(receiving) << "the receive queue was not waiting for a frame within 30 s";
	// If the receiver never became ready, it is joined with a bound and nothing is sent.
	if (!receiving) {
		receiver.join(std::chrono::seconds{30});
		return;
	}
	send_result sent;
	// Sends one 64-byte frame through device 0 from namespace a, after the receiver has raised
	// `armed`.
	run_in_namespace(net.a(), [&] { sent = send_frames(0, {test_frame(64)}, 1); });
	receiver.join();
	EXPECT_EQ(sent.completed_ok, 1U);
	EXPECT_TRUE(got.slept_while_idle) << "signalled with nothing to report";
	EXPECT_TRUE(got.woken_by_frame) << "not woken by the frame within 5 s";
	EXPECT_EQ(got.received, 1U);
	// Resets again so this case's state does not reach the next test.
	kova_test_reset();
}

} // namespace
} // namespace kova::sdk_eth_test

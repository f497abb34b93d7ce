// Each side reads its peer's waiting flag plainly after moving the tail (head), so a peer that went
// to sleep on an older one right then must still be woken: at the side's next poll, when it arms to
// sleep itself, or when it stops. Both ends run in this process; the test plays the sleeping peer's
// half of that race by setting its flag in the ring, as its arm hook does.
#include "comch_internal.hpp"
#include "comch_side.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace lazy_wake {
namespace {

using kova::comch_test::buffers;
using kova::comch_test::consumer_side;
using kova::comch_test::producer_side;
using kova::comch_test::pump_until;
using kova::comch_test::side;
using kova::comch_test::unique_name;

constexpr uint32_t message_bytes = 4096;

// Two clients of a fresh name, a running consumer with one receive task, and a producer with two
// send tasks that knows the consumer.
struct channel {
	std::string name = unique_name("lazy");
	side consumer_client{name};
	side producer_client{name};
	std::unique_ptr<buffers> inbox;
	std::unique_ptr<buffers> outbox;
	std::unique_ptr<consumer_side> consumer;
	std::unique_ptr<producer_side> producer;
	uint32_t id = 0;

	bool open()
	{
		if (consumer_client.start() != KOVA_ERROR_IN_PROGRESS || producer_client.start() != KOVA_ERROR_IN_PROGRESS ||
		    !pump_until([&] {
			    consumer_client.progress();
			    producer_client.progress();
			    return consumer_client.state() == KOVA_CTX_STATE_RUNNING &&
				   producer_client.state() == KOVA_CTX_STATE_RUNNING;
		    }, 10000))
			return false;
		inbox = std::make_unique<buffers>(consumer_client.dev(), 1, message_bytes, false);
		outbox = std::make_unique<buffers>(producer_client.dev(), 2, message_bytes, true);
		consumer = std::make_unique<consumer_side>(consumer_client, *inbox, 1);
		if (!consumer->run())
			return false;
		id = consumer->id();
		producer = std::make_unique<producer_side>(producer_client, 2);
		return pump_until([&] {
			producer_client.progress();
			consumer_client.progress();
			auto const &announced = producer_client.recorded.announced;
			return std::find(announced.begin(), announced.end(), id) != announced.end();
		}, 10000);
	}
	kova::sdk::comch::ring_header &ring() { return *consumer->consumer->header; }
	// Rings of the consumer's doorbell (of the producer's: for_producer) since the last call.
	uint64_t rings(bool for_producer = false)
	{
		uint64_t count = 0;
		int const fd = for_producer ? consumer->consumer->producer_bell : consumer->consumer->consumer_bell;
		return ::read(fd, &count, sizeof(count)) == sizeof(count) ? count : 0;
	}
	// The send of outbox buffer i, submitted and progressed until its record is written.
	bool send(uint32_t i)
	{
		if (kova_task_submit(producer->task(outbox->at(i), id)) != KOVA_SUCCESS)
			return false;
		for (int round = 0; round < 10; ++round)
			kova_pe_progress(producer->pe);
		return true;
	}
	bool stop_producer()
	{
		return kova_ctx_stop(producer->ctx()) == KOVA_ERROR_IN_PROGRESS && pump_until([&] {
			kova_pe_progress(producer->pe);
			kova_ctx_states state = KOVA_CTX_STATE_STOPPING;
			kova_ctx_get_state(producer->ctx(), &state);
			return state == KOVA_CTX_STATE_IDLE;
		}, 5000);
	}
};

bool arm(kova_pe *pe)
{
	int handle = -1;
	return kova_pe_get_notification_handle(pe, &handle) == KOVA_SUCCESS &&
	       kova_pe_request_notification(pe) == KOVA_SUCCESS;
}

enum class then { polls, arms, stops };

struct lazy_wake_case {
	const char *name;
	then next;
};

TEST(comch_lazy_wake, a_consumer_asleep_on_an_older_tail_is_woken_and_one_not_waiting_is_never_rung)
{
	static const lazy_wake_case cases[] = {
		{"the producer polls again", then::polls},
		{"the producer arms to sleep", then::arms},
		{"the producer stops", then::stops},
	};
	for (const lazy_wake_case &c : cases) {
		SCOPED_TRACE(c.name);
		channel ch;
		ASSERT_TRUE(ch.open());
		// No receive is posted: the sends stay in flight with their records in the ring.
		ASSERT_TRUE(ch.send(0));
		ASSERT_TRUE(ch.send(1));
		ASSERT_EQ(ch.ring().lanes[0].tail.load(), 2 * kova::sdk::comch::record_bytes(message_bytes));
		ASSERT_TRUE(ch.producer->done.done.empty());
		EXPECT_EQ(ch.rings(), 0u) << "rung while the consumer was not waiting";

		// The consumer armed having read the tail before these records.
		ch.ring().consumer_waiting.store(1);
		switch (c.next) {
		case then::polls:
			kova_pe_progress(ch.producer->pe);
			break;
		case then::arms:
			ASSERT_TRUE(arm(ch.producer->pe));
			break;
		case then::stops:
			ASSERT_TRUE(ch.stop_producer());
			break;
		}
		EXPECT_EQ(ch.rings(), 1u);
		EXPECT_EQ(ch.ring().consumer_waiting.load(), 0u);

		// The woken consumer takes both messages and completes both sends (unless the producer stopped).
		consumer_side &consumer = *ch.consumer;
		ASSERT_NE(consumer.post(ch.inbox->at(0)), nullptr);
		ASSERT_TRUE(pump_until([&] { kova_pe_progress(consumer.pe); return consumer.done.ok == 1; }, 5000));
		if (c.next != then::stops) {
			kova_buf_reset_data_len(ch.inbox->at(0));
			ASSERT_EQ(kova_task_submit(consumer.done.done.back()), KOVA_SUCCESS);
			ASSERT_TRUE(pump_until([&] {
				kova_pe_progress(consumer.pe);
				kova_pe_progress(ch.producer->pe);
				return ch.producer->done.ok == 2;
			}, 5000));
			EXPECT_EQ(consumer.done.ok, 2u);
			EXPECT_EQ(ch.producer->done.failed, 0u);
		}
		EXPECT_EQ(ch.rings(), 0u) << "rung while the consumer was not waiting";
	}
}

TEST(comch_lazy_wake, a_producer_asleep_on_an_older_head_is_woken_and_one_not_waiting_is_never_rung)
{
	static const lazy_wake_case cases[] = {
		{"the consumer polls again, without a posted receive", then::polls},
		{"the consumer arms to sleep", then::arms},
	};
	for (const lazy_wake_case &c : cases) {
		SCOPED_TRACE(c.name);
		channel ch;
		ASSERT_TRUE(ch.open());
		ASSERT_TRUE(ch.send(0));
		consumer_side &consumer = *ch.consumer;
		ASSERT_NE(consumer.post(ch.inbox->at(0)), nullptr);
		ASSERT_TRUE(pump_until([&] { kova_pe_progress(consumer.pe); return consumer.done.ok == 1; }, 5000));
		for (int round = 0; round < 10; ++round)
			kova_pe_progress(consumer.pe);
		EXPECT_EQ(ch.rings(true), 0u) << "rung while the producer was not waiting";

		// The producer armed having read the head before that message was taken.
		kova::sdk::comch::lane_control &lane = ch.ring().lanes[0];
		lane.producer_waiting.store(1);
		if (c.next == then::polls)
			kova_pe_progress(consumer.pe);
		else
			ASSERT_TRUE(arm(consumer.pe));
		EXPECT_EQ(ch.rings(true), 1u);
		EXPECT_EQ(lane.producer_waiting.load(), 0u);
		ASSERT_TRUE(pump_until([&] { kova_pe_progress(ch.producer->pe); return ch.producer->done.ok == 1; }, 5000));
		EXPECT_EQ(ch.rings(true), 0u) << "rung while the producer was not waiting";
	}
}

} // namespace
} // namespace lazy_wake

// The producer reads the consumer's waiting flag plainly after publishing, so a consumer that went
// to sleep on an older tail right then must still be woken: at the producer's next poll, when the
// producer arms to sleep itself, or when it stops. Both ends run in this process; the test plays
// the consumer's half of that race by setting the flag in the ring, as its arm hook does.
#include "comch_internal.hpp"
#include "comch_side.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lazy_wake {
namespace {

using kova::comch_test::buffers;
using kova::comch_test::consumer_side;
using kova::comch_test::producer_side;
using kova::comch_test::pump_until;
using kova::comch_test::side;
using kova::comch_test::unique_name;

constexpr uint32_t message_bytes = 4096;

// Rings of the consumer's doorbell since the last call (the eventfd's count, taken).
uint64_t rings(const kova_comch_consumer *consumer)
{
	uint64_t count = 0;
	return ::read(consumer->consumer_bell, &count, sizeof(count)) == sizeof(count) ? count : 0;
}

enum class then { polls, arms, stops };

struct lazy_wake_case {
	const char *name;
	then producer;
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
		std::string const name = unique_name("lazy");
		side consumer_client{name};
		side producer_client{name};
		ASSERT_EQ(consumer_client.start(), KOVA_ERROR_IN_PROGRESS);
		ASSERT_EQ(producer_client.start(), KOVA_ERROR_IN_PROGRESS);
		ASSERT_TRUE(pump_until([&] {
			consumer_client.progress();
			producer_client.progress();
			return consumer_client.state() == KOVA_CTX_STATE_RUNNING &&
			       producer_client.state() == KOVA_CTX_STATE_RUNNING;
		}, 10000));
		buffers inbox{consumer_client.dev(), 1, message_bytes, false};
		consumer_side consumer{consumer_client, inbox, 1};
		ASSERT_TRUE(consumer.run());
		uint32_t const id = consumer.id();
		ASSERT_TRUE(pump_until([&] {
			producer_client.progress();
			consumer_client.progress();
			auto const &announced = producer_client.recorded.announced;
			return std::find(announced.begin(), announced.end(), id) != announced.end();
		}, 10000));
		kova::sdk::comch::ring_header &ring = *consumer.consumer->header;

		buffers outbox{producer_client.dev(), 2, message_bytes, true};
		producer_side producer{producer_client, 2};
		// No receive is posted: the sends stay in flight with their records in the ring.
		for (uint32_t i = 0; i < 2; ++i) {
			ASSERT_EQ(kova_task_submit(producer.task(outbox.at(i), id)), KOVA_SUCCESS);
			for (int round = 0; round < 10; ++round)
				kova_pe_progress(producer.pe);
		}
		ASSERT_EQ(ring.lanes[0].tail.load(), 2 * kova::sdk::comch::record_bytes(message_bytes));
		ASSERT_TRUE(producer.done.done.empty());
		EXPECT_EQ(rings(consumer.consumer), 0u) << "rung while the consumer was not waiting";

		// The consumer armed having read the tail before these records.
		ring.consumer_waiting.store(1);
		switch (c.producer) {
		case then::polls:
			kova_pe_progress(producer.pe);
			break;
		case then::arms: {
			int handle = -1;
			ASSERT_EQ(kova_pe_get_notification_handle(producer.pe, &handle), KOVA_SUCCESS);
			ASSERT_EQ(kova_pe_request_notification(producer.pe), KOVA_SUCCESS);
			break;
		}
			break;
		case then::stops:
			ASSERT_EQ(kova_ctx_stop(producer.ctx()), KOVA_ERROR_IN_PROGRESS);
			ASSERT_TRUE(pump_until([&] {
				kova_pe_progress(producer.pe);
				kova_ctx_states state = KOVA_CTX_STATE_STOPPING;
				kova_ctx_get_state(producer.ctx(), &state);
				return state == KOVA_CTX_STATE_IDLE;
			}, 5000));
			break;
		}
		EXPECT_EQ(rings(consumer.consumer), 1u);
		EXPECT_EQ(ring.consumer_waiting.load(), 0u);

		// The woken consumer takes both messages and completes both sends (unless the producer stopped).
		ASSERT_NE(consumer.post(inbox.at(0)), nullptr);
		ASSERT_TRUE(pump_until([&] { kova_pe_progress(consumer.pe); return consumer.done.ok == 1; }, 5000));
		if (c.producer != then::stops) {
			kova_buf_reset_data_len(inbox.at(0));
			ASSERT_EQ(kova_task_submit(consumer.done.done.back()), KOVA_SUCCESS);
			ASSERT_TRUE(pump_until([&] {
				kova_pe_progress(consumer.pe);
				kova_pe_progress(producer.pe);
				return producer.done.ok == 2;
			}, 5000));
			EXPECT_EQ(consumer.done.ok, 2u);
			EXPECT_EQ(producer.done.failed, 0u);
		}
		EXPECT_EQ(rings(consumer.consumer), 0u) << "rung while the consumer was not waiting";
	}
}

} // namespace
} // namespace lazy_wake

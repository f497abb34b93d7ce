// An engine waiting on its notification handle wakes when the comch peer in another process acts:
// a consumer when a message is written to its ring, a producer when its message is taken.
#include "comch_side.hpp"
#include "support/engine_woken.hpp"

#include "support/two_process.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using kova::comch_test::buffers;
using kova::comch_test::consumer_side;
using kova::comch_test::producer_side;
using kova::comch_test::pump_until;
using kova::comch_test::side;
using kova::comch_test::unique_name;
using kova::rdma_test::child;
using kova::rdma_test::control_line;
using kova::rdma_test::spawn;
using kova::rdma_test::wait_child;

// One buffer of this size on each side; the consumer checks every byte of it against sequence 7.
constexpr uint32_t message_bytes = 4096;

using kova::test::engine_woken;

// Sleeps on the handle while the peer holds back, then until the peer acts.
int sleep_until_the_peer_acts(kova_pe *pe, const control_line &line)
{
	// The first check must see no wake within 150 ms. 'W' then tells the parent this engine is
	// asleep, and the parent lets the peer act; the second check allows 5 s for the wake.
	CHILD_CHECK(!engine_woken(pe, 150)); // nothing to report: the engine must sleep, not spin
	line.send_byte('W');
	CHILD_CHECK(engine_woken(pe, 5000));
	return 0;
}

// A side that starts here, runs and reports 'R'.
int join_fresh(side &s, const control_line &line)
{
	// Start reports in-progress; run then progresses the engine until the client is running.
	CHILD_CHECK(s.start() == KOVA_ERROR_IN_PROGRESS);
	CHILD_CHECK(s.run());
	line.send_byte('R');
	return 0;
}

// With waits, the receive is posted first and the engine sleeps until the producer's message
// lands. Without it, the consumer posts only after the parent's 'G', which is the act that wakes a
// waiting producer.
int consumer_body(const std::string &name, const control_line &line, bool waits)
{
	side s{name};
	if (int const failed = join_fresh(s, line))
		return failed;
	buffers bufs{s.dev(), 1, message_bytes, false};
	consumer_side c{s, bufs, 1};
	CHILD_CHECK(c.run());
	uint32_t const id = c.id();
	// The id goes out as its raw bytes in host order; the parent relays them unchanged to the
	// producer.
	line.send_bytes({reinterpret_cast<const uint8_t *>(&id), reinterpret_cast<const uint8_t *>(&id) + sizeof(id)});
	if (waits) {
		CHILD_CHECK(c.post(bufs.at(0)) != nullptr);
		// One progress pass runs before the sleep check, so the check does not start with the post
		// still pending.
		kova_pe_progress(c.pe);
		if (int const failed = sleep_until_the_peer_acts(c.pe, line))
			return failed;
	} else {
		CHILD_CHECK(line.receive_byte(30000) == 'G');
		CHILD_CHECK(c.post(bufs.at(0)) != nullptr);
	}
	// Exactly one successful completion is expected, carrying the message the producer filled with
	// sequence 7.
	CHILD_CHECK(pump_until([&] { kova_pe_progress(c.pe); return !c.done.done.empty(); }, 5000));
	CHILD_CHECK(c.done.ok == 1);
	CHILD_CHECK(kova::comch_test::check_message(bufs.bytes(0), message_bytes) == 7);
	line.send_byte('d');
	// Blocks until the parent's 'q', so the side stays alive until both children have reported
	// 'd'.
	line.receive_byte(30000);
	return 0;
}

int producer_body(const std::string &name, const control_line &line, bool waits)
{
	side s{name};
	if (int const failed = join_fresh(s, line))
		return failed;
	std::vector<uint8_t> const id_bytes = kova::comch_test::receive_bytes_within(line, 30000);
	uint32_t consumer_id = 0;
	CHILD_CHECK(id_bytes.size() == sizeof(consumer_id), "no consumer id within 30 s");
	std::memcpy(&consumer_id, id_bytes.data(), sizeof(consumer_id));
	// The send task is made only once the client has recorded this consumer id as announced.
	CHILD_CHECK(pump_until([&] {
		s.progress();
		auto const &announced = s.recorded.announced;
		return std::find(announced.begin(), announced.end(), consumer_id) != announced.end();
	}, 5000));
	buffers bufs{s.dev(), 1, message_bytes, true};
	kova::comch_test::fill_message(bufs.bytes(0), message_bytes, 7);
	producer_side p{s, 1};
	kova_task *task = p.task(bufs.at(0), consumer_id);
	CHILD_CHECK(task != nullptr);
	if (waits) {
		CHILD_CHECK(kova_task_submit(task) == KOVA_SUCCESS);
		// No receive is posted on the other side yet, so 100 progress calls must leave the send
		// incomplete.
		for (int i = 0; i < 100; ++i)
			kova_pe_progress(p.pe);
		CHILD_CHECK(p.done.done.empty()); // no receive is posted yet
		if (int const failed = sleep_until_the_peer_acts(p.pe, line))
			return failed;
	} else {
		// The send is submitted after 'G', when the consumer is already asleep with its receive
		// posted.
		CHILD_CHECK(line.receive_byte(30000) == 'G');
		CHILD_CHECK(kova_task_submit(task) == KOVA_SUCCESS);
	}
	CHILD_CHECK(pump_until([&] { kova_pe_progress(p.pe); return !p.done.done.empty(); }, 5000));
	CHILD_CHECK(p.done.ok == 1);
	line.send_byte('d');
	line.receive_byte(30000);
	return 0;
}

struct wake_case {
	const char *name;
	bool consumer_waits;
};

TEST(comch_wake, a_waiting_engine_wakes_when_the_peer_acts_and_sleeps_while_it_does_not)
{
	// In each case exactly one side waits, because the producer is given the negation of
	// consumer_waits.
	static const wake_case cases[] = {
		{"consumer waits for a message", true},
		{"producer waits for its message to be taken", false},
	};
	for (const wake_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string const name = unique_name("wake");
		child consumer = spawn("", "", [&](const control_line &line) { return consumer_body(name, line, c.consumer_waits); });
		control_line const to_consumer{consumer.fd};
		// The consumer must report 'R' before the producer is spawned.
		ASSERT_EQ(to_consumer.receive_byte(10000), 'R');
		child producer = spawn("", "", [&](const control_line &line) { return producer_body(name, line, !c.consumer_waits); });
		control_line const to_producer{producer.fd};
		ASSERT_EQ(to_producer.receive_byte(10000), 'R');
		std::vector<uint8_t> const id = kova::comch_test::receive_bytes_within(to_consumer, 10000);
		EXPECT_FALSE(id.empty()) << "no consumer id from the consumer within 10 s";
		to_producer.send_bytes(id);
		// Only the waiter sends 'W'; only after it arrives does the actor get 'G'.
		control_line const &waiter = c.consumer_waits ? to_consumer : to_producer;
		control_line const &actor = c.consumer_waits ? to_producer : to_consumer;
		EXPECT_EQ(waiter.receive_byte(30000), 'W');
		actor.send_byte('G');
		EXPECT_EQ(to_consumer.receive_byte(30000), 'd');
		EXPECT_EQ(to_producer.receive_byte(30000), 'd');
		// 'q' releases both children, which then exit with status 0 unless a check failed.
		to_consumer.send_byte('q');
		to_producer.send_byte('q');
		EXPECT_EQ(wait_child(consumer, 30000), 0);
		EXPECT_EQ(wait_child(producer, 30000), 0);
	}
}

} // namespace

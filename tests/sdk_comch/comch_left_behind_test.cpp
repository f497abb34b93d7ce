// A producer or consumer left behind with tasks in flight (its destroy refused, as after a stalled
// run) outlives the destroy of its client: detaching it from its engine afterwards runs its stop,
// which still reaches the rings and the client it was made on.
#include "comch_side.hpp"

#include "support/two_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using kova::comch_test::buffers;
using kova::comch_test::completions;
using kova::comch_test::consumer_side;
using kova::comch_test::pump_until;
using kova::comch_test::side;
using kova::comch_test::unique_name;
using kova::rdma_test::child;
using kova::rdma_test::control_line;
using kova::rdma_test::spawn;
using kova::rdma_test::wait_child;

constexpr uint32_t left_message_bytes = 4096;

// A side that starts here, runs and reports 'R'.
int join_and_report(side &s, const control_line &line)
{
	CHILD_CHECK(s.start() == KOVA_ERROR_IN_PROGRESS);
	CHILD_CHECK(s.run());
	line.send_byte('R');
	return 0;
}

// A running consumer that never posts a receive: its producer's message stays in flight.
int silent_consumer(const std::string &name, const control_line &line)
{
	side s{name};
	if (int const failed = join_and_report(s, line))
		return failed;
	buffers bufs{s.dev(), 1, left_message_bytes, false};
	consumer_side c{s, bufs, 1};
	CHILD_CHECK(c.run());
	uint32_t const id = c.id();
	line.send_bytes({reinterpret_cast<const uint8_t *>(&id), reinterpret_cast<const uint8_t *>(&id) + sizeof(id)});
	line.receive_byte(60000);
	return 0;
}

// Sends one message that is never taken, leaves the producer behind, destroys the client and then
// the producer's engine.
int producer_left_behind(const std::string &name, const control_line &line)
{
	side s{name};
	if (int const failed = join_and_report(s, line))
		return failed;
	std::vector<uint8_t> const id_bytes = kova::comch_test::receive_bytes_within(line, 30000);
	uint32_t consumer_id = 0;
	CHILD_CHECK(id_bytes.size() == sizeof(consumer_id), "no consumer id within 30 s");
	std::memcpy(&consumer_id, id_bytes.data(), sizeof(consumer_id));
	CHILD_CHECK(pump_until([&] {
		s.progress();
		auto const &announced = s.recorded.announced;
		return std::find(announced.begin(), announced.end(), consumer_id) != announced.end();
	}, 5000));
	buffers bufs{s.dev(), 1, left_message_bytes, true};
	completions done;
	kova_pe *pe = nullptr;
	CHILD_CHECK(kova_pe_create(&pe) == KOVA_SUCCESS);
	kova_comch_producer *producer = nullptr;
	CHILD_CHECK(kova_comch_producer_create(s.connection(), &producer) == KOVA_SUCCESS);
	CHILD_CHECK(kova_comch_producer_task_send_set_conf(producer, kova::comch_test::on_success,
							   kova::comch_test::on_error, 1) == KOVA_SUCCESS);
	kova_ctx *ctx = kova_comch_producer_as_ctx(producer);
	CHILD_CHECK(kova_ctx_set_user_data(ctx, kova_data{.ptr = &done}) == KOVA_SUCCESS);
	CHILD_CHECK(kova_pe_connect_ctx(pe, ctx) == KOVA_SUCCESS);
	CHILD_CHECK(kova_ctx_start(ctx) == KOVA_SUCCESS);
	kova_comch_producer_task_send *send = nullptr;
	CHILD_CHECK(kova_comch_producer_task_send_alloc_init(producer, bufs.at(0), nullptr, 0, consumer_id, &send) ==
		    KOVA_SUCCESS);
	CHILD_CHECK(kova_task_submit(kova_comch_producer_task_send_as_task(send)) == KOVA_SUCCESS);
	for (int i = 0; i < 100; ++i)
		kova_pe_progress(pe);
	CHILD_CHECK(done.done.empty()); // the consumer posted no receive
	CHILD_CHECK(kova_comch_producer_destroy(producer) == KOVA_ERROR_BAD_STATE);
	CHILD_CHECK(s.destroy_client() == KOVA_SUCCESS);
	CHILD_CHECK(kova_pe_destroy(pe) == KOVA_ERROR_BAD_STATE); // detaches the producer, running its stop
	line.send_byte('d');
	return 0;
}

TEST(comch_left_behind, a_producer_left_with_a_send_in_flight_outlives_its_clients_destroy)
{
	std::string const name = unique_name("left");
	child consumer = spawn("", "", [&](const control_line &line) { return silent_consumer(name, line); });
	control_line const to_consumer{consumer.fd};
	ASSERT_EQ(to_consumer.receive_byte(10000), 'R');
	child producer = spawn("", "", [&](const control_line &line) { return producer_left_behind(name, line); });
	control_line const to_producer{producer.fd};
	ASSERT_EQ(to_producer.receive_byte(10000), 'R');
	std::vector<uint8_t> const id = kova::comch_test::receive_bytes_within(to_consumer, 10000);
	EXPECT_FALSE(id.empty()) << "no consumer id from the consumer within 10 s";
	to_producer.send_bytes(id);
	EXPECT_EQ(to_producer.receive_byte(30000), 'd');
	EXPECT_EQ(wait_child(producer, 30000), 0) << "128 + the signal when the producer's stop crashed";
	to_consumer.send_byte('q');
	EXPECT_EQ(wait_child(consumer, 30000), 0);
}

TEST(comch_left_behind, a_consumer_left_with_a_receive_posted_outlives_its_clients_destroy)
{
	std::string const name = unique_name("left");
	child c = spawn("", "", [&](const control_line &) {
		side s{name};
		CHILD_CHECK(s.start() == KOVA_ERROR_IN_PROGRESS);
		CHILD_CHECK(s.run());
		buffers bufs{s.dev(), 1, left_message_bytes, false};
		completions done;
		kova_pe *pe = nullptr;
		CHILD_CHECK(kova_pe_create(&pe) == KOVA_SUCCESS);
		kova_comch_consumer *consumer = nullptr;
		CHILD_CHECK(kova_comch_consumer_create(s.connection(), bufs.mmap(), &consumer) == KOVA_SUCCESS);
		CHILD_CHECK(kova_comch_consumer_task_post_recv_set_conf(consumer, kova::comch_test::on_success,
									  kova::comch_test::on_error, 1) == KOVA_SUCCESS);
		kova_ctx *ctx = kova_comch_consumer_as_ctx(consumer);
		CHILD_CHECK(kova_ctx_set_user_data(ctx, kova_data{.ptr = &done}) == KOVA_SUCCESS);
		CHILD_CHECK(kova_pe_connect_ctx(pe, ctx) == KOVA_SUCCESS);
		CHILD_CHECK(kova_ctx_start(ctx) == KOVA_ERROR_IN_PROGRESS);
		CHILD_CHECK(pump_until([&] {
			kova_pe_progress(pe);
			s.progress();
			kova_ctx_states state = KOVA_CTX_STATE_IDLE;
			kova_ctx_get_state(ctx, &state);
			return state == KOVA_CTX_STATE_RUNNING;
		}, 5000));
		kova_comch_consumer_task_post_recv *recv = nullptr;
		CHILD_CHECK(kova_comch_consumer_task_post_recv_alloc_init(consumer, bufs.at(0), &recv) == KOVA_SUCCESS);
		CHILD_CHECK(kova_task_submit(kova_comch_consumer_task_post_recv_as_task(recv)) == KOVA_SUCCESS);
		kova_pe_progress(pe);
		CHILD_CHECK(done.done.empty());
		CHILD_CHECK(kova_comch_consumer_destroy(consumer) == KOVA_ERROR_BAD_STATE);
		CHILD_CHECK(s.destroy_client() == KOVA_SUCCESS);
		// Its stop tells the client's server that it is gone: a client already destroyed sends nothing.
		CHILD_CHECK(kova_pe_destroy(pe) == KOVA_ERROR_BAD_STATE);
		return 0;
	});
	EXPECT_EQ(wait_child(c, 30000), 0) << "128 + the signal when the consumer's stop crashed";
}

} // namespace

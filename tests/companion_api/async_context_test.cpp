// Tests for companion/api/async_context.cpp, over an in-memory connection with
// injected time.
#include "companion/api/async_context.hpp"

#include "kova_exception.hpp"
#include "protocol_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace api = kova::bench::companion::api;
namespace v1 = kova::bench::companion::api::v1;
namespace test = kova::bench::companion::api::test;
using api::message_buffer;
using api::async::context;
using clock_type = std::chrono::steady_clock;

namespace {

// Printed to standard output whenever a message arrives whose id no pending request holds; it is
// compared in full, newline included.
constexpr char ignored_line[] = "[companion comms async] Ignoring message received with no registered recipient.\n";

// What one callback was called with.
struct call {
	// This is the id the recorder bound to the callback, not one read from the reply, so a reply
	// routed to the wrong request shows up here.
	uint64_t request_id;
	// Set when the request failed, whether by an error response, an expiry or a dead link. The
	// reply then holds the raw frame received, or nothing when no frame came.
	kova::optional<v1::error_response> error;
	std::vector<char> reply;
};

// Keeps every callback call in order of arrival, so tests can check both count and order.
struct recorder {
	std::vector<call> calls;

	// The callback captures this, so the recorder must outlive the context's pending callbacks.
	// The reply content is copied because the buffer is only lent for the call.
	api::async::reply_callback for_request(uint64_t id)
	{
		return [this, id](kova::optional<v1::error_response> error, const message_buffer &reply) {
			calls.push_back({id, std::move(error), reply.get_content()});
		};
	}
};

// Sends a stop_worker_request under the given id, due after timeout_s seconds. The result is
// send_async's, which is false when the connection refuses the send.
bool send_request(context &ctx, uint64_t id, api::async::reply_callback callback, int64_t timeout_s = 15)
{
	message_buffer buffer = test::encoded(v1::stop_worker_request{id, 1});
	return ctx.send_async(buffer, std::move(callback), timeout_s);
}

// Now, which is before the deadline of any request sent just before.
clock_type::time_point soon()
{
	return clock_type::now();
}

// 100 ms past the given number of seconds from now, so a request sent just before with that
// timeout is strictly past its deadline.
clock_type::time_point after(int64_t seconds)
{
	return clock_type::now() + std::chrono::seconds{seconds} + std::chrono::milliseconds{100};
}

} // namespace

TEST(async_context, a_reply_reaches_the_request_with_its_id)
{
	test::fake_connection link;
	context ctx{&link};
	recorder r;
	// Each request is written to the link as it is sent, not at the next poll.
	ASSERT_TRUE(send_request(ctx, 1, r.for_request(1)));
	ASSERT_TRUE(send_request(ctx, 2, r.for_request(2)));
	ASSERT_EQ(link.sent.size(), 2u);

	// With nothing queued, poll returns false.
	EXPECT_FALSE(ctx.poll(soon()));
	// Only id 2 is answered; request 1 stays pending and its callback is not called.
	link.queue(v1::stop_worker_response{2});
	EXPECT_TRUE(ctx.poll(soon()));
	ASSERT_EQ(r.calls.size(), 1u);
	EXPECT_EQ(r.calls[0].request_id, 2u);
	EXPECT_FALSE(r.calls[0].error.has_value());
	EXPECT_EQ(r.calls[0].reply, test::encoded(v1::stop_worker_response{2}).get_content());

	// Replied requests leave the table: a second reply finds no recipient.
	link.queue(v1::stop_worker_response{2});
	// Captured to check that the stray reply is only logged.
	testing::internal::CaptureStdout();
	EXPECT_TRUE(ctx.poll(soon()));
	EXPECT_EQ(testing::internal::GetCapturedStdout(), ignored_line);
	EXPECT_EQ(r.calls.size(), 1u);
}

TEST(async_context, a_keep_alive_is_answered_with_its_id_and_nothing_else_happens)
{
	test::fake_connection link;
	context ctx{&link};
	recorder r;
	// A 1 s timeout, so the poll at after(1) is past the request's deadline.
	ASSERT_TRUE(send_request(ctx, 5, r.for_request(5), 1));
	link.queue(v1::keep_alive_request{5});

	// Even past the request's deadline, the keep-alive poll expires nothing.
	EXPECT_FALSE(ctx.poll(after(1)));
	EXPECT_TRUE(r.calls.empty());
	// The context answers the keep-alive by itself: the second frame sent is a keep_alive_response
	// under the keep-alive's id, and the poll still returns false.
	ASSERT_EQ(link.sent.size(), 2u);
	EXPECT_EQ(link.sent[1].get_content(), test::encoded(v1::keep_alive_response{5}).get_content());

	link.queue(v1::stop_worker_response{5});
	EXPECT_TRUE(ctx.poll(soon()));
	ASSERT_EQ(r.calls.size(), 1u);
	EXPECT_FALSE(r.calls[0].error.has_value());
}

TEST(async_context, a_request_without_reply_expires_once_at_its_deadline_and_the_link_dies)
{
	test::fake_connection link;
	context ctx{&link};
	recorder r;
	ASSERT_TRUE(send_request(ctx, 3, r.for_request(3), 15));
	ASSERT_TRUE(send_request(ctx, 4, r.for_request(4), 30));

	EXPECT_FALSE(ctx.poll(soon()));
	EXPECT_TRUE(r.calls.empty());
	EXPECT_FALSE(ctx.link_failure().has_value());
	// Request 3 passes its 15 s deadline and expires with KOVA_ERROR_TIME_OUT "Shutting down". Its
	// expiry fails the link, so request 4, due at 30 s, fails in the same poll with the same code
	// and message under its own id.
	EXPECT_FALSE(ctx.poll(after(15)));
	// The request still pending waits on a dead link: it fails with the first one, at once.
	ASSERT_EQ(r.calls.size(), 2u);
	EXPECT_EQ(r.calls[0].request_id, 3u);
	ASSERT_TRUE(r.calls[0].error.has_value());
	EXPECT_EQ(r.calls[0].error.value(), (v1::error_response{3, KOVA_ERROR_TIME_OUT, "Shutting down"}));
	EXPECT_TRUE(r.calls[0].reply.empty());
	EXPECT_EQ(r.calls[1].request_id, 4u);
	EXPECT_EQ(r.calls[1].error.value(), (v1::error_response{4, KOVA_ERROR_TIME_OUT, "Shutting down"}));
	// The link's own failure is recorded under id 0.
	EXPECT_EQ(ctx.link_failure().value(), (v1::error_response{0, KOVA_ERROR_TIME_OUT, "Shutting down"}));

	// Later polls, even past request 4's deadline, call nothing: each callback runs once.
	EXPECT_FALSE(ctx.poll(after(15)));
	EXPECT_FALSE(ctx.poll(after(30)));
	EXPECT_EQ(r.calls.size(), 2u);
}

TEST(async_context, on_a_dead_link_a_later_request_fails_at_once_with_the_first_failure)
{
	struct case_ {
		const char *name;
		bool by_expiry;
		v1::error_response first;
	};
	// The link dies either by expiry, which records "Shutting down", or through fail_link with a
	// message of the test's choosing. The expiry case's expected failure must equal what expiry
	// records.
	for (const case_ &c : {case_{"an expired request", true, {0, 9, "Shutting down"}},
			       case_{"a send that timed out", false, {0, 9, "Timed out waiting to send message"}}}) {
		SCOPED_TRACE(c.name);
		test::fake_connection link;
		context ctx{&link};
		recorder r;
		if (c.by_expiry) {
			ASSERT_TRUE(send_request(ctx, 1, r.for_request(1), 1));
			EXPECT_FALSE(ctx.poll(after(1)));
		} else {
			ctx.fail_link(c.first.error_code, c.first.message);
		}
		// A second failure does not replace the first.
		ctx.fail_link(KOVA_ERROR_IO_FAILED, "later");
		std::size_t const sent_before = link.sent.size();
		std::size_t const calls_before = r.calls.size();

		// On a dead link send_async still returns true but writes nothing. The request fails at
		// the next poll with the first failure's code and message under its own id.
		ASSERT_TRUE(send_request(ctx, 2, r.for_request(2), 300));
		EXPECT_EQ(link.sent.size(), sent_before);
		EXPECT_FALSE(ctx.poll(soon()));
		ASSERT_EQ(r.calls.size(), calls_before + 1);
		EXPECT_EQ(r.calls.back().request_id, 2u);
		EXPECT_EQ(r.calls.back().error.value(), (v1::error_response{2, c.first.error_code, c.first.message}));

		// Nothing is read from the link any more.
		link.queue(v1::stop_worker_response{2});
		// Once the link is dead the context reads nothing, so the queued reply is not handled and
		// poll returns false.
		EXPECT_FALSE(ctx.poll(soon()));
	}
}

TEST(async_context, a_reply_for_a_duplicated_id_is_ignored_and_both_expire)
{
	test::fake_connection link;
	context ctx{&link};
	recorder r;
	ASSERT_TRUE(send_request(ctx, 7, r.for_request(7)));
	// The second registration under id 7 takes nothing away from the first: both stay pending.
	ASSERT_TRUE(send_request(ctx, 7, r.for_request(7)));
	link.queue(v1::stop_worker_response{7});
	testing::internal::CaptureStdout();
	// The reply for 7 reaches neither request; it is logged as having no recipient.
	EXPECT_TRUE(ctx.poll(soon()));
	EXPECT_EQ(testing::internal::GetCapturedStdout(), ignored_line);
	EXPECT_TRUE(r.calls.empty());

	// Both expire at their deadline with KOVA_ERROR_TIME_OUT.
	EXPECT_FALSE(ctx.poll(after(15)));
	ASSERT_EQ(r.calls.size(), 2u);
	for (const call &c : r.calls)
		EXPECT_EQ(c.error->error_code, KOVA_ERROR_TIME_OUT);
}

TEST(async_context, an_error_response_reaches_its_request_as_the_error)
{
	test::fake_connection link;
	context ctx{&link};
	recorder r;
	ASSERT_TRUE(send_request(ctx, 8, r.for_request(8)));
	// The error response is handed over both as the parsed error and as the raw frame.
	link.queue(v1::error_response{8, KOVA_ERROR_NOT_FOUND, "No such worker"});
	EXPECT_TRUE(ctx.poll(soon()));
	ASSERT_EQ(r.calls.size(), 1u);
	EXPECT_EQ(r.calls[0].error.value(), (v1::error_response{8, KOVA_ERROR_NOT_FOUND, "No such worker"}));
	EXPECT_EQ(r.calls[0].reply,
		  test::encoded(v1::error_response{8, KOVA_ERROR_NOT_FOUND, "No such worker"}).get_content());
}

TEST(async_context, a_malformed_error_response_still_completes_its_request)
{
	test::fake_connection link;
	context ctx{&link};
	recorder r;
	ASSERT_TRUE(send_request(ctx, 8, r.for_request(8)));
	// The context takes this frame as an error_response to request 8 but cannot parse it. The
	// request still completes, with KOVA_ERROR_INVALID_VALUE and a message naming the failed body
	// read.
	link.queue_raw(message_buffer{test::header(1, 24, 1, 8, 24)});
	EXPECT_TRUE(ctx.poll(soon()));
	ASSERT_EQ(r.calls.size(), 1u);
	ASSERT_TRUE(r.calls[0].error.has_value());
	EXPECT_EQ(r.calls[0].error->error_code, KOVA_ERROR_INVALID_VALUE);
	EXPECT_EQ(r.calls[0].error->message,
		  "Unable to parse malformed error_response: Failed to read from body (offset: 0)");
}

TEST(async_context, a_throwing_callback_leaves_the_table_consistent)
{
	test::fake_connection link;
	context ctx{&link};
	int thrower_calls = 0;
	recorder r;
	// This callback throws each time it is called, and the poll must pass the exception on.
	ASSERT_TRUE(send_request(ctx, 1, [&](auto, const auto &) {
		++thrower_calls;
		throw std::runtime_error{"callback failed"};
	}));
	ASSERT_TRUE(send_request(ctx, 2, r.for_request(2)));

	// Both expire in one poll: the one that throws does not keep the other from its call.
	EXPECT_THROW(ctx.poll(after(15)), std::runtime_error);
	// Both expired requests were called once, the thrower included, even though one call threw.
	EXPECT_EQ(thrower_calls, 1);
	EXPECT_EQ(r.calls.size(), 1u);

	// Neither is called again: both entries left the table, the thrower's included, although its
	// call threw.
	EXPECT_FALSE(ctx.poll(after(30)));
	EXPECT_EQ(thrower_calls, 1);
	EXPECT_EQ(r.calls.size(), 1u);
}

TEST(async_context, a_send_the_connection_refuses_records_nothing)
{
	test::fake_connection link;
	link.accept_sends = false;
	context ctx{&link};
	recorder r;
	// A refused send returns false and registers nothing, so no later expiry calls the callback.
	EXPECT_FALSE(send_request(ctx, 1, r.for_request(1)));
	EXPECT_FALSE(ctx.poll(after(15)));
	EXPECT_TRUE(r.calls.empty());
}

TEST(async_context, without_a_connection_requests_expire_with_code_18)
{
	// With no connection the send is still accepted. The first poll fails the request with
	// KOVA_ERROR_BAD_STATE under its own id, long before its timeout.
	context ctx{nullptr};
	recorder r;
	ASSERT_TRUE(send_request(ctx, 1, r.for_request(1)));
	EXPECT_FALSE(ctx.poll(soon()));
	ASSERT_EQ(r.calls.size(), 1u);
	EXPECT_EQ(r.calls[0].error->error_code, KOVA_ERROR_BAD_STATE);
	EXPECT_EQ(r.calls[0].error->id, 1u);
	EXPECT_FALSE(ctx.poll(soon()));
	EXPECT_EQ(r.calls.size(), 1u);
}

TEST(async_context, destroying_the_context_drops_pending_callbacks)
{
	test::fake_connection link;
	recorder r;
	{
		context ctx{&link};
		ASSERT_TRUE(send_request(ctx, 1, r.for_request(1)));
	}
	// Destroying the context drops pending callbacks without calling them.
	EXPECT_TRUE(r.calls.empty());
}

TEST(async_context, threads_sharing_a_context_each_get_their_own_reply)
{
	// The peer answers each start_workers_request at once, echoing its id.
	test::fake_connection link{[](const message_buffer &sent, test::fake_connection &self) {
		if (v1::is_a<v1::start_workers_request>(sent))
			self.queue(v1::start_workers_response{sent.get_message_id()});
	}};
	context ctx{&link};
	// fetch_add gives each request, across all threads, a distinct id, so a reply carrying another
	// thread's id would fail the check.
	std::atomic<uint64_t> next_id{1};
	std::atomic<int> answered{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		threads.emplace_back([&] {
			for (int i = 0; i < 50; ++i) {
				uint64_t const id = next_id.fetch_add(1);
				// Each thread blocks in send_api_message on the one shared context until its reply
				// or error comes.
				auto const reply = api::send_api_message(v1::start_workers_request{id}, ctx, 15);
				if (reply.response.has_value() && reply.response->id == id && !reply.error.has_value())
					answered.fetch_add(1);
			}
		});
	}
	for (auto &thread : threads)
		thread.join();
	// 4 threads times 50 requests: every request got its own reply.
	EXPECT_EQ(answered.load(), 200);
}

namespace {

// A peer of version 1.24, which sends keep-alives, answering each stop_worker_request at once.
void announce_keep_alives(test::fake_connection &link)
{
	// Version 1.24 is what makes the context watch the peer for silence; a peer announcing 1.23 is
	// never taken as lost.
	link.set_supported_api_versions({api::version{1, 24}});
}

test::fake_connection answering_peer()
{
	return test::fake_connection{[](const message_buffer &sent, test::fake_connection &self) {
		if (v1::is_a<v1::stop_worker_request>(sent))
			self.queue(v1::stop_worker_response{sent.get_message_id()});
	}};
}

// The seconds printed are the silence found at the poll. The test below polls
// companion_silence_limit_s + 1 seconds after the last message.
constexpr char silence_line[] =
	"[companion comms async] The companion has sent nothing for 36 s; its link is taken as lost.\n";

} // namespace

TEST(async_context, a_peer_silent_past_the_limit_leaves_the_link_dead)
{
	auto link = answering_peer();
	announce_keep_alives(link);
	context ctx{&link};
	recorder r;
	ASSERT_TRUE(send_request(ctx, 1, r.for_request(1)));
	auto const heard = clock_type::now();
	// The reply completes request 1 and starts the silence watch from heard.
	EXPECT_TRUE(ctx.poll(heard));
	ASSERT_EQ(r.calls.size(), 1u);

	// One second inside the limit, the link is still alive.
	EXPECT_FALSE(ctx.poll(heard + std::chrono::seconds{api::companion_silence_limit_s - 1}));
	EXPECT_FALSE(ctx.link_failure().has_value());

	testing::internal::CaptureStdout();
	// One second past the limit, with nothing pending, the silence is logged. The link fails with
	// the same TIME_OUT "Shutting down" an expiry gives.
	EXPECT_FALSE(ctx.poll(heard + std::chrono::seconds{api::companion_silence_limit_s + 1}));
	EXPECT_EQ(testing::internal::GetCapturedStdout(), silence_line);
	EXPECT_EQ(ctx.link_failure().value(), (v1::error_response{0, KOVA_ERROR_TIME_OUT, "Shutting down"}));

	// A later request is not sent and fails at the next poll with that failure.
	std::size_t const sent_before = link.sent.size();
	ASSERT_TRUE(send_request(ctx, 2, r.for_request(2), 300));
	// The request is held, not written to the link.
	EXPECT_EQ(link.sent.size(), sent_before);
	EXPECT_FALSE(ctx.poll(clock_type::now()));
	ASSERT_EQ(r.calls.size(), 2u);
	EXPECT_EQ(r.calls[1].error.value(), (v1::error_response{2, KOVA_ERROR_TIME_OUT, "Shutting down"}));
}

TEST(async_context, a_peer_that_sends_keep_alives_or_announced_none_is_never_taken_as_lost)
{
	struct case_ {
		const char *name;
		bool announces;
		bool sends_keep_alives;
		bool answers_with_error; // a companion that failed its only request sends no keep-alives yet
		bool sends_bytes;        // a long frame arriving, not yet whole
	};
	for (const case_ &c : {case_{"keep-alives just inside the limit", true, true, false, false},
			       case_{"bytes of a long frame just inside the limit", true, false, false, true},
			       case_{"version 1.23, silent", false, false, false, false},
			       case_{"only an error reply so far, silent", true, false, true, false}}) {
		SCOPED_TRACE(c.name);
		test::fake_connection link;
		// Version 1.24 announces keep-alives; 1.23 announces none, so no silence watch applies to
		// it.
		link.set_supported_api_versions({api::version{1, c.announces ? 24U : 23U}});
		// The second argument sets the silence limit to 2 s, so a 1.9 s gap stays inside it and a
		// 3 s gap passes it.
		context ctx{&link, std::chrono::seconds{2}};
		recorder r;
		ASSERT_TRUE(send_request(ctx, 1, r.for_request(1)));
		// This first exchange matters: as the error case shows, only a normal reply starts the
		// watch.
		if (c.answers_with_error)
			link.queue(v1::error_response{1, KOVA_ERROR_NOT_SUPPORTED, "Unsupported message received"});
		else
			link.queue(v1::stop_worker_response{1});
		auto const start = clock_type::now();
		EXPECT_TRUE(ctx.poll(start));
		ASSERT_EQ(r.calls.size(), 1u);
		for (int period = 1; period <= 30; ++period) {
			if (c.sends_keep_alives)
				link.queue(v1::keep_alive_request{static_cast<uint64_t>(100 + period)});
			if (c.sends_bytes)
				link.received_bytes += 1000;
			// Each keep-alive arrives 1.9 s after the last message, with a limit of 2 s.
			auto const now = start + std::chrono::milliseconds{1900} * period;
			EXPECT_EQ(ctx.poll(now), false);
			// A poll with nothing to read, within the limit of the last keep-alive.
			EXPECT_EQ(ctx.poll(now + std::chrono::seconds{1}), false);
			ASSERT_FALSE(ctx.link_failure().has_value()) << "after " << period << " periods";
		}
		// Each keep-alive is answered, so 1 request plus 30 responses were sent; otherwise only
		// the request was.
		EXPECT_EQ(link.sent.size(), c.sends_keep_alives ? 31u : 1u);
		if (c.sends_bytes) {
			// Once the bytes stop, the silence counts from the last of them.
			testing::internal::CaptureStdout();
			// 30 periods of 1.9 s end at 57 s. 3 s past the last bytes exceeds the 2 s limit, and
			// the log gives 3 s.
			EXPECT_FALSE(ctx.poll(start + std::chrono::milliseconds{1900} * 30 + std::chrono::seconds{3}));
			EXPECT_EQ(testing::internal::GetCapturedStdout(),
				  "[companion comms async] The companion has sent nothing for 3 s; its link is taken as lost.\n");
			EXPECT_TRUE(ctx.link_failure().has_value());
		}
	}
}

TEST(async_context, a_pending_request_keeps_its_own_time_out_and_silence_counts_after_it)
{
	test::fake_connection link;
	announce_keep_alives(link);
	// The limit is 35 s, so the 50 s wait below would pass it if silence counted while a request
	// is pending.
	context ctx{&link, std::chrono::seconds{35}};
	recorder r;
	ASSERT_TRUE(send_request(ctx, 1, r.for_request(1)));
	link.queue(v1::stop_worker_response{1});
	auto const sent = clock_type::now();
	EXPECT_TRUE(ctx.poll(sent));
	ASSERT_TRUE(send_request(ctx, 2, r.for_request(2), 60));
	// A companion busy with a request sends no keep-alive: only the request's time-out applies.
	EXPECT_FALSE(ctx.poll(sent + std::chrono::seconds{50}));
	EXPECT_FALSE(ctx.link_failure().has_value());
	link.queue(v1::stop_worker_response{2});
	// The reply at 55 s is within the request's 60 s timeout, so the link lives, and the silence
	// watch restarts from this reply.
	EXPECT_TRUE(ctx.poll(sent + std::chrono::seconds{55}));
	ASSERT_EQ(r.calls.size(), 2u);
	EXPECT_FALSE(r.calls[1].error.has_value());
	// 89 s is 34 s after that reply, inside the limit. 91 s is 36 s after it, past the limit, and
	// the log says 36 s.
	EXPECT_FALSE(ctx.poll(sent + std::chrono::seconds{89}));
	EXPECT_FALSE(ctx.link_failure().has_value());
	testing::internal::CaptureStdout();
	EXPECT_FALSE(ctx.poll(sent + std::chrono::seconds{91}));
	EXPECT_EQ(testing::internal::GetCapturedStdout(), silence_line);
	EXPECT_TRUE(ctx.link_failure().has_value());
}

TEST(async_context, bytes_of_an_error_reply_do_not_start_the_silence_watch)
{
	test::fake_connection link;
	announce_keep_alives(link);
	context ctx{&link, std::chrono::seconds{2}};
	recorder r;
	ASSERT_TRUE(send_request(ctx, 1, r.for_request(1)));
	auto const start = clock_type::now();
	// The error reply arrives in two polls: a part first, then the whole frame.
	link.received_bytes += 10;
	// Part of a frame alone delivers nothing, and poll returns false.
	EXPECT_FALSE(ctx.poll(start));
	link.queue(v1::error_response{1, KOVA_ERROR_NOT_SUPPORTED, "Unsupported message received"});
	EXPECT_TRUE(ctx.poll(start));
	ASSERT_EQ(r.calls.size(), 1u);
	ASSERT_TRUE(r.calls[0].error.has_value());
	// The byte count grew again as the rest of the frame was read.
	ASSERT_GT(link.received_bytes.load(), 10u);

	// A companion that has handled no request sends no keep-alive: its silence is no loss.
	EXPECT_FALSE(ctx.poll(start + std::chrono::seconds{10}));
	ASSERT_FALSE(ctx.link_failure().has_value());

	// Its first reply starts the watch, from that reply on.
	ASSERT_TRUE(send_request(ctx, 2, r.for_request(2)));
	link.queue(v1::stop_worker_response{2});
	auto const answered = start + std::chrono::seconds{20};
	// The first normal reply, at start + 20 s, starts the watch.
	EXPECT_TRUE(ctx.poll(answered));
	ASSERT_EQ(r.calls.size(), 2u);
	EXPECT_FALSE(r.calls[1].error.has_value());
	// 1.9 s after that reply is inside the 2 s limit; 3 s after it, the link is lost.
	EXPECT_FALSE(ctx.poll(answered + std::chrono::milliseconds{1900}));
	EXPECT_FALSE(ctx.link_failure().has_value());
	testing::internal::CaptureStdout();
	EXPECT_FALSE(ctx.poll(answered + std::chrono::seconds{3}));
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		  "[companion comms async] The companion has sent nothing for 3 s; its link is taken as lost.\n");
	EXPECT_TRUE(ctx.link_failure().has_value());
}

// Tests for companion/api/benchmark_requests.cpp: each of the benchmark's
// requests against a scripted peer.
#include "companion/api/async_context.hpp"

#include "companion/api/request_or_throw.hpp"
#include "companion/api/tcp_connect.hpp"
#include "companion/api/tcp_connection.hpp"
#include "kova_exception.hpp"
#include "protocol_test_support.hpp"
#include "support/kova_throws.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace api = kova::bench::companion::api;
namespace v1 = kova::bench::companion::api::v1;
namespace test = kova::bench::companion::api::test;
using api::message_buffer;
using api::async::context;

namespace {

// A peer that answers every request with the reply made by `answer`, after
// optionally asking for a keep-alive first.
test::fake_connection scripted_peer(std::function<void(const message_buffer &, test::fake_connection &)> answer,
				    bool keep_alive_first = false)
{
	// The fake link calls this for every message the client sends; keep-alive responses get no
	// reply, so the client's own keep-alive answer does not set off a second reply for the same
	// id.
	return test::fake_connection{[answer, keep_alive_first](const message_buffer &sent, test::fake_connection &self) {
		if (v1::is_a<v1::keep_alive_response>(sent))
			return;
		// The keep-alive request reuses the request's message id, so the client must answer it and
		// still wait for the real reply with that same id.
		if (keep_alive_first)
			self.queue(v1::keep_alive_request{sent.get_message_id()});
		answer(sent, self);
	}};
}

// Sends `request` to two scripted peers, one answering at once and one asking for a keep-alive
// first, and checks the typed reply each time. It then checks that a peer's error_response comes
// back as the error instead of a response.
template <typename Req>
void check_request(const Req &request, const std::function<void(const message_buffer &, test::fake_connection &)> &answer,
		   const std::function<void(const typename Req::response_type &)> &check_response)
{
	SCOPED_TRACE(std::string{Req::type_name});
	for (bool keep_alive_first : {false, true}) {
		SCOPED_TRACE(keep_alive_first);
		test::fake_connection link = scripted_peer(answer, keep_alive_first);
		context ctx{&link};
		// The last argument is the time-out in seconds, as the time-out tests below show by
		// measuring at least one second for a value of 1. It is far above what these in-process
		// replies need.
		auto const reply = api::send_api_message(request, ctx, 300);
		// On failure the assertion also prints the reply's own error text.
		ASSERT_FALSE(reply.error.has_value()) << reply.to_error_message();
		ASSERT_TRUE(reply.response.has_value());
		EXPECT_EQ(reply.response->id, request.id);
		check_response(*reply.response);
		// A reply holding a response reports "SUCCESS" rather than an empty message.
		EXPECT_EQ(reply.to_error_message(), "SUCCESS");

		// What the peer received is the request itself.
		Req const seen = test::decoded<Req>(link.sent.at(0));
		EXPECT_EQ(seen.id, request.id);
		// With a keep-alive first, exactly two messages leave the client: the request, then a
		// keep_alive_response with the request's id whose bytes match a fresh encoding.
		if (keep_alive_first) {
			ASSERT_EQ(link.sent.size(), 2u);
			EXPECT_EQ(link.sent[1].get_content(),
				  test::encoded(v1::keep_alive_response{request.id}).get_content());
		}
	}

	// The companion's error comes back as the error, with its code and text.
	test::fake_connection failing = scripted_peer([](const message_buffer &sent, test::fake_connection &self) {
		// Replies with an error_response carrying the sent id, the not-supported code and a text.
		self.queue(v1::error_response{sent.get_message_id(), KOVA_ERROR_NOT_SUPPORTED, "Not on this DPU"});
	});
	context ctx{&failing};
	auto const reply = api::send_api_message(request, ctx, 300);
	EXPECT_FALSE(reply.response.has_value());
	ASSERT_TRUE(reply.error.has_value());
	// The whole error_response, meaning its id, code and text, must arrive unchanged.
	EXPECT_EQ(reply.error.value(), (v1::error_response{request.id, KOVA_ERROR_NOT_SUPPORTED, "Not on this DPU"}));
	// to_error_message puts the code's readable name before the peer's text. For example,
	// KOVA_ERROR_NOT_SUPPORTED with "Not on this DPU" gives "Operation not supported: Not on this
	// DPU".
	EXPECT_EQ(reply.to_error_message(), "Operation not supported: Not on this DPU");
}

template <typename Resp>
auto answer_with(std::function<Resp(uint64_t)> make)
{
	// Builds the reply from the id of the message just sent, so it matches the pending request: a
	// request with id 12 gets a response with id 12.
	return [make](const message_buffer &sent, test::fake_connection &self) { self.queue(make(sent.get_message_id())); };
}

} // namespace

// Pairs each request type the benchmark sends with the response type it expects; an empty check
// means that response carries nothing but its id.
TEST(benchmark_requests, each_request_gets_its_reply_or_the_companions_error)
{
	check_request(
		v1::configure_worker_pool_request{11, {2, 3}},
		answer_with<v1::configure_worker_pool_response>([](uint64_t id) { return v1::configure_worker_pool_response{id}; }),
		[](const auto &) {});
	check_request(v1::get_environment_information_request{12},
		      answer_with<v1::get_environment_information_response>([](uint64_t id) {
			      return v1::get_environment_information_response{id, {{"dpu.hostname", "bf"}}};
		      }),
		      [](const auto &response) {
			      EXPECT_EQ(response.information, (v1::string_map{{"dpu.hostname", "bf"}}));
		      });
	// Two buffers of data go out and two exported handles come back; the uninitialized request
	// below expects this same response type.
	check_request(v1::create_remote_mmaps_with_data_request{13, {{'a'}, {'b', 'c'}}},
		      answer_with<v1::create_remote_mmaps_response>([](uint64_t id) {
			      return v1::create_remote_mmaps_response{id, {{'1'}, {'2'}}};
		      }),
		      [](const auto &response) {
			      EXPECT_EQ(response.exported_mmaps, (std::vector<std::vector<char>>{{'1'}, {'2'}}));
		      });
	check_request(v1::create_uninitialized_remote_mmaps_request{14, 2, 4096},
		      answer_with<v1::create_remote_mmaps_response>([](uint64_t id) {
			      return v1::create_remote_mmaps_response{id, {{'x'}, {'y'}}};
		      }),
		      [](const auto &response) { EXPECT_EQ(response.exported_mmaps.size(), 2u); });
	check_request(v1::destroy_remote_mmaps_request{15},
		      answer_with<v1::destroy_remote_mmaps_response>(
			      [](uint64_t id) { return v1::destroy_remote_mmaps_response{id}; }),
		      [](const auto &) {});
	check_request(
		v1::start_workers_request{16},
		answer_with<v1::start_workers_response>([](uint64_t id) { return v1::start_workers_response{id}; }),
		[](const auto &) {});
}

TEST(benchmark_requests, a_reply_of_the_wrong_type_throws_and_leaves_nothing_pending)
{
	test::fake_connection link = scripted_peer([](const message_buffer &sent, test::fake_connection &self) {
		// A bye_response carries the right id but the wrong type, so decoding it as the expected
		// start_workers_response fails.
		self.queue(v1::bye_response{sent.get_message_id()});
	});
	context ctx{&link};
	// The exception text names the received message's version and type beside the codec's, here
	// type 4 against type 17.
	EXPECT_KOVA_THROW(api::send_api_message(v1::start_workers_request{21}, ctx, 300), KOVA_ERROR_INVALID_VALUE,
			  "Unable to interpret a message of api version: 1.24, type : 4 using a codec for api "
			  "version: 1.24, type 17");
	// A late reply with id 21 must find no waiter, which shows send_api_message dropped its
	// registration even though it threw.
	link.queue(v1::start_workers_response{21});
	testing::internal::CaptureStdout();
	// poll returns true after reading the queued message, which it discards with the notice
	// checked below.
	EXPECT_TRUE(ctx.poll(std::chrono::steady_clock::now() + std::chrono::hours{1}));
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		  "[companion comms async] Ignoring message received with no registered recipient.\n");
}

TEST(benchmark_requests, an_unanswered_request_expires_after_its_time_out)
{
	// A default fake_connection accepts sends but never replies, so the one-second time-out runs
	// out.
	test::fake_connection link;
	context ctx{&link};
	auto const reply = api::send_api_message(v1::destroy_remote_mmaps_request{31}, ctx, 1);
	EXPECT_FALSE(reply.response.has_value());
	ASSERT_TRUE(reply.error.has_value());
	// An expired wait reports KOVA_ERROR_TIME_OUT with the text "Shutting down", under the
	// request's own id.
	EXPECT_EQ(reply.error.value(), (v1::error_response{31, KOVA_ERROR_TIME_OUT, "Shutting down"}));
}

TEST(benchmark_requests, a_send_that_never_succeeds_times_out)
{
	test::fake_connection link;
	// With sends refused the request never leaves. The time-out is reported with a text that tells
	// it apart from an unanswered request.
	link.accept_sends = false;
	context ctx{&link};
	auto const reply = api::send_api_message(v1::start_workers_request{32}, ctx, 1);
	ASSERT_TRUE(reply.error.has_value());
	EXPECT_EQ(reply.error.value(), (v1::error_response{32, KOVA_ERROR_TIME_OUT, "Timed out waiting to send message"}));
}

TEST(benchmark_requests, over_a_tcp_link_to_a_companion)
{
	uint16_t const port = test::unused_port();
	// Plays the companion on a thread: it answers every request with a keep-alive request and then
	// an error. On a bye it returns whether the keep-alive came back with id 99; it throws if
	// receive_within gives up.
	auto companion = std::async(std::launch::async, [port] {
		auto link = api::connect_via_tcp_as_server(port, 10, api::default_max_message_size);
		message_buffer message;
		bool keep_alive_answered = false;
		for (;;) {
			if (!test::receive_within(*link, message))
				throw std::runtime_error{"nothing received"};
			if (v1::is_a<v1::bye_request>(message)) {
				v1::encode_api_message(v1::bye_response{message.get_message_id()}, message);
				link->send(message);
				link->disconnect(false);
				// Returning only on a bye means companion.get() below also proves the client said
				// bye when its link closed.
				return keep_alive_answered;
			}
			if (v1::is_a<v1::keep_alive_response>(message)) {
				// The flag follows the latest keep-alive answer, so it is true only if that answer
				// echoed id 99.
				keep_alive_answered = message.get_message_id() == 99;
				continue;
			}
			// Any other message is taken to be the client's configure_worker_pool_request; if it
			// is not, decoding throws and ends the thread.
			auto const request = test::decoded<v1::configure_worker_pool_request>(message);
			// Ask for a keep-alive before answering, as an idle companion does.
			v1::encode_api_message(v1::keep_alive_request{99}, message);
			link->send(message);
			// The request's only core is 7, so the text is "Core 7 is not available"; the same
			// buffer is re-encoded for each send.
			v1::encode_api_message(v1::error_response{request.id, 6, "Core " + std::to_string(*request.cores.begin()) +
										  " is not available"},
					       message);
			link->send(message);
		}
	});

	auto link = api::connect_via_tcp_as_client("127.0.0.1", port, 10);
	{
		// The context is scoped to end before link.reset() closes the link.
		context ctx{link.get()};
		auto const reply = api::send_api_message(v1::configure_worker_pool_request{1, {7}}, ctx, 300);
		ASSERT_TRUE(reply.error.has_value());
		EXPECT_EQ(reply.error->message, "Core 7 is not available");
	}
	// Closing the client link must send the bye the companion thread waits for; get() then
	// rethrows any failure from that thread.
	link.reset();
	EXPECT_TRUE(companion.get());
}

TEST(benchmark_requests, after_a_time_out_the_link_is_dead_and_the_bye_is_skipped)
{
	using clock = std::chrono::steady_clock;
	// The silent companion accepts a connection and never answers, recording the type ids it
	// receives.
	test::silent_companion companion;
	auto link = api::connect_via_tcp_as_client("127.0.0.1", companion.port(), 10);
	context ctx{link.get()};

	auto start = clock::now();
	auto const first = api::send_api_message(v1::configure_worker_pool_request{1, {2}}, ctx, 1);
	// The one-second time-out is waited out in full before the request fails.
	EXPECT_GE(clock::now() - start, std::chrono::seconds{1});
	ASSERT_TRUE(first.error.has_value());
	EXPECT_EQ(first.error.value(), (v1::error_response{1, KOVA_ERROR_TIME_OUT, "Shutting down"}));

	// A later request, however long its own time-out, fails at once with the first failure's text.
	start = clock::now();
	// The five-second bound is far below the 120 s time-out, so any real wait on the dead link
	// would fail this check.
	auto const second = api::send_api_message(v1::destroy_remote_mmaps_request{2}, ctx, 120);
	EXPECT_LT(clock::now() - start, std::chrono::seconds{5});
	ASSERT_TRUE(second.error.has_value());
	EXPECT_EQ(second.error.value(), (v1::error_response{2, KOVA_ERROR_TIME_OUT, "Shutting down"}));

	// Closing says no bye: nothing waits for an answer that will not come.
	start = clock::now();
	link.reset();
	EXPECT_LT(clock::now() - start, std::chrono::seconds{5});
	// The companion saw only the first request: neither the second request nor a bye was sent
	// after the time-out.
	EXPECT_EQ(companion.finish(), (std::vector<uint32_t>{v1::configure_worker_pool_request::type_id}));
}

TEST(benchmark_requests, a_refusal_is_thrown_or_printed_with_its_control_bytes_escaped)
{
	// The length 12 is given explicitly, so the embedded NUL and the tail after it stay in the
	// string.
	std::string const raw{"bad\x1b[2J\0tail", 12};
	auto refuse = [&raw](const message_buffer &sent, test::fake_connection &self) {
		self.queue(v1::error_response{sent.get_message_id(), KOVA_ERROR_NO_MEMORY, raw});
	};
	test::fake_connection thrown_link = scripted_peer(refuse);
	context thrown_ctx{&thrown_link};
	// request_or_throw raises kova::exception with the companion's code. Its text is the prefix,
	// then the companion's text quoted, with control bytes written as \x escapes.
	kova::exception const e = kova::test::thrown_by(
		[&] { api::request_or_throw(v1::start_workers_request{1}, thrown_ctx, 300, "Failed to start: "); });
	EXPECT_EQ(e.code(), KOVA_ERROR_NO_MEMORY);
	EXPECT_EQ(std::string{e.what()}, "Failed to start: \"bad\\x1b[2J\\x00tail\"");

	test::fake_connection printed_link = scripted_peer(refuse);
	context printed_ctx{&printed_link};
	::testing::internal::CaptureStdout();
	// request_or_print returns an empty result instead of throwing. It prints the prefix, the
	// code's name and the same escaped text on one line.
	EXPECT_FALSE(api::request_or_print(v1::get_environment_information_request{2}, printed_ctx, 300, "Failed")
			     .has_value());
	EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed: KOVA_ERROR_NO_MEMORY: \"bad\\x1b[2J\\x00tail\"\n");
}

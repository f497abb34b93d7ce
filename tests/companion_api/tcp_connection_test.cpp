// Tests for companion/api/tcp_connection.cpp, tcp_connect.cpp and
// synchronous_request.cpp, over loopback.
#include "companion/api/tcp_connection.hpp"

#include "companion/api/tcp_connect.hpp"
#include "kova_exception.hpp"
#include "protocol_test_support.hpp"
#include "support/kova_throws.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace api = kova::bench::companion::api;
namespace v1 = kova::bench::companion::api::v1;
namespace test = kova::bench::companion::api::test;
using api::message_buffer;
using api::impl::tcp_connection;
using kova::bench::utility::span;

namespace {

using kova::test::thrown_by;

// A connection over one end of a loopback pair; the test drives the other end raw.
struct linked {
	// Builds a loopback pair and wraps its near end in a tcp_connection with the given time-out in
	// seconds. The far end stays a raw socket in `peer`, which the tests write to and read from
	// directly.
	explicit linked(int64_t timeout_s = 1)
	{
		test::socket_pair pair = test::make_socket_pair();
		peer = std::move(pair.far);
		link = std::make_unique<tcp_connection>(std::move(pair.near), timeout_s);
	}
	// Tears the link down with false, not with the true that the bye tests use to send a bye and
	// wait for its answer.
	~linked()
	{
		if (link)
			link->disconnect(false);
	}
	kova::bench::utility::tcp_socket peer;
	std::unique_ptr<tcp_connection> link;
};

// Answers every request read from the raw socket with the reply made by `answer`,
// until a bye_request has been answered.
void serve_until_bye(kova::bench::utility::tcp_socket &socket)
{
	// Every frame that is not a bye_request is read and dropped unanswered. The loop ends only
	// through the bye, or through read_frame throwing after 10 seconds without a frame.
	for (;;) {
		message_buffer request = test::read_frame(socket);
		if (v1::is_a<v1::bye_request>(request)) {
			// The answer echoes the bye request's message id.
			test::write_message(socket, v1::bye_response{request.get_message_id()});
			return;
		}
	}
}

// Writes the bytes in `pieces` parts, `gap` apart; a failure fails the test. The time of the last write.
std::chrono::steady_clock::time_point trickle(kova::bench::utility::tcp_socket &socket, span<char const> bytes,
					      size_t pieces, std::chrono::milliseconds gap)
{
	auto last = std::chrono::steady_clock::now();
	try {
		// Rounds the piece size up so the pieces cover every byte. For example, 27 bytes in 9
		// pieces give 3 each, and 10 bytes in 3 pieces give 4, 4 and 2.
		size_t const piece = (bytes.size() + pieces - 1) / pieces;
		for (size_t at = 0; at < bytes.size(); at += piece) {
			// There is no wait before the first piece, so n pieces take n − 1 gaps.
			if (at != 0)
				std::this_thread::sleep_for(gap);
			test::write_all(socket, bytes.subspan(at, std::min(piece, bytes.size() - at)));
			// Taken after each write, so on return it is the time the last piece went out.
			last = std::chrono::steady_clock::now();
		}
	} catch (const std::exception &e) {
		// This runs inside std::async, so the failure is recorded in the test instead of
		// propagating, and the time of the last successful write is still returned.
		ADD_FAILURE() << "writing the frame in pieces: " << e.what();
	}
	return last;
}

} // namespace

// Two frames arrive in a single write, and each receive returns exactly one of them.
TEST(tcp_connection, two_frames_in_one_read_come_out_one_by_one)
{
	linked l;
	std::vector<char> both = test::encoded(v1::stop_worker_request{1, 7}).get_content();
	auto const second = test::encoded(v1::create_worker_request{2, "rdma_recv", {{"k", "v"}}}).get_content();
	both.insert(both.end(), second.begin(), second.end());
	test::write_all(l.peer, span<char const>{both});

	message_buffer message;
	ASSERT_TRUE(test::receive_within(*l.link, message));
	EXPECT_EQ(test::decoded<v1::stop_worker_request>(message).worker_id, 7u);
	// The second frame is already buffered: no further read is needed.
	l.peer.close();
	// Closing the peer first is what makes this a check. A receive that went back to the socket
	// would meet the closed peer and throw, as in the closed-peer test below.
	ASSERT_TRUE(l.link->receive(message));
	auto const request = test::decoded<v1::create_worker_request>(message);
	EXPECT_EQ(request.id, 2u);
	EXPECT_EQ(request.worker_type, "rdma_recv");
}

TEST(tcp_connection, a_frame_in_one_byte_pieces_is_returned_once_whole)
{
	linked l;
	auto const frame = test::encoded(v1::error_response{9, 6, "piecemeal"}).get_content();
	message_buffer message;
	// Every byte but the last leaves the frame incomplete, so each receive returns false without
	// blocking.
	for (size_t i = 0; i + 1 < frame.size(); ++i) {
		test::write_all(l.peer, span<char const>{&frame[i], 1});
		EXPECT_FALSE(l.link->receive(message)) << i;
	}
	test::write_all(l.peer, span<char const>{&frame.back(), 1});
	ASSERT_TRUE(test::receive_within(*l.link, message));
	// Once the last byte is in, the frame comes out whole and exactly once.
	EXPECT_EQ(message.get_content(), frame);
	EXPECT_FALSE(l.link->receive(message));
}

TEST(tcp_connection, frame_lengths_below_the_header_are_refused_and_close_the_link)
{
	// Lengths under the 24-byte header can never be a valid frame. header() sends only the 24
	// header bytes carrying the given length field.
	for (uint32_t length : {0u, 12u, 23u}) {
		SCOPED_TRACE(length);
		linked l;
		test::write_all(l.peer, span<char const>{test::header(1, 24, 20, 1, length)});
		message_buffer message;
		kova::exception const e = thrown_by([&] { test::receive_within(*l.link, message); });
		EXPECT_EQ(e.code(), KOVA_ERROR_INVALID_VALUE);
		EXPECT_EQ(std::string{e.what()},
			  "Refusing message of " + std::to_string(length) + " bytes: a message holds at least 24 bytes");
		// The refusal also closes the link, so the next receive reports a closed connection
		// instead of reading on.
		kova::exception const closed = thrown_by([&] { l.link->receive(message); });
		EXPECT_EQ(closed.code(), KOVA_ERROR_IO_FAILED);
		EXPECT_STREQ(closed.what(), "Connection is closed");
	}
}

TEST(tcp_connection, a_frame_above_the_cap_is_read_dropped_and_refused_and_the_link_goes_on)
{
	constexpr uint64_t cap = 64;
	// A string of 64 − 24 − 16 characters makes this frame exactly 64 bytes, which the assert
	// pins, so a frame equal to the cap is accepted.
	auto const fits = test::encoded(v1::create_worker_request{1, std::string(cap - 24 - 16, 't'), {}}).get_content();
	ASSERT_EQ(fits.size(), cap);
	auto const above = test::encoded(v1::create_worker_request{2, std::string(5000, 'u'), {}}).get_content();
	auto const next = test::encoded(v1::stop_worker_request{3, 4}).get_content();
	std::vector<char> stream = fits;
	stream.insert(stream.end(), above.begin(), above.end());
	stream.insert(stream.end(), next.begin(), next.end());
	// The stream in one write, in pieces that cut across the frames, and byte by byte.
	for (size_t piece : {stream.size(), size_t{7}, size_t{1000}, size_t{1}}) {
		SCOPED_TRACE(piece);
		test::socket_pair pair = test::make_socket_pair();
		// Uses a 5-second time-out and a cap of 64 bytes, for this connection only.
		tcp_connection link{std::move(pair.near), 5, cap};
		// The writer runs beside the receiving loop, so the link drains the socket while the
		// stream, including the 5000-byte frame, is still being written.
		std::thread writer{[&] {
			for (size_t at = 0; at < stream.size(); at += piece)
				test::write_all(pair.far, span<char const>{stream.data() + at, std::min(piece, stream.size() - at)});
		}};
		message_buffer message;
		ASSERT_TRUE(test::receive_within(link, message));
		EXPECT_EQ(message.get_content(), fits);
		// The refusal comes once the oversized frame has been read through. While its last byte is
		// missing the link only returns false, as the stalled-refusal test below shows. The size
		// named is the frame's full length.
		kova::exception const e = thrown_by([&] { test::receive_within(link, message); });
		EXPECT_EQ(e.code(), KOVA_ERROR_NO_MEMORY);
		EXPECT_EQ(std::string{e.what()}, "Message of " + std::to_string(above.size()) +
							 " bytes is too large (limit 64 bytes)");
		// The refused frame's header, to answer it by its id.
		EXPECT_EQ(message.get_content(), std::vector<char>(above.begin(), above.begin() + 24));
		EXPECT_EQ(message.get_message_id(), 2u);
		// The refused frame's remaining bytes are consumed and discarded, and the frame after it
		// comes out intact whatever the piece size.
		ASSERT_TRUE(test::receive_within(link, message));
		EXPECT_EQ(test::decoded<v1::stop_worker_request>(message).worker_id, 4u);
		writer.join();
		// With the writer done, no bytes of the dropped frame are left over: receive reports
		// nothing, and the link is still usable.
		EXPECT_FALSE(link.receive(message));
		link.disconnect(false);
	}
}

TEST(tcp_connection, the_frame_cap_is_set_per_connection)
{
	test::socket_pair pair = test::make_socket_pair();
	// A cap of 32 bytes: the stop_worker_request fits under it, but the error_response with its
	// text does not.
	tcp_connection link{std::move(pair.near), 1, 32};
	test::write_message(pair.far, v1::stop_worker_request{1, 2});
	message_buffer message;
	ASSERT_TRUE(test::receive_within(link, message));
	test::write_message(pair.far, v1::error_response{1, 2, "too long"});
	EXPECT_EQ(thrown_by([&] { test::receive_within(link, message); }).code(), KOVA_ERROR_NO_MEMORY);
	link.disconnect(false);
}

TEST(tcp_connection, a_refused_frame_that_stalls_past_the_time_out_drops_the_link)
{
	test::socket_pair pair = test::make_socket_pair();
	tcp_connection link{std::move(pair.near), 1, 32};
	auto const frame = test::encoded(v1::error_response{1, 2, "longer than the cap"}).get_content();
	// All but the last byte is written, so the link, while discarding the oversized frame, waits
	// for a byte that never comes.
	test::write_all(pair.far, span<char const>{frame.data(), frame.size() - 1});
	message_buffer message;
	kova::exception const e = thrown_by([&] {
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
		// Polls every 20 ms for up to 10 s, far past the 1-second time-out, so the loop should end
		// only by the throw. Every poll before the throw returns false.
		while (std::chrono::steady_clock::now() < deadline) {
			EXPECT_FALSE(link.receive(message));
			std::this_thread::sleep_for(std::chrono::milliseconds{20});
		}
	});
	EXPECT_EQ(e.code(), KOVA_ERROR_TIME_OUT);
	// The count is frame.size() − 1: every byte of the refused frame that arrived, even though the
	// frame was over the cap.
	EXPECT_EQ(std::string{e.what()}, "Timed out receiving message: only " + std::to_string(frame.size() - 1) +
						 " bytes of it arrived");
}

TEST(tcp_connection, a_frame_that_stalls_past_the_time_out_drops_the_link)
{
	// A frame cut short at once, and one whose bytes keep coming for twice the time-out before
	// they stop: the stall counts from the last byte.
	auto const frame = test::encoded(v1::stop_worker_request{1, 2}).get_content();
	// With one piece, the 27 bytes arrive at once and the stall starts right away. With nine
	// pieces of 3 bytes and eight 250 ms gaps, bytes keep coming for 2 seconds before they stop.
	for (size_t pieces : {size_t{1}, size_t{9}}) {
		SCOPED_TRACE(pieces);
		linked l{1};
		// Runs the writes on another thread so that receive keeps polling meanwhile. The future
		// yields the time of the last write.
		auto last_write = std::async(std::launch::async, [&] {
			return trickle(l.peer, span<char const>{frame.data(), frame.size() - 1}, pieces,
				       std::chrono::milliseconds{250});
		});
		message_buffer message;
		kova::exception const e = thrown_by([&] {
			auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
			while (std::chrono::steady_clock::now() < deadline) {
				EXPECT_FALSE(l.link->receive(message));
				std::this_thread::sleep_for(std::chrono::milliseconds{20});
			}
		});
		auto const dropped = std::chrono::steady_clock::now();
		EXPECT_EQ(e.code(), KOVA_ERROR_TIME_OUT);
		// 27 is the 28-byte frame less the one byte held back.
		EXPECT_STREQ(e.what(), "Timed out receiving message: only 27 bytes of it arrived");
		// At least a full time-out passes between the last byte and the drop. With nine pieces the
		// frame began 2 s earlier, so a timer counted from the first byte would have fired while
		// bytes were still arriving.
		EXPECT_GE(dropped - last_write.get(), std::chrono::seconds{1});
	}
}

TEST(tcp_connection, a_frame_arriving_for_longer_than_the_time_out_without_a_stall_is_received_whole)
{
	linked l{1};
	auto const frame = test::encoded(v1::error_response{9, 6, std::string(200, 's')}).get_content();
	// Twelve pieces a quarter of the time-out apart: the frame takes three times the time-out.
	auto writer = std::async(std::launch::async,
				 [&] { trickle(l.peer, span<char const>{frame}, 12, std::chrono::milliseconds{250}); });
	auto const start = std::chrono::steady_clock::now();
	message_buffer message;
	ASSERT_TRUE(test::receive_within(*l.link, message));
	// At least 2 s passed, so the frame really did take longer than the time-out to arrive.
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds{2});
	EXPECT_EQ(message.get_content(), frame);
	// The byte count covers exactly the one frame received.
	EXPECT_EQ(l.link->get_received_byte_count(), frame.size());
	writer.get();
}

TEST(tcp_connection, a_send_the_peer_keeps_reading_slowly_completes_past_the_time_out)
{
	linked l{1};
	// More than the loopback socket buffers take, read at a few MiB a second.
	message_buffer message = test::encoded(v1::error_response{3, 6, std::string(32 * 1024 * 1024, 'w')});
	// Reads at most 256 KiB every 50 ms, about 5 MiB a second. The 32 MiB frame therefore needs
	// some 6 seconds to drain, several times the 1-second time-out.
	auto reader = std::async(std::launch::async, [&] {
		std::vector<char> chunk(256 * 1024);
		size_t got = 0;
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
		while (got < message.get_content().size() && std::chrono::steady_clock::now() < deadline) {
			got += l.peer.read(span<char>{chunk}).size();
			std::this_thread::sleep_for(std::chrono::milliseconds{50});
		}
		return got;
	});
	auto const start = std::chrono::steady_clock::now();
	// The send keeps going as long as the peer keeps taking bytes, and it succeeds even though the
	// whole transfer lasts far longer than the time-out.
	EXPECT_TRUE(l.link->send(message));
	auto const took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(reader.get(), message.get_content().size());
	// Guards the test itself: a send that finished within the time-out would show nothing about
	// stalls.
	EXPECT_GT(took, std::chrono::seconds{1}) << "the send did not outlast the time-out: the test shows nothing";
}

TEST(tcp_connection, a_closed_peer_ends_receiving_with_an_error)
{
	linked l;
	l.peer.close();
	message_buffer message;
	kova::exception const e = thrown_by([&] { test::receive_within(*l.link, message); });
	EXPECT_EQ(e.code(), KOVA_ERROR_IO_FAILED);
	EXPECT_STREQ(e.what(), "Connection closed by peer");
}

TEST(tcp_connection, writing_after_the_peer_closed_fails_and_the_process_lives)
{
	linked l;
	l.peer.close();
	kova::exception const e = thrown_by([&] {
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
		// Early sends may succeed because the socket accepts data before it learns of the close.
		// The loop repeats until one send throws.
		while (std::chrono::steady_clock::now() < deadline) {
			message_buffer message = test::encoded(v1::stop_worker_request{1, 2});
			l.link->send(message);
			std::this_thread::sleep_for(std::chrono::milliseconds{1});
		}
	});
	// The process is still running here, so the failed write surfaced as an exception rather than
	// ending the process.
	EXPECT_EQ(e.code(), KOVA_ERROR_IO_FAILED);
	message_buffer message = test::encoded(v1::start_workers_request{3});
	// After that failure the link counts as closed, and any further send reports exactly that.
	kova::exception const closed = thrown_by([&] { l.link->send(message); });
	EXPECT_STREQ(closed.what(), "Connection is closed");
}

TEST(tcp_connection, send_fills_in_the_total_length)
{
	linked l;
	message_buffer message;
	// Encoded without set_expected_content_size, so the length field is still 0. read_frame never
	// returns a frame with a zero length, so a match shows that send wrote the total length.
	v1::encode_api_message(v1::stop_worker_request{5, 2}, message);
	ASSERT_TRUE(l.link->send(message));
	EXPECT_EQ(test::read_frame(l.peer).get_content(), test::encoded(v1::stop_worker_request{5, 2}).get_content());
}

TEST(tcp_connection, bye_answered_closes_the_link)
{
	linked l;
	// The peer thread answers the bye that disconnect(true) sends, and then stops.
	std::thread peer{[&] { serve_until_bye(l.peer); }};
	l.link->disconnect(true);
	peer.join();
	message_buffer message;
	// After an answered bye the link is closed, and receive says so.
	EXPECT_STREQ(thrown_by([&] { l.link->receive(message); }).what(), "Connection is closed");
}

TEST(tcp_connection, bye_to_a_silent_peer_ends_after_the_time_out)
{
	linked l{1};
	testing::internal::CaptureStdout();
	auto const start = std::chrono::steady_clock::now();
	// No answer comes, so disconnect waits out the 1-second time-out and prints the failure
	// instead of throwing.
	l.link->disconnect(true);
	auto const waited = std::chrono::steady_clock::now() - start;
	std::string const printed = testing::internal::GetCapturedStdout();
	EXPECT_EQ(printed, "Failed to say bye to remote. Operation timed out: Timed out waiting to send message\n");
	EXPECT_GE(waited, std::chrono::seconds{1});
	// The bye still went out on the socket, carrying message id 0.
	message_buffer const bye = test::read_frame(l.peer);
	EXPECT_TRUE(v1::is_a<v1::bye_request>(bye));
	EXPECT_EQ(bye.get_message_id(), 0u);
}

TEST(tcp_connection, bye_that_fails_on_the_socket_is_printed_not_thrown)
{
	linked l;
	l.peer.close();
	testing::internal::CaptureStdout();
	// The socket error is printed with its error code name, not thrown.
	l.link->disconnect(true);
	std::string const printed = testing::internal::GetCapturedStdout();
	EXPECT_EQ(printed.rfind("Error while tearing down connection: KOVA_ERROR_IO_FAILED:", 0), 0u) << printed;
	// The link is gone; a second disconnect does nothing.
	testing::internal::CaptureStdout();
	// The first disconnect already closed the link, so this one prints nothing.
	l.link->disconnect(true);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(tcp_connect, client_and_server_exchange_hello_and_messages)
{
	uint16_t const port = test::unused_port();
	// The server runs on its own thread because connect_via_tcp_as_server returns only after a
	// client has connected and sent its hello.
	auto server = std::async(std::launch::async, [port] {
		auto link = api::connect_via_tcp_as_server(port, 10, api::default_max_message_size);
		message_buffer message;
		if (!test::receive_within(*link, message))
			throw std::runtime_error{"no request"};
		auto const request = test::decoded<v1::stop_worker_request>(message);
		// The request's buffer is reused for the response, which answers by the request's id.
		v1::encode_api_message(v1::stop_worker_response{request.id}, message);
		link->send(message);
		if (!test::receive_within(*link, message) || !v1::is_a<v1::bye_request>(message))
			throw std::runtime_error{"no bye"};
		v1::encode_api_message(v1::bye_response{message.get_message_id()}, message);
		link->send(message);
		// Records the versions the server learned from the client's hello; the test expects both
		// sides to hold 1.24.
		auto const versions = link->get_supported_api_versions();
		link->disconnect(false);
		return versions;
	});

	auto client = api::connect_via_tcp_as_client("127.0.0.1", port, 10);
	EXPECT_EQ(client->get_supported_api_versions(), (std::vector<api::version>{{1, 24}}));
	message_buffer message = test::encoded(v1::stop_worker_request{41, 3});
	ASSERT_TRUE(client->send(message));
	ASSERT_TRUE(test::receive_within(*client, message));
	EXPECT_EQ(test::decoded<v1::stop_worker_response>(message).id, 41u);
	// Destroying the client is what sends the bye the server waits for. server.get() then returns
	// the server's versions or rethrows its failure.
	client.reset();
	EXPECT_EQ(server.get(), (std::vector<api::version>{{1, 24}}));
}

TEST(tcp_connect, a_client_started_before_its_server_connects_within_its_limit)
{
	uint16_t const port = test::unused_port();
	auto client = std::async(std::launch::async, [port] {
		auto link = api::connect_via_tcp_as_client("127.0.0.1", port, 20);
		link->disconnect(false);
		// The versions learned during hello stay readable after disconnect.
		return link->get_supported_api_versions().size();
	});
	// The server starts 1.2 s after the client, so the client's first connects are refused and it
	// retries within its 20-second limit.
	std::this_thread::sleep_for(std::chrono::milliseconds{1200});
	auto server = api::connect_via_tcp_as_server(port, 20, api::default_max_message_size);
	EXPECT_EQ(client.get(), 1u);
	server->disconnect(false);
}

TEST(tcp_connect, hello_answered_with_an_error_fails_with_code_8)
{
	test::loopback_listener listener;
	auto peer = std::async(std::launch::async, [&] {
		auto socket = listener.accept();
		message_buffer const hello = test::read_frame(socket);
		auto const request = test::decoded<v1::hello_request>(hello);
		// Error code 19 with a text that holds a control byte. The client reports it as
		// 'Unsupported version' and escapes the byte as \x01.
		test::write_message(socket, v1::error_response{request.id, 19, "too \x01old"});
		// Wait for the client to close without a bye.
		char byte;
		for (;;) {
			try {
				// read throws once the client has closed the socket; until then it returns
				// whatever arrived, which may be nothing.
				socket.read(span<char>{&byte, 1});
			} catch (const kova::exception &) {
				// Returns the versions the client offered in its hello.
				return request.supported_api_versions;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds{1});
		}
	});
	kova::exception const e = thrown_by([&] { api::connect_via_tcp_as_client("127.0.0.1", listener.port(), 10); });
	EXPECT_EQ(e.code(), KOVA_ERROR_INITIALIZATION);
	EXPECT_STREQ(e.what(), "Remote responded to hello request with an error: Unsupported version: too \\x01old");
	EXPECT_EQ(peer.get(), (std::vector<api::version>{{1, 24}}));
}

TEST(tcp_connect, hello_waits_through_keep_alive_requests)
{
	test::loopback_listener listener;
	auto peer = std::async(std::launch::async, [&] {
		auto socket = listener.accept();
		message_buffer const hello = test::read_frame(socket);
		// A keep_alive_request arrives before the hello is answered. The client has to answer it
		// and keep waiting for its hello_response.
		test::write_message(socket, v1::keep_alive_request{0});
		message_buffer const answer = test::read_frame(socket);
		// The reply carries the hello's message id and offers two versions, and the client keeps
		// both.
		test::write_message(socket, v1::hello_response{hello.get_message_id(), {{1, 24}, {1, 30}}});
		// Answers the bye that client.reset() below sends, so that the client's teardown
		// completes.
		serve_until_bye(socket);
		return answer;
	});
	auto client = api::connect_via_tcp_as_client("127.0.0.1", listener.port(), 10);
	EXPECT_EQ(client->get_supported_api_versions(), (std::vector<api::version>{{1, 24}, {1, 30}}));
	client.reset();
	message_buffer const answer = peer.get();
	EXPECT_TRUE(v1::is_a<v1::keep_alive_response>(answer));
	EXPECT_EQ(answer.get_message_id(), 0u);
}

TEST(tcp_connect, a_client_gives_up_at_its_deadline_naming_the_last_error)
{
	uint16_t const port = test::unused_port();
	// Nothing listens on the port, so every attempt is refused until the 1-second limit runs out.
	// The error then names the last failure.
	kova::exception const e = thrown_by([&] { api::connect_via_tcp_as_client("127.0.0.1", port, 1); });
	EXPECT_EQ(e.code(), KOVA_ERROR_TIME_OUT);
	EXPECT_EQ(std::string{e.what()},
		  "Failed to connect to: 127.0.0.1:" + std::to_string(port) + ". Last error: Connection refused");
}

TEST(tcp_connect, a_server_gives_up_when_no_client_comes)
{
	// No client connects within the 1-second limit.
	kova::exception const e = thrown_by(
		[&] { api::connect_via_tcp_as_server(test::unused_port(), 1, api::default_max_message_size); });
	EXPECT_EQ(e.code(), KOVA_ERROR_TIME_OUT);
	EXPECT_STREQ(e.what(), "Timed out waiting for client to connect");
}

TEST(tcp_connect, a_server_refuses_a_client_whose_first_message_is_not_hello)
{
	uint16_t const port = test::unused_port();
	auto server = std::async(std::launch::async, [port] {
		// The server runs in the background and is expected to throw; thrown_by captures its
		// exception for the checks below.
		return thrown_by([port] { api::connect_via_tcp_as_server(port, 10, api::default_max_message_size); });
	});
	kova::bench::utility::tcp_socket socket;
	auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
	// Each attempt uses a fresh socket and waits for it to connect. Attempts repeat until the
	// server listens or 10 seconds pass.
	do {
		socket = kova::bench::utility::tcp_socket{};
		socket.connect("127.0.0.1", port);
	} while (test::wait_for_connect(socket) != kova::bench::utility::connect_state::connected &&
		 std::chrono::steady_clock::now() < deadline);
	// Sends a bye_request as the first message, where the server expects a hello.
	test::write_message(socket, v1::bye_request{0});
	kova::exception const e = server.get();
	EXPECT_EQ(e.code(), KOVA_ERROR_INVALID_VALUE);
	// The server names the version and type id of the first frame, which it could not take as a
	// hello.
	EXPECT_EQ(std::string{e.what()}.rfind("Unable to interpret a message of api version: 1.24, type : 5", 0), 0u);
}

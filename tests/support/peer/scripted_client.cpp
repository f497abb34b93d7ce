/*
 * Talks to a companion over a loopback TCP socket. The constructor retries connecting until it
 * succeeds or the limit passes, and writes loop until the companion has taken a whole frame. Reads
 * gather bytes in m_pending, from which complete frames are cut at the size their header
 * announces. Keep-alive requests met in receive or take_keep_alives are counted and, while
 * m_answer_keep_alives is set, answered at once, so a test sees only the other frames.
 */
#include "support/peer/scripted_client.hpp"

#include "kova_exception.hpp"

#include <stdexcept>
#include <thread>

namespace kova::test {
namespace {

namespace api = kova::bench::companion::api;
namespace v1 = kova::bench::companion::api::v1;
using clock = std::chrono::steady_clock;

} // namespace

scripted_client::scripted_client(uint16_t port, std::chrono::seconds limit)
{
	auto const deadline = clock::now() + limit;
	// Each attempt uses a new socket. An attempt that is not connected by the deadline, or fails,
	// waits 20 ms and tries again until the deadline passes.
	for (;;) {
		kova::bench::utility::tcp_socket socket;
		socket.connect("127.0.0.1", port);
		kova::bench::utility::connect_state state = socket.poll_is_connected();
		while (state == kova::bench::utility::connect_state::in_progress && clock::now() < deadline) {
			std::this_thread::sleep_for(std::chrono::milliseconds{1});
			state = socket.poll_is_connected();
		}
		if (state == kova::bench::utility::connect_state::connected) {
			m_socket = std::move(socket);
			return;
		}
		if (clock::now() > deadline)
			throw std::runtime_error{"cannot connect to the companion on port " + std::to_string(port) +
						 " within " + std::to_string(limit.count()) + " s"};
		std::this_thread::sleep_for(std::chrono::milliseconds{20});
	}
}

void scripted_client::send_raw(const std::vector<char> &bytes)
{
	kova::bench::utility::span<char const> rest{bytes};
	auto const deadline = clock::now() + wait_limit;
	// Partial writes advance the span, and the one deadline covers the whole frame rather than
	// each write.
	while (!rest.empty()) {
		std::size_t const written = m_socket.write(rest);
		rest = rest.subspan(written);
		if (rest.empty())
			return;
		if (clock::now() > deadline)
			throw std::runtime_error{"the companion took no more of a frame for " +
						 std::to_string(wait_limit.count()) + " s: " + std::to_string(rest.size()) +
						 " of " + std::to_string(bytes.size()) + " bytes left"};
		// The companion reads while this waits: leave it the processor.
		if (written == 0)
			std::this_thread::sleep_for(std::chrono::microseconds{200});
	}
}

void scripted_client::send(api::message_buffer buffer)
{
	// The header must carry the frame's total size, because the companion cuts frames by it, just
	// as take_frame does here.
	buffer.set_expected_content_size();
	send_raw(buffer.get_content());
}

bool scripted_client::take_frame(api::message_buffer &frame)
{
	uint32_t const expected = api::get_expected_content_size(kova::bench::utility::span<char const>{m_pending});
	// A zero size, or fewer buffered bytes than announced, leaves everything pending until more
	// arrives.
	if (expected == 0 || m_pending.size() < expected)
		return false;
	frame = api::message_buffer{std::vector<char>(m_pending.begin(), m_pending.begin() + expected)};
	m_pending.erase(m_pending.begin(), m_pending.begin() + expected);
	return true;
}

api::message_buffer scripted_client::receive(std::chrono::seconds limit)
{
	auto const deadline = clock::now() + limit;
	char chunk[65536];
	for (;;) {
		api::message_buffer frame;
		// Frames already buffered, including any that take_keep_alives left, are handed out before
		// the socket is read again.
		while (take_frame(frame)) {
			if (!v1::is_a<v1::keep_alive_request>(frame))
				return frame;
			++m_keep_alives_seen;
			if (m_answer_keep_alives)
				send(v1::keep_alive_response{frame.get_message_id()});
		}
		auto const got = m_socket.read(kova::bench::utility::span<char>{chunk});
		m_pending.insert(m_pending.end(), got.begin(), got.end());
		// The deadline is checked only when a read brings nothing. A read that brings bytes goes
		// straight back to cutting frames.
		if (got.empty()) {
			if (clock::now() > deadline)
				throw std::runtime_error{"no reply from the companion within " + std::to_string(limit.count()) +
							 " s"};
			std::this_thread::sleep_for(std::chrono::milliseconds{1});
		}
	}
}

void scripted_client::take_keep_alives()
{
	char chunk[65536];
	auto const got = m_socket.read(kova::bench::utility::span<char>{chunk});
	m_pending.insert(m_pending.end(), got.begin(), got.end());
	for (;;) {
		// This cuts frames like take_frame, but stops at the first one that is not a keep-alive
		// and leaves it in m_pending, so receive still gets it in order.
		uint32_t const expected = api::get_expected_content_size(kova::bench::utility::span<char const>{m_pending});
		if (expected == 0 || m_pending.size() < expected)
			return;
		api::message_buffer frame{std::vector<char>(m_pending.begin(), m_pending.begin() + expected)};
		if (!v1::is_a<v1::keep_alive_request>(frame))
			return;
		m_pending.erase(m_pending.begin(), m_pending.begin() + expected);
		++m_keep_alives_seen;
		if (m_answer_keep_alives)
			send(v1::keep_alive_response{frame.get_message_id()});
	}
}

v1::error_response scripted_client::as_error(const api::message_buffer &reply)
{
	v1::error_response error;
	v1::decode_api_message(reply, error);
	return error;
}

std::vector<api::version> scripted_client::hello(std::vector<api::version> versions)
{
	// The hello goes out with message id 1.
	return request<v1::hello_response>(v1::hello_request{1, std::move(versions)}).supported_api_versions;
}

bool scripted_client::closed_within(std::chrono::seconds limit)
{
	auto const deadline = clock::now() + limit;
	char chunk[4096];
	while (clock::now() < deadline) {
		try {
			// An empty read only means nothing has arrived yet. A closed link shows up as a
			// kova::exception from read, and the bytes read meanwhile are never stored.
			if (m_socket.read(kova::bench::utility::span<char>{chunk}).empty())
				std::this_thread::sleep_for(std::chrono::milliseconds{2});
		} catch (const kova::exception &) {
			return true;
		}
	}
	return false;
}

} // namespace kova::test

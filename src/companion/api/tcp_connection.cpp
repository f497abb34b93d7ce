// Whole frames over a non-blocking TCP socket.
#include "companion/api/tcp_connection.hpp"

#include "companion/api/message_printing.hpp"
#include "companion/api/synchronous_request.hpp"
#include "kova_exception.hpp"

#include <kova/error.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

namespace kova::bench::companion::api::impl {
namespace {

// Each socket read takes at most 64 KiB into m_read_chunk. The same size also decides when a
// received frame is moved rather than copied, and, doubled, when the receive buffer is shrunk.
constexpr size_t read_chunk_size = 64 * 1024;

} // namespace

tcp_connection::tcp_connection(utility::tcp_socket socket, int64_t timeout_s, uint64_t max_message_size)
	: m_socket{std::move(socket)},
	  m_timeout_s{timeout_s},
	  m_read_chunk(read_chunk_size),
	  m_max_message_size{max_message_size}
{
}

tcp_connection::~tcp_connection()
{
	// Every exception of the bye exchange is caught and printed inside disconnect, so destruction
	// does not throw from it.
	disconnect(true);
}

void tcp_connection::set_supported_api_versions(std::vector<version> versions)
{
	m_supported_api_versions = std::move(versions);
}

const std::vector<version> &tcp_connection::get_supported_api_versions() const
{
	return m_supported_api_versions;
}

void tcp_connection::disconnect(bool say_bye)
{
	if (!m_socket.is_valid())
		return;
	if (!say_bye) {
		drop();
		return;
	}
	try {
		// The bye travels over this same link through send and receive and waits at most
		// m_timeout_s for the reply.
		auto const reply = send_api_message(v1::bye_request{0}, *this, m_timeout_s);
		if (reply.error.has_value()) {
			std::printf("Failed to say bye to remote. %s\n", reply.to_error_message().c_str());
			return;
		}
		drop();
	} catch (const kova::exception &e) {
		std::printf("Error while tearing down connection: %s:%s\n", kova_error_get_name(e.code()), e.what());
	} catch (...) {
		std::printf("Unexpected error while tearing down connection\n");
	}
}

void tcp_connection::throw_if_closed() const
{
	if (!m_socket.is_valid())
		KOVA_THROW(KOVA_ERROR_IO_FAILED, "Connection is closed");
}

void tcp_connection::drop() noexcept
{
	m_socket.close();
	m_receive_buffer.clear();
	m_refused_size = 0;
	m_discard_left = 0;
}

bool tcp_connection::send(message_buffer &message)
{
	throw_if_closed();
	// This sits before the try, so a frame too long for its length field throws before any byte is
	// written and the link stays open.
	message.set_expected_content_size();
	utility::span<char const> rest{message.get_content()};
	try {
		// The first write is tried before the clock is read, because a frame that fits the
		// socket's free room needs no deadline at all.
		rest = rest.subspan(m_socket.write(rest));
		if (rest.empty())
			return true;
		// A peer that takes bytes is alive: the time-out bounds a stall, not the message's length.
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{m_timeout_s};
		for (;;) {
			size_t const written = m_socket.write(rest);
			rest = rest.subspan(written);
			if (rest.empty())
				return true;
			auto const now = std::chrono::steady_clock::now();
			// Any progress restarts the time-out. With a 5 s time-out, a peer that takes a few
			// bytes every second never times the send out.
			if (written != 0) {
				deadline = now + std::chrono::seconds{m_timeout_s};
				continue;
			}
			// A full socket buffer writes 0 bytes. The 1 ms sleep keeps the loop from spinning,
			// and `now` is taken before it.
			std::this_thread::sleep_for(std::chrono::milliseconds{1});
			if (now > deadline)
				KOVA_THROW(KOVA_ERROR_TIME_OUT, "Timed out sending message: " + describe_message(message));
		}
	} catch (...) {
		// A frame left half-written breaks the framing of everything after it, so any failure
		// closes the link.
		drop();
		throw;
	}
}

bool tcp_connection::take_frame(message_buffer &message)
{
	if (m_receive_buffer.size() < message_header_size)
		return false;
	uint32_t const expected = get_expected_content_size(utility::span<char const>{m_receive_buffer});
	// A length below 24 cannot even cover the header, for example a 0 that was never filled in.
	// Where the next frame starts is unknown, so the link is closed.
	if (expected < message_header_size) {
		drop();
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Refusing message of " + std::to_string(expected) +
							     " bytes: a message holds at least 24 bytes");
	}
	if (expected > m_max_message_size) {
		start_refusal(expected);
		return false;
	}
	// Returning false makes receive read more bytes before trying again.
	if (m_receive_buffer.size() < expected) {
		// Room for the whole frame at once: growing step by step would copy it and hold up to twice it.
		m_receive_buffer.reserve(expected);
		return false;
	}
	if (m_receive_buffer.size() == expected && expected > read_chunk_size) {
		// A large frame changes hands; small ones are copied so that both buffers keep their room.
		message = message_buffer{std::move(m_receive_buffer)};
		m_receive_buffer = std::vector<char>{};
		return true;
	}
	// Erasing the taken prefix shifts any bytes already read of the next frame to the front of the
	// buffer.
	message.set_content(utility::span<char const>{m_receive_buffer.data(), expected});
	m_receive_buffer.erase(m_receive_buffer.begin(), m_receive_buffer.begin() + expected);
	// After a large frame the reserved room can remain. For example, 10 MiB of capacity holding
	// 100 leftover bytes is over 128 KiB and over twice the size, so it is released.
	if (m_receive_buffer.capacity() > 2 * read_chunk_size && m_receive_buffer.capacity() > 2 * m_receive_buffer.size())
		m_receive_buffer.shrink_to_fit();
	// Bytes of the next frame that are already buffered are timed from now, not from when they
	// arrived.
	m_last_arrival = std::chrono::steady_clock::now();
	return true;
}

void tcp_connection::start_refusal(uint32_t size)
{
	// The header is kept so that finish_refusal can hand it to the caller.
	m_refused_header.assign(m_receive_buffer.begin(), m_receive_buffer.begin() + message_header_size);
	// Only the part of the frame already buffered is erased. For example, a 100 MiB frame with 70
	// KiB buffered leaves 100 MiB minus 70 KiB to be dropped from the socket.
	size_t const held = std::min<size_t>(size, m_receive_buffer.size());
	m_receive_buffer.erase(m_receive_buffer.begin(), m_receive_buffer.begin() + static_cast<std::ptrdiff_t>(held));
	m_refused_size = size;
	m_discard_left = size - held;
}

void tcp_connection::finish_refusal(message_buffer &message)
{
	uint64_t const size = m_refused_size;
	// The refusal is cleared before the throw, so the next receive starts with a fresh frame.
	m_refused_size = 0;
	message.set_content(utility::span<char const>{m_refused_header});
	// Bytes that follow the refused frame are already buffered, so their stall is timed from now.
	if (!m_receive_buffer.empty())
		m_last_arrival = std::chrono::steady_clock::now();
	KOVA_THROW(KOVA_ERROR_NO_MEMORY, "Message of " + std::to_string(size) + " bytes is too large (limit " +
						 std::to_string(m_max_message_size) + " bytes)");
}

uint64_t tcp_connection::get_received_byte_count() const
{
	return m_received_bytes;
}

bool tcp_connection::receive(message_buffer &message)
{
	throw_if_closed();
	for (;;) {
		if (m_discard_left == 0) {
			// All bytes of a refused frame are gone: its error is thrown before the next frame is
			// looked at.
			if (m_refused_size != 0)
				finish_refusal(message);
			if (take_frame(message))
				return true;
			// A refusal may begin with its whole frame already buffered. For example, a cap of
			// 1000 and a 2000-byte frame that arrives in one read leaves nothing to discard, so
			// the loop comes back round to throw without reading.
			if (m_refused_size != 0 && m_discard_left == 0)
				continue;
		}

		utility::span<char> bytes;
		try {
			bytes = m_socket.read(utility::span<char>{m_read_chunk});
		} catch (...) {
			drop();
			throw;
		}
		auto const now = std::chrono::steady_clock::now();
		// Returning false with nothing held means an idle link never times out. `held` counts the
		// refused frame's bytes consumed so far, for example 1000 minus 400 still to discard gives
		// 600.
		if (bytes.empty()) {
			// No byte since the last arrival: a stall, however long the frame has been arriving.
			size_t const held = m_refused_size != 0 ? m_refused_size - m_discard_left : m_receive_buffer.size();
			if (held != 0 && now - m_last_arrival > std::chrono::seconds{m_timeout_s}) {
				drop();
				KOVA_THROW(KOVA_ERROR_TIME_OUT, "Timed out receiving message: only " + std::to_string(held) +
									" bytes of it arrived");
			}
			return false;
		}
		// The count includes bytes that are later discarded.
		m_received_bytes += bytes.size();
		m_last_arrival = now;
		if (m_discard_left != 0) {
			// The refused frame's bytes go nowhere; what follows them begins the next frame.
			size_t const dropped = std::min<uint64_t>(m_discard_left, bytes.size());
			m_discard_left -= dropped;
			bytes = bytes.subspan(dropped);
			if (bytes.empty())
				continue;
		}
		m_receive_buffer.insert(m_receive_buffer.end(), bytes.begin(), bytes.end());
	}
}

} // namespace kova::bench::companion::api::impl

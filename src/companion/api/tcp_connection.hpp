// The message link over one TCP stream.
#pragma once

#include "companion/api/connection.hpp"
#include "utility/tcp_socket.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

namespace kova::bench::companion::api {

// Largest frame the benchmark accepts from its companion.
inline constexpr uint64_t default_max_message_size = 64ull * 1024 * 1024;

namespace impl {

// Any failure of the stream (a socket error, a closed peer, a frame shorter than
// its header, a started frame or a send that makes no progress for the time-out)
// closes the link: the framing of what follows is lost. A frame above the cap is
// read and dropped, and the link goes on.
class tcp_connection : public connection {
public:
	// `timeout_s` bounds the bye and each stall: of a send that writes no byte, of a
	// started frame of which no byte arrives. Frames longer than `max_message_size`
	// are refused.
	tcp_connection(utility::tcp_socket socket, int64_t timeout_s,
		       uint64_t max_message_size = default_max_message_size);
	// Says bye if the link is still open.
	~tcp_connection() override;
	tcp_connection(const tcp_connection &) = delete;
	tcp_connection &operator=(const tcp_connection &) = delete;

	void set_supported_api_versions(std::vector<version> versions) override;
	[[nodiscard]] const std::vector<version> &get_supported_api_versions() const override;
	void disconnect(bool say_bye) override;
	// Throws KOVA_ERROR_TIME_OUT "Timed out sending message: ..." when no byte of the message
	// can be written for the time-out, KOVA_ERROR_INVALID_VALUE for a frame too long for its length
	// field, KOVA_ERROR_IO_FAILED for a closed link or a socket error.
	bool send(message_buffer &message) override;
	// Throws KOVA_ERROR_IO_FAILED for a closed link or a socket error, KOVA_ERROR_INVALID_VALUE
	// for a frame length below the header's size, and KOVA_ERROR_TIME_OUT when no byte of a
	// started frame arrives for the time-out, however long the frame has been arriving. A frame
	// above the cap throws KOVA_ERROR_NO_MEMORY "Message of <n> bytes is too large (limit <cap>
	// bytes)" once all of it has been read; the message then holds the frame's header only, and
	// the link stays open.
	bool receive(message_buffer &message) override;
	[[nodiscard]] uint64_t get_received_byte_count() const override;

private:
	void throw_if_closed() const;
	void drop() noexcept;
	// True when a whole frame was moved into the message; starts a refusal for one above the cap.
	bool take_frame(message_buffer &message);
	void start_refusal(uint32_t size);
	[[noreturn]] void finish_refusal(message_buffer &message);

	utility::tcp_socket m_socket;
	int64_t m_timeout_s;
	std::vector<char> m_receive_buffer;
	std::vector<char> m_read_chunk;
	std::vector<version> m_supported_api_versions;
	uint64_t m_max_message_size;
	// A frame above the cap: its header, its size, and the bytes of it still to be dropped.
	std::vector<char> m_refused_header;
	uint64_t m_refused_size = 0;
	uint64_t m_discard_left = 0;
	// When the last bytes arrived, or a frame was last taken: a started frame stalls from then.
	std::chrono::steady_clock::time_point m_last_arrival{};
	uint64_t m_received_bytes = 0;
};

} // namespace impl
} // namespace kova::bench::companion::api

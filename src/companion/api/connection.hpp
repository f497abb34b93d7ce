// A message link to the peer: sends and receives whole frames.
#pragma once

#include "companion/api/message_buffer.hpp"
#include "companion/api/version.hpp"

#include <cstdint>
#include <vector>

namespace kova::bench::companion::api {

// Seconds each side gives the other: the companion to accept the benchmark's
// connection, the benchmark to connect and to have a request answered.
inline constexpr int64_t companion_timeout_s = 300;

// Seconds without any message after which the benchmark takes a link whose
// companion sends keep-alives as lost: three keep-alive periods and a margin.
inline constexpr int64_t companion_silence_limit_s = 35;

class connection {
public:
	virtual ~connection() = default;

	// The versions the peer announced in its hello.
	virtual void set_supported_api_versions(std::vector<version> versions) = 0;
	[[nodiscard]] virtual const std::vector<version> &get_supported_api_versions() const = 0;

	// Closes the link, after a bye when asked. Never throws.
	virtual void disconnect(bool say_bye) = 0;

	// Writes the whole message (its total length filled in); true when done.
	virtual bool send(message_buffer &message) = 0;

	// One whole message into the buffer, or false when none is available now.
	virtual bool receive(message_buffer &message) = 0;

	// Bytes taken from the peer so far, of whole frames or not: a frame still arriving is a sign
	// of life. A link that hands over whole frames only counts none.
	[[nodiscard]] virtual uint64_t get_received_byte_count() const { return 0; }
};

// True when the peer's versions include 1.24 or later, which send keep-alives on an idle link.
inline bool announces_keep_alive(const connection &link)
{
	for (version const &v : link.get_supported_api_versions()) {
		if (v.major == 1 && v.minor >= 24)
			return true;
	}
	return false;
}

} // namespace kova::bench::companion::api

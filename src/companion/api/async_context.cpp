// Matching replies to pending requests on one connection.
#include "companion/api/async_context.hpp"

#include "companion/api/v1/codecs.hpp"
#include "kova_exception.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <utility>

namespace kova::bench::companion::api::async {
namespace {

// One callback to make once the mutex is released: the request already taken out of the table, the
// error to pass, if any, and the message to pass with it. The reply pointer aims at a buffer local
// to poll, so a due_call must not outlive that call.
struct due_call {
	pending_request request;
	kova::optional<v1::error_response> error;
	const message_buffer *reply;
};

// Reports a received message whose id matches no pending request, or more than one; the message
// itself is dropped.
void print_ignored()
{
	std::printf("[companion comms async] Ignoring message received with no registered recipient.\n");
}

// Moves the requests that satisfy the predicate out of the table.
template <typename Predicate>
std::vector<pending_request> take_if(std::vector<pending_request> &pending, Predicate predicate)
{
	// std::partition is not stable, so the kept requests may change order; lookups go by id, not
	// position.
	auto const first = std::partition(pending.begin(), pending.end(), [&](const auto &r) { return !predicate(r); });
	std::vector<pending_request> taken(std::make_move_iterator(first), std::make_move_iterator(pending.end()));
	pending.erase(first, pending.end());
	return taken;
}

} // namespace

// m_quiet_since starts unset, so the silence watch stays off until poll sees a message that starts
// it.
context::context(connection *link, std::chrono::steady_clock::duration silence_limit)
	: m_connection{link}, m_silence_limit{silence_limit}
{
}

bool context::send_async(message_buffer &message, reply_callback callback, int64_t timeout_s)
{
	std::lock_guard const lock{m_mutex};
	// On a dead link nothing is sent and the request is recorded with a deadline of now; the next
	// poll fails it with the stored failure.
	if (m_link_failure.has_value()) {
		m_pending.push_back({message.get_message_id(), std::move(callback), std::chrono::steady_clock::now()});
		return true;
	}
	// With no connection the request is recorded unsent, and the next poll fails it with
	// KOVA_ERROR_BAD_STATE. A failed send records nothing, and its callback is never called.
	if (m_connection != nullptr && !m_connection->send(message))
		return false;
	// A timeout_s of 300 sent at time t gives a deadline of t plus 300 s; poll expires the request
	// at the first now at or after it.
	m_pending.push_back({message.get_message_id(), std::move(callback),
			     std::chrono::steady_clock::now() + std::chrono::seconds{timeout_s}});
	return true;
}

void context::check_silence_locked(const std::chrono::steady_clock::time_point &now)
{
	// Unset means no message has started the watch yet, so silence cannot end the link.
	if (!m_quiet_since.has_value())
		return;
	// While any request is pending, its own deadline covers the wait, so each poll restarts the
	// silence; the count runs only once the table is empty.
	if (!m_pending.empty()) {
		m_quiet_since = now;
		return;
	}
	auto const silent_for = now - *m_quiet_since;
	// With the default limit of 35 s, a peer last heard at t fails the link at the first poll with
	// now at or after t plus 35 s, and only when its announced versions include 1.24 or later.
	if (silent_for < m_silence_limit || !announces_keep_alive(*m_connection))
		return;
	std::printf("[companion comms async] The companion has sent nothing for %lld s; its link is taken as lost.\n",
		    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(silent_for).count()));
	std::fflush(stdout);
	fail_link_locked(KOVA_ERROR_TIME_OUT, "Shutting down");
}

void context::fail_link(kova_error code, const std::string &text)
{
	std::lock_guard const lock{m_mutex};
	fail_link_locked(code, text);
}

void context::fail_link_locked(kova_error code, const std::string &text)
{
	// Only the first failure is kept; later calls change neither its code and text nor the
	// connection.
	if (m_link_failure.has_value())
		return;
	// The id is 0; poll builds each request's error from this code and text with that request's
	// own id.
	m_link_failure = v1::error_response{0, code, text};
	// The peer's replies can no longer be told apart from those to the requests it dropped.
	if (m_connection != nullptr)
		m_connection->disconnect(false);
}

kova::optional<v1::error_response> context::link_failure() const
{
	std::lock_guard const lock{m_mutex};
	return m_link_failure;
}

bool context::poll(const std::chrono::steady_clock::time_point &now)
{
	bool received = false;
	message_buffer reply;
	message_buffer const no_reply;
	std::vector<due_call> calls;
	{
		std::lock_guard const lock{m_mutex};
		// Nothing is received here: every pending request fails at once, with the stored failure
		// or, when there is no connection and no failure, with KOVA_ERROR_BAD_STATE.
		if (m_connection == nullptr || m_link_failure.has_value()) {
			for (auto &request : m_pending) {
				v1::error_response error{request.id, KOVA_ERROR_BAD_STATE, "No connection to the companion"};
				if (m_link_failure.has_value())
					error = v1::error_response{request.id, m_link_failure->error_code, m_link_failure->message};
				calls.push_back({std::move(request), std::move(error), &no_reply});
			}
			m_pending.clear();
		} else {
			// At most one message is taken per poll.
			received = m_connection->receive(m_receive_buffer);
			// The companion sends keep-alives once it has handled a request; an error reply may
			// come from one it failed to handle.
			if (received && (m_quiet_since.has_value() || !v1::is_a<v1::error_response>(m_receive_buffer)))
				m_quiet_since = now;
			// Part of a frame arriving ends a silence too, however long the frame takes.
			uint64_t const arrived = m_connection->get_received_byte_count();
			if (arrived != m_received_bytes && m_quiet_since.has_value())
				m_quiet_since = now;
			m_received_bytes = arrived;
			// The answer reuses the receive buffer with the same message id, and the poll returns
			// at once, so neither matching nor expiry runs in it.
			if (received && v1::is_a<v1::keep_alive_request>(m_receive_buffer)) {
				v1::encode_api_message(v1::keep_alive_response{m_receive_buffer.get_message_id()},
						       m_receive_buffer);
				m_connection->send(m_receive_buffer);
				return false;
			}
			if (received) {
				uint64_t const id = m_receive_buffer.get_message_id();
				auto const matches = std::count_if(m_pending.begin(), m_pending.end(),
								   [id](const auto &r) { return r.id == id; });
				// A reply is handed over only when exactly one pending request has its id; with
				// none or with duplicates it is dropped, and those requests wait for their
				// deadlines.
				if (matches == 1) {
					// Moving the reply to a poll-local buffer lets its callback read it after the
					// mutex is released, out of reach of the next receive.
					reply = std::move(m_receive_buffer);
					auto taken = take_if(m_pending, [id](const auto &r) { return r.id == id; });
					kova::optional<v1::error_response> error;
					if (v1::is_a<v1::error_response>(reply)) {
						// An error_response that fails to decode is still delivered as an error,
						// built from the decode exception's code and text.
						try {
							v1::decode_api_message(reply, error.emplace());
						} catch (const kova::exception &e) {
							error = v1::error_response{id, e.code(), e.what()};
						}
					}
					calls.push_back({std::move(taken.front()), std::move(error), &reply});
				} else {
					print_ignored();
				}
			}
			// Any single expiry fails the whole link, and every request still pending is failed
			// with it in this same poll.
			auto expired = take_if(m_pending, [&](const auto &r) { return r.deadline <= now; });
			if (!expired.empty()) {
				fail_link_locked(KOVA_ERROR_TIME_OUT, "Shutting down");
				// The rest wait on the same dead link.
				auto rest = std::move(m_pending);
				m_pending.clear();
				expired.insert(expired.end(), std::make_move_iterator(rest.begin()),
					       std::make_move_iterator(rest.end()));
			}
			for (auto &request : expired) {
				// m_link_failure always holds a value here: it was set before or fail_link_locked
				// just set it.
				v1::error_response error{request.id, m_link_failure->error_code, m_link_failure->message};
				calls.push_back({std::move(request), std::move(error), &no_reply});
			}
			if (!m_link_failure.has_value())
				check_silence_locked(now);
		}
	}

	// Each due callback runs even when an earlier one throws; only the first exception is
	// rethrown, after the last callback.
	std::exception_ptr first_failure;
	for (auto &call : calls) {
		try {
			call.request.callback(std::move(call.error), *call.reply);
		} catch (...) {
			if (!first_failure)
				first_failure = std::current_exception();
		}
	}
	if (first_failure)
		std::rethrow_exception(first_failure);
	return received;
}

} // namespace kova::bench::companion::api::async

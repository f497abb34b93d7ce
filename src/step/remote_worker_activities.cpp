/*
 * Drives remote workers on the companion through API requests: creating one, stopping one by id,
 * and destroying all. The create activity sends the worker type with the command map. On a
 * create_worker_response it decodes the reply, rejects id 0 and hands the fields to the optional
 * reply reader; only then does it write the id into the caller's variable and mark itself done.
 * When the reply cannot be used, or the activity is aborted, it sends an unawaited destroy request
 * and zeroes the id. The terminate activity shares that caller-owned id and zeroes it only on a
 * destroy_workers_response.
 */
#include "step/remote_worker_activities.hpp"

#include "companion/api/message_printing.hpp"
#include "kova_exception.hpp"

#include <exception>
#include <string>

namespace kova::bench::step {
namespace {

namespace api = companion::api;
namespace v1 = companion::api::v1;

// Text of each failure to stop or destroy remote workers; destroy_workers appends the exception
// text, if any.
constexpr const char *terminate_refused = "Failed to terminate remote workers";

// Worker types whose first creation also starts the companion's DPDK and the device's port.
bool starts_dpdk(const std::string &worker_type)
{
	return worker_type == "eth_recv" || worker_type == "eth_bidir";
}

} // namespace

// Keeps the address of the caller's worker id, so that variable must outlive the activity; it is
// written on success and zeroed once a destroy request is sent.
create_remote_worker_activity_base::create_remote_worker_activity_base(
	const char *name, utility::async::sequence_callbacks &callbacks, const runtime_state &state,
	uint32_t &worker_id, std::string worker_type, const char *send_failure, worker_reply_reader read_reply,
	std::string next_activity)
	: step_async_activity{name, callbacks, state, std::move(next_activity)},
	  m_worker_id{&worker_id},
	  m_worker_type{std::move(worker_type)},
	  m_send_failure{send_failure},
	  m_read_reply{std::move(read_reply)}
{
}

void create_remote_worker_activity_base::start()
{
	if (!send_awaited(v1::create_worker_request{0, m_worker_type, command_map()}))
		KOVA_THROW(KOVA_ERROR_UNEXPECTED, m_send_failure);
}

void create_remote_worker_activity_base::abort()
{
	fail(KOVA_ERROR_SHUTDOWN, "Aborted");
	// Aborting after the create request went out may leave a worker on the companion, so a destroy
	// request follows the failure.
	destroy_workers();
}

void create_remote_worker_activity_base::destroy_workers()
{
	// A destroy request that is refused or throws becomes a sequence failure, e.g. a throw with
	// text "closed" gives "Failed to terminate remote workers: closed"; the id then keeps its
	// value.
	std::string reason;
	try {
		if (send_unawaited(v1::destroy_workers_request{})) {
			*m_worker_id = 0;
			return;
		}
	} catch (const std::exception &error) {
		reason = std::string{": "} + error.what();
	}
	callbacks().notify_sequence_failure(KOVA_ERROR_UNEXPECTED, terminate_refused + reason);
}

void create_remote_worker_activity_base::on_api_error(const v1::error_response &error)
{
	// Only a time-out of a worker type that starts DPDK gets the longer message naming
	// remote_request_timeout_s; every other error is passed on as it came.
	if (error.error_code == KOVA_ERROR_TIME_OUT && starts_dpdk(m_worker_type)) {
		fail(KOVA_ERROR_UNEXPECTED, "Unexpected API error: " + v1::to_string(error) + "; the " +
						    std::to_string(remote_request_timeout_s) + " s given to create the \"" +
						    m_worker_type +
						    "\" worker include the companion's start of DPDK and the device's port");
		return;
	}
	fail(error);
}

void create_remote_worker_activity_base::on_api_message(const api::message_buffer &message)
{
	if (message.get_message_type_id() != v1::create_worker_response::type_id) {
		fail(message);
		return;
	}
	// A worker exists from here on: when its reply cannot be used it is destroyed again.
	v1::create_worker_response response;
	try {
		v1::decode_api_message(message, response);
		if (response.worker_id == 0) {
			fail(KOVA_ERROR_UNEXPECTED, "Invalid worker id 0 in " + api::describe_message(message));
			return;
		}
		// The reader may throw: a kova::exception keeps its code, any other exception becomes
		// KOVA_ERROR_INVALID_VALUE, and both lead to the worker being destroyed.
		if (m_read_reply)
			m_read_reply(response.fields);
	} catch (const kova::exception &error) {
		fail(error.code(), error.what());
		destroy_workers();
		return;
	} catch (const std::exception &error) {
		fail(KOVA_ERROR_INVALID_VALUE, error.what());
		destroy_workers();
		return;
	}
	*m_worker_id = response.worker_id;
	set_done();
}

stop_remote_worker_activity::stop_remote_worker_activity(utility::async::sequence_callbacks &callbacks,
							 const runtime_state &state, uint32_t worker_id,
							 std::string next_activity)
	: step_async_activity{stop_remote_worker_activity_name, callbacks, state, std::move(next_activity)},
	  m_worker_id{worker_id}
{
}

void stop_remote_worker_activity::start()
{
	// Id 0 means no worker: the activity completes at once without sending a request.
	if (m_worker_id == 0) {
		set_done();
		return;
	}
	if (!send_awaited(v1::stop_worker_request{0, m_worker_id}))
		KOVA_THROW(KOVA_ERROR_UNEXPECTED, terminate_refused);
}

void stop_remote_worker_activity::abort()
{
	fail(KOVA_ERROR_SHUTDOWN, "Aborted");
}

void stop_remote_worker_activity::on_api_error(const v1::error_response &error)
{
	fail(error);
	set_done();
}

void stop_remote_worker_activity::on_api_message(const api::message_buffer &message)
{
	if (message.get_message_type_id() == v1::stop_worker_response::type_id)
		set_done();
	else
		fail(message);
}

terminate_remote_worker_activity::terminate_remote_worker_activity(utility::async::sequence_callbacks &callbacks,
								   const runtime_state &state, uint32_t &worker_id,
								   std::string next_activity)
	: step_async_activity{terminate_remote_worker_activity_name, callbacks, state, std::move(next_activity)},
	  m_worker_id{&worker_id}
{
}

void terminate_remote_worker_activity::start()
{
	if (!send_awaited(v1::destroy_workers_request{}))
		KOVA_THROW(KOVA_ERROR_UNEXPECTED, terminate_refused);
}

void terminate_remote_worker_activity::abort()
{
	fail(KOVA_ERROR_SHUTDOWN, "Aborted");
}

void terminate_remote_worker_activity::on_api_error(const v1::error_response &error)
{
	// The id stays: the worker may still exist, and a retry or an abort still knows it.
	fail(error);
}

void terminate_remote_worker_activity::on_api_message(const api::message_buffer &message)
{
	// Any other reply fails the activity and leaves the caller's id as it was.
	if (message.get_message_type_id() != v1::destroy_workers_response::type_id) {
		fail(message);
		return;
	}
	*m_worker_id = 0;
	set_done();
}

} // namespace kova::bench::step

// Comch endpoint, consumer and producer.
#include "utility/comch_common.hpp"

#include <kova/error.h>
#include <kova/pe.h>
#include <kova/task.h>

#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace kova::bench::utility {

// unique_ptr calls this only for a non-null handle; with no destroy function set, as in a
// default-constructed deleter, nothing is released.
template <typename Handle>
void comch_destroyer<Handle>::operator()(Handle *handle) const noexcept
{
	if (destroy == nullptr)
		return;
	// A failure is only printed, as in "Failed to destroy comch consumer: <error name>", since the
	// operator is noexcept.
	if (kova_error const err = destroy(handle))
		std::fprintf(stderr, "Failed to destroy %s: %s\n", what, kova_error_get_name(err));
}

// The member is defined in this file, so each handle type the three owners use is instantiated
// explicitly.
template struct comch_destroyer<kova_comch_client>;
template struct comch_destroyer<kova_comch_consumer>;
template struct comch_destroyer<kova_comch_producer>;

namespace {

// The message, followed by the reason the SDK gave for the failure of its last call, if any. Looked up
// at run time: an SDK that keeps no such reason lacks the function, and the message stands alone.
std::string with_reason(const char *message)
{
	using reason_function = const char *(*)();
	// Looked up once per process on first use; RTLD_DEFAULT searches the global symbol scope.
	static auto const last_reason =
		reinterpret_cast<reason_function>(::dlsym(RTLD_DEFAULT, "priv_kova_last_error_reason"));
	const char *reason = last_reason != nullptr ? last_reason() : nullptr;
	// An empty reason counts as none, so no dangling ": " is appended.
	if (reason == nullptr || reason[0] == '\0')
		return message;
	return std::string{message} + ": " + reason;
}

const dl::kova_comch_api *get_comch_api_or_throw()
{
	const dl::kova_comch_api *api = dl::kova_comch_api::singleton();
	if (api == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_comch library is not installed");
	return api;
}

// The 64-bit view is tested, so a kova_data holding a null pointer or the integer 0 is refused
// alike.
bool is_null(kova_data data) noexcept
{
	return data.u64 == 0;
}

// Runs the body of an SDK callback; what it throws is kept by the endpoint (when known) for its
// next poll, or printed.
template <typename Body>
void guarded(comch_endpoint *endpoint, const char *where, Body &&body) noexcept
{
	// Only called after the endpoint checks below, so it never runs with a null endpoint.
	auto record = [endpoint](kova_error code, std::string message) { endpoint->record_error(code, std::move(message)); };
	// An SDK exception keeps its own code and text; standard and unknown exceptions become
	// KOVA_ERROR_UNEXPECTED prefixed with where. With no endpoint, each is printed to standard
	// error instead.
	try {
		body();
	} catch (const kova::exception &ex) {
		if (endpoint != nullptr)
			record(ex.code(), ex.what());
		else
			std::fprintf(stderr, "%s: %s\n", where, ex.what());
	} catch (const std::exception &ex) {
		if (endpoint != nullptr)
			record(KOVA_ERROR_UNEXPECTED, std::string{where} + ": " + ex.what());
		else
			std::fprintf(stderr, "%s: %s\n", where, ex.what());
	} catch (...) {
		if (endpoint != nullptr)
			record(KOVA_ERROR_UNEXPECTED, std::string{where} + ": unknown exception");
		else
			std::fprintf(stderr, "%s: unknown exception\n", where);
	}
}

} // namespace

// Walks from the connection to its client and the client's context, whose user data the endpoint
// constructor set to itself; a failed read throws with the SDK's code, and a null pointer throws
// with KOVA_ERROR_INVALID_VALUE.
comch_endpoint *get_endpoint_from_conn(kova_comch_connection *connection)
{
	const dl::kova_comch_api *api = get_comch_api_or_throw();
	kova_comch_client *client = api->kova_comch_client_get_client_ctx(connection);
	kova_data user_data{};
	kova_error const err = kova_ctx_get_user_data(api->kova_comch_client_as_ctx(client), &user_data);
	if (err != KOVA_SUCCESS)
		KOVA_THROW(err, "Unable to get kova ctx user data");
	if (user_data.ptr == nullptr)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unable to get kova ctx user data");
	return static_cast<comch_endpoint *>(user_data.ptr);
}

std::string describe_meeting_place()
{
	using place_function = const char *(*)();
	const dl::kova_comch_api *api = dl::kova_comch_api::singleton();
	// No library, no handle, no such symbol or a null return all give an empty string; the symbol
	// is searched in the comch library's own handle rather than the global scope.
	if (api == nullptr || api->handle == nullptr)
		return {};
	auto const describe = reinterpret_cast<place_function>(api->handle->find_symbol("priv_kova_comch_meeting_place"));
	const char *place = describe != nullptr ? describe() : nullptr;
	return place != nullptr ? place : "";
}

// Steps run in a fixed order: create the client, make the engine, configure sends, register
// message and consumer events, apply optional sizes, then hook the state callback and user data,
// connect the engine and start. A throw at any step destroys the members already built, including
// the client once it is stored.
comch_endpoint::comch_endpoint(const configuration &cfg, callbacks cbs, kova_dev *dev, kova_dev_rep * /*rep*/)
    : m_api{get_comch_api_or_throw()}
{
	if (cfg.server_name.empty())
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Empty server name is invalid");
	if (dev == nullptr)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "device is required");

	kova_comch_client *client = nullptr;
	if (kova_error const err = m_api->kova_comch_client_create(dev, cfg.server_name.c_str(), &client))
		KOVA_THROW(err, with_reason("Unable to create comch client connection"));
	// From here on, a throw destroys the client through its destroyer.
	m_client = {client, {m_api->kova_comch_client_destroy, "comch client"}};

	m_pe = make_pe();

	if (kova_error const err = m_api->kova_comch_client_task_send_set_conf(
		    client, on_task_send_completion, on_task_send_error, cfg.send_task_count))
		KOVA_THROW(err, "Unable to set comch send task conf");
	if (kova_error const err = m_api->kova_comch_client_event_msg_recv_register(client, on_event_received))
		KOVA_THROW(err, "Unable to set msg recv event callback");
	// Both consumer callbacks are required, since the static handlers call them without checking.
	if (!cbs.new_consumer || !cbs.expired_consumer)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Callbacks must be specified");
	if (kova_error const err =
		    m_api->kova_comch_client_event_consumer_register(client, new_consumer_cb, expired_consumer_cb))
		KOVA_THROW(err, "Unable to set consumer event callback");
	m_callbacks = std::move(cbs);
	// A zero size leaves the SDK's default in place; the same holds for the receive queue below.
	if (cfg.max_msg_size != 0) {
		if (kova_error const err = m_api->kova_comch_client_set_max_msg_size(client, cfg.max_msg_size))
			KOVA_THROW(err, "Unable to set max msg size");
	}
	if (cfg.recv_queue_size != 0) {
		if (kova_error const err = m_api->kova_comch_client_set_recv_queue_size(client, cfg.recv_queue_size))
			KOVA_THROW(err, "Unable to set recv queue size");
	}

	kova_ctx *ctx = m_api->kova_comch_client_as_ctx(client);
	if (kova_error const err = kova_ctx_set_state_changed_cb(ctx, on_ctx_state_changed))
		KOVA_THROW(err, "Unable to set ctx state change event callback");
	// The static callbacks find the endpoint through this pointer, so the endpoint must stay at
	// this address; copying and moving are deleted.
	if (kova_error const err = kova_ctx_set_user_data(ctx, kova_data{.ptr = this}))
		KOVA_THROW(err, "Unable to set ctx user data");
	if (kova_error const err = kova_pe_connect_ctx(m_pe.get(), ctx))
		KOVA_THROW(err, "Unable to connect pe to endpoint ctx");
	// KOVA_ERROR_IN_PROGRESS is accepted: the client may still be connecting, and get_connections
	// only finds the connection once the context runs.
	kova_error const started = kova_ctx_start(ctx);
	if (started != KOVA_SUCCESS && started != KOVA_ERROR_IN_PROGRESS)
		KOVA_THROW(started, with_reason("Unable to start endpoint ctx"));
}

comch_endpoint::~comch_endpoint()
{
	// Stops the context while the engine and client still exist; the members are destroyed
	// afterwards.
	stop_ctx(get_kova_ctx(), m_pe.get(), "comch endpoint");
	// The client goes before the engine it is connected to (members in reverse order).
}

bool comch_endpoint::poll()
{
	// Progress runs before the error check, so an error raised by a callback during this very call
	// is thrown now.
	bool const did_work = kova_pe_progress(m_pe.get()) != 0;
	if (m_has_error) {
		m_has_error = false;
		// The flag and message are cleared before throwing, so the next poll starts clean; the
		// work flag of this call is lost.
		KOVA_THROW(m_error_code, std::exchange(m_error_message, {}));
	}
	return did_work;
}

kova_ctx *comch_endpoint::get_kova_ctx() const
{
	return m_client != nullptr ? m_api->kova_comch_client_as_ctx(m_client.get()) : nullptr;
}

span<kova_comch_connection *> comch_endpoint::get_connections()
{
	// Lazy: the client is asked only while the list is empty and the context runs. The span points
	// into the vector, so adding, removing or clearing connections invalidates it.
	if (m_connections.empty() && is_context_running(get_kova_ctx())) {
		kova_comch_connection *connection = nullptr;
		if (m_api->kova_comch_client_get_connection(m_client.get(), &connection) == KOVA_SUCCESS &&
		    connection != nullptr)
			m_connections.push_back(connection);
	}
	return {m_connections.data(), m_connections.size()};
}

void comch_endpoint::remove_connection(kova_comch_connection *connection)
{
	// Removes the first match only; an unknown connection is ignored.
	for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
		if (*it == connection) {
			m_connections.erase(it);
			return;
		}
	}
}

void comch_endpoint::record_error(kova_error code, std::string message) noexcept
{
	// The first error wins; later ones are dropped until poll clears the flag. Example: a send
	// error followed by a callback throw raises only the send error.
	if (m_has_error)
		return; // the first one is reported
	m_has_error = true;
	m_error_code = code;
	m_error_message = std::move(message);
}

void comch_endpoint::on_ctx_state_changed(kova_data user_data, kova_ctx * /*ctx*/, enum kova_ctx_states prev_state,
					  enum kova_ctx_states next_state) noexcept
{
	auto *endpoint = static_cast<comch_endpoint *>(user_data.ptr);
	if (endpoint == nullptr)
		return;
	// Leaving RUNNING empties the list, so after a restart get_connections asks the client again.
	if (prev_state == KOVA_CTX_STATE_RUNNING && next_state != KOVA_CTX_STATE_RUNNING)
		endpoint->m_connections.clear();
}

void comch_endpoint::on_event_received(kova_comch_event_msg_recv * /*event*/, uint8_t * /*msg*/,
				       uint32_t /*msg_len*/, kova_comch_connection *connection) noexcept
{
	// With no endpoint given, a failed lookup is printed rather than kept. A message from a
	// connection already listed adds nothing; the message itself is not read.
	guarded(nullptr, "on_event_received", [connection] {
		comch_endpoint *endpoint = get_endpoint_from_conn(connection);
		for (kova_comch_connection *listed : endpoint->m_connections) {
			if (listed == connection)
				return;
		}
		endpoint->m_connections.push_back(connection);
	});
}

void comch_endpoint::new_consumer_cb(kova_comch_event_consumer * /*event*/, kova_comch_connection *connection,
				     uint32_t consumer_id) noexcept
{
	comch_endpoint *endpoint = nullptr;
	// Two passes: the lookup is guarded without an endpoint, since none is known if it fails; the
	// body is then guarded with the endpoint, so a throwing user callback surfaces at the next
	// poll.
	guarded(nullptr, "new_consumer_cb", [&] { endpoint = get_endpoint_from_conn(connection); });
	if (endpoint == nullptr)
		return;
	guarded(endpoint, "new_consumer_cb", [&] {
		// The count rises before the user callback, so it stays raised even if the callback
		// throws.
		++endpoint->m_connected_consumer_count;
		endpoint->m_callbacks.new_consumer(endpoint, consumer_id);
	});
}

void comch_endpoint::expired_consumer_cb(kova_comch_event_consumer * /*event*/, kova_comch_connection *connection,
					 uint32_t consumer_id) noexcept
{
	comch_endpoint *endpoint = nullptr;
	guarded(nullptr, "expired_consumer_cb", [&] { endpoint = get_endpoint_from_conn(connection); });
	if (endpoint == nullptr)
		return;
	guarded(endpoint, "expired_consumer_cb", [&] {
		// An expiry with no matching announcement is printed to standard output and keeps the
		// count at 0 instead of wrapping below it; the user callback runs in both cases.
		if (endpoint->m_connected_consumer_count == 0)
			std::fprintf(stdout, "[comch_endpoint] consumer %u expired without having been announced\n",
				     consumer_id);
		else
			--endpoint->m_connected_consumer_count;
		endpoint->m_callbacks.expired_consumer(endpoint, consumer_id);
	});
}

void comch_endpoint::on_task_send_completion(kova_task *task, kova_data /*task_user_data*/,
					     kova_data /*ctx_user_data*/) noexcept
{
	// A completed send task is freed at once; the free status is ignored.
	static_cast<void>(kova_task_free(task));
}

void comch_endpoint::on_task_send_error(kova_task *task, kova_data /*task_user_data*/, kova_data ctx_user_data) noexcept
{
	std::fputs("on_task_send_error failed\n", stderr);
	std::fflush(stdout);
	std::fflush(stderr);
	// The status is read before the task is freed. A task that reports success here is recorded as
	// KOVA_ERROR_UNEXPECTED, so poll still raises an error.
	kova_error const status = kova_task_get_status(task);
	static_cast<void>(kova_task_free(task));
	if (auto *endpoint = static_cast<comch_endpoint *>(ctx_user_data.ptr))
		endpoint->record_error(status != KOVA_SUCCESS ? status : kova_error{KOVA_ERROR_UNEXPECTED},
				       "comch send task failed");
}


// The engine is borrowed and never destroyed here; the context's user data must be non-zero.
comch_consumer::comch_consumer(const configuration &cfg, callbacks cbs, kova_data ctx_user_data, kova_pe *ext_pe,
			       kova_comch_connection *ext_connection, kova_mmap *mmap)
    : m_api{get_comch_api_or_throw()}, m_pe{ext_pe}
{
	if (is_null(ctx_user_data))
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "ctx_user_data must not be null");
	if (ext_pe == nullptr)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "ext_pe must not be null");
	if (ext_connection == nullptr)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "ext_connection must not be null");

	kova_comch_consumer *consumer = nullptr;
	if (kova_error const err = m_api->kova_comch_consumer_create(ext_connection, mmap, &consumer))
		KOVA_THROW(err, "Unable to create consumer");
	// From here on, a throw destroys the consumer through its destroyer.
	m_consumer = {consumer, {m_api->kova_comch_consumer_destroy, "comch consumer"}};
	if (kova_error const err = m_api->kova_comch_consumer_task_post_recv_set_conf(
		    consumer, cbs.task_completion, cbs.task_error, cfg.task_count))
		KOVA_THROW(err, "Unable to set consumer send task conf");
	kova_ctx *ctx = get_kova_ctx();
	if (kova_error const err = kova_ctx_set_user_data(ctx, ctx_user_data))
		KOVA_THROW(err, "Unable to set consumer user data");
	if (kova_error const err = kova_pe_connect_ctx(ext_pe, ctx))
		KOVA_THROW(err, "Unable to connect pe to consumer");
	// Runs once the peer side has taken it; a consumer that runs at once is as good.
	kova_error const started = kova_ctx_start(ctx);
	if (started != KOVA_ERROR_IN_PROGRESS && started != KOVA_SUCCESS)
		KOVA_THROW(started, "Unable to start consumer");
}

comch_consumer::~comch_consumer()
{
	// The context is stopped with the task list, then the tasks still listed are freed.
	stop_ctx(get_kova_ctx(), m_pe, "comch consumer", &m_tasks);
	destroy_all_tasks_impl();
}

kova_ctx *comch_consumer::get_kova_ctx() const
{
	return m_consumer != nullptr ? m_api->kova_comch_consumer_as_ctx(m_consumer.get()) : nullptr;
}

// Each task is listed in m_tasks so the destroy passes can free it later; a failure to set its
// user data is ignored.
kova_comch_consumer_task_post_recv *comch_consumer::create_task(kova_buf *buffer, kova_data task_user_data)
{
	kova_comch_consumer_task_post_recv *task = nullptr;
	if (kova_error const err = m_api->kova_comch_consumer_task_post_recv_alloc_init(m_consumer.get(), buffer, &task))
		KOVA_THROW(err, "Unable to create kova_comch_consumer_task_post_recv task");
	kova_task *generic = m_api->kova_comch_consumer_task_post_recv_as_task(task);
	static_cast<void>(kova_task_set_user_data(generic, task_user_data));
	m_tasks.push_back(generic);
	return task;
}

void comch_consumer::destroy_all_tasks() noexcept
{
	destroy_all_tasks_impl();
}

void comch_consumer::destroy_all_tasks_draining() noexcept
{
	destroy_all_tasks_impl();
	// If no task is left listed, none was in flight, and the context keeps running.
	if (m_tasks.empty())
		return;
	// Stopping lets the in-flight tasks drain before the second pass frees them.
	stop_ctx(get_kova_ctx(), m_pe, "comch consumer", &m_tasks);
	destroy_all_tasks_impl();
}

// erase_if drops each task whose free succeeded and keeps the rest for a later pass.
void comch_consumer::destroy_all_tasks_impl() noexcept
{
	// A task still in flight stays listed; stopping the context frees it once delivered.
	std::erase_if(m_tasks, [](kova_task *task) { return kova_task_free(task) == KOVA_SUCCESS; });
}

// Same shape as the consumer, without a memory map, but start must return KOVA_SUCCESS:
// KOVA_ERROR_IN_PROGRESS throws here.
comch_producer::comch_producer(const configuration &cfg, callbacks cbs, kova_data ctx_user_data, kova_pe *ext_pe,
			       kova_comch_connection *ext_connection)
    : m_api{get_comch_api_or_throw()}, m_pe{ext_pe}
{
	if (is_null(ctx_user_data))
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "ctx_user_data must not be null");
	if (ext_pe == nullptr)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "ext_pe must not be null");
	if (ext_connection == nullptr)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "ext_connection must not be null");

	kova_comch_producer *producer = nullptr;
	if (kova_error const err = m_api->kova_comch_producer_create(ext_connection, &producer))
		KOVA_THROW(err, "Unable to create producer");
	m_producer = {producer, {m_api->kova_comch_producer_destroy, "comch producer"}};
	if (kova_error const err = m_api->kova_comch_producer_task_send_set_conf(producer, cbs.task_completion,
										cbs.task_error, cfg.task_count))
		KOVA_THROW(err, "Unable to set producer send task conf");
	kova_ctx *ctx = get_kova_ctx();
	if (kova_error const err = kova_ctx_set_user_data(ctx, ctx_user_data))
		KOVA_THROW(err, "Unable to set producer user data");
	if (kova_error const err = kova_pe_connect_ctx(ext_pe, ctx))
		KOVA_THROW(err, "Unable to connect pe to producer");
	if (kova_error const err = kova_ctx_start(ctx))
		KOVA_THROW(err, "Unable to start producer");
}

comch_producer::~comch_producer()
{
	// As for the consumer: stop with the task list, then free what remains.
	stop_ctx(get_kova_ctx(), m_pe, "comch producer", &m_tasks);
	destroy_all_tasks_impl();
}

kova_ctx *comch_producer::get_kova_ctx() const
{
	return m_producer != nullptr ? m_api->kova_comch_producer_as_ctx(m_producer.get()) : nullptr;
}

// Each send targets consumer_id; the task is listed for the later free passes.
kova_comch_producer_task_send *comch_producer::create_task(const kova_buf *buffer, kova_data task_user_data,
							   uint32_t consumer_id)
{
	kova_comch_producer_task_send *task = nullptr;
	if (kova_error const err = m_api->kova_comch_producer_task_send_alloc_init(m_producer.get(), buffer, nullptr, 0,
										  consumer_id, &task))
		KOVA_THROW(err, "Unable to create kova_comch_producer_task_send task");
	kova_task *generic = m_api->kova_comch_producer_task_send_as_task(task);
	static_cast<void>(kova_task_set_user_data(generic, task_user_data));
	m_tasks.push_back(generic);
	return task;
}

void comch_producer::destroy_all_tasks() noexcept
{
	destroy_all_tasks_impl();
}

void comch_producer::destroy_all_tasks_draining() noexcept
{
	// Same two passes as the consumer: idle tasks first, then a stop and a second pass only if
	// some remain.
	destroy_all_tasks_impl();
	if (m_tasks.empty())
		return;
	stop_ctx(get_kova_ctx(), m_pe, "comch producer", &m_tasks);
	destroy_all_tasks_impl();
}

void comch_producer::destroy_all_tasks_impl() noexcept
{
	// A task still in flight stays listed; stopping the context frees it once delivered.
	std::erase_if(m_tasks, [](kova_task *task) { return kova_task_free(task) == KOVA_SUCCESS; });
}

} // namespace kova::bench::utility

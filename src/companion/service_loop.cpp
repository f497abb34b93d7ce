/*
 * Serves the benchmark over one connection on the calling thread. service_loop alternates between
 * two steps. wait_for_message polls the link, sends keep-alives and decides when the benchmark has
 * gone. handle_v1_request decodes one request, acts on runtime_state or its worker pool, and
 * writes the reply into the same message_buffer it read from. A failed request becomes an
 * error_response and sets error_seen, but the loop goes on. A bye, SIGINT, a lost link or too many
 * unanswered keep-alives end it. last_worker_id, error_seen and stop_requested are state shared
 * across the whole run.
 */
#include "companion/service_loop.hpp"

#include "companion/api/v1/codecs.hpp"
#include "companion/exception_printer.hpp"
#include "companion/process_flags.hpp"
#include "companion/runtime_state.hpp"
#include "kova_exception.hpp"
#include "utility/environment_information.hpp"

#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <iostream>
#include <new>
#include <thread>

namespace kova::bench::companion {
namespace {

namespace v1 = api::v1;
using clock = std::chrono::steady_clock;

// Source of worker ids: 1, 2, 3, ... over the whole run, never reused.
uint32_t last_worker_id = 0;

// Room the loop's buffer keeps between messages; a larger frame's goes back once answered.
constexpr std::size_t kept_buffer_bytes = 64 * 1024;

// The reply is encoded over the request's bytes in the same buffer, so the request must be fully
// decoded first. A failed send is ignored here.
template <typename Reply>
void reply(api::connection &link, api::message_buffer &buffer, const Reply &message)
{
	v1::encode_api_message(message, buffer);
	static_cast<void>(link.send(buffer));
}

// decode_api_message fills a default-constructed Request from the buffer's content.
template <typename Request>
Request decode(const api::message_buffer &buffer)
{
	Request request;
	v1::decode_api_message(buffer, request);
	return request;
}

// Every pool request passes through here, so a request sent before any configure_worker_pool gets
// KOVA_ERROR_BAD_STATE, which service_loop answers.
worker::pool &pool_or_throw(const runtime_state &state, const char *message)
{
	worker::pool *pool = state.get_worker_pool();
	if (pool == nullptr)
		KOVA_THROW(KOVA_ERROR_BAD_STATE, message);
	return *pool;
}

void create_worker(api::connection &link, runtime_state &state, api::message_buffer &buffer,
		   utility::span<const worker::worker_type> types)
{
	auto const request = decode<v1::create_worker_request>(buffer);
	worker::pool &pool = pool_or_throw(state, "Unable to add worker. Pool has not be initialized");
	// The id is drawn before the worker is made, so a failed creation or a full pool still uses up
	// a number.
	uint32_t const worker_id = ++last_worker_id;
	auto made = worker::create_worker(types, request.worker_type, worker_id, request.command, state);
	if (made == nullptr) {
		reply(link, buffer, v1::error_response{request.id, KOVA_ERROR_NO_MEMORY, "Failed to create worker"});
		return;
	}
	worker::attribute_map fields;
	// The response fields are read while made still owns the worker, because add_worker moves it
	// away.
	made->populate_create_worker_response_fields(fields);
	if (!pool.add_worker(std::move(made))) {
		reply(link, buffer,
		      v1::error_response{request.id, KOVA_ERROR_NO_MEMORY, "Failed to add worker to pool. Pool is full"});
		return;
	}
	reply(link, buffer, v1::create_worker_response{request.id, worker_id, std::move(fields)});
}

void answer_failure(api::connection &link, api::message_buffer &buffer, uint64_t request_id, kova_error code,
		    const std::string &message)
{
	// stdout is flushed so that what the request printed is out before its error is answered.
	std::fflush(stdout);
	error_seen = true;
	reply(link, buffer, v1::error_response{request_id, code, message});
}

void handle_non_v1_request(api::connection &link, api::message_buffer &buffer)
{
	// An unknown major version is answered in version-1 form with KOVA_ERROR_NOT_SUPPORTED. Unlike
	// reply, a failed send throws here, and because service_loop calls this outside its try, the
	// loop ends.
	api::version const version = buffer.get_api_version();
	std::string const text = "Unsupported request: {type:" + std::to_string(buffer.get_message_type_id()) +
				 ", id: " + std::to_string(buffer.get_message_id()) +
				 "} using api version: " + std::to_string(version.major) + "." +
				 std::to_string(version.minor);
	error_seen = true;
	v1::encode_api_message(v1::error_response{buffer.get_message_id(), KOVA_ERROR_NOT_SUPPORTED, text}, buffer);
	if (!link.send(buffer))
		KOVA_THROW(KOVA_ERROR_IO_FAILED, text);
}

// What the loop knows of the benchmark's signs of life.
struct liveness {
	// When the next keep-alive is due; before that time, no keep-alive is sent or counted.
	clock::time_point keep_alive_time;
	// Keep-alives sent since the benchmark last sent a message or a byte of one.
	unsigned unanswered = 0;
	// The link's count of received bytes when last looked at.
	uint64_t received_bytes = 0;
};

// True when a message arrived; false when the loop must end.
bool wait_for_message(api::connection &link, api::message_buffer &buffer, const service_timing &timing,
		      liveness &peer)
{
	for (;;) {
		try {
			// receive returns false while no whole frame is in; each such round goes on to the
			// stop, liveness and keep-alive checks.
			if (link.receive(buffer))
				return true;
		} catch (const kova::exception &e) {
			if (e.code() == KOVA_ERROR_NO_MEMORY) {
				// A frame above the cap, read and dropped: the buffer holds its header, the link goes on.
				peer.unanswered = 0;
				std::cout << e << "\n";
				std::cout.flush();
				// The id comes from the header the buffer kept of the dropped frame, so the error
				// answers that frame.
				answer_failure(link, buffer, buffer.get_message_id(), e.code(), e.what());
				continue;
			}
			// Any other error ends the loop: KOVA_ERROR_IO_FAILED is reported as a disconnect,
			// everything else as closing the link.
			if (e.code() == KOVA_ERROR_IO_FAILED)
				std::fprintf(stderr, "benchmark disconnected: %s\n", e.what());
			else
				std::fprintf(stderr, "Closing the link to the benchmark: %s\n", e.what());
			error_seen = true;
			return false;
		}
		if (stop_requested)
			return false;
		// A frame still arriving is a sign of life, however long it takes: its bytes count as an answer.
		uint64_t const arrived = link.get_received_byte_count();
		if (arrived != peer.received_bytes) {
			peer.received_bytes = arrived;
			peer.unanswered = 0;
		}
		// A short sleep between empty polls keeps the loop from spinning at full speed.
		std::this_thread::sleep_for(std::chrono::microseconds{1});
		auto const now = clock::now();
		// Until the due time, each round only receives and checks stop_requested and byte
		// progress.
		if (now <= peer.keep_alive_time)
			continue;
		// With the defaults (limit 3, keep_alive 10 s), keep-alives go out at T, T+10 and T+20,
		// raising unanswered to 3. At T+30 the benchmark is given up, 30 s after the first
		// keep-alive.
		if (peer.unanswered >= timing.unanswered_keep_alive_limit) {
			std::fprintf(stderr, "Terminating companion as the benchmark appears to have gone away\n");
			error_seen = true;
			stop_requested = true;
			// A benchmark that answers nothing would not answer a bye either.
			link.disconnect(false);
			return false;
		}
		// A peer that did not announce keep-alives gets none; the due time still advances, but
		// unanswered does not grow in this branch.
		if (api::announces_keep_alive(link)) {
			v1::encode_api_message(v1::keep_alive_request{0}, buffer);
			if (!link.send(buffer)) {
				std::fprintf(stderr, "Failed to send keep alive message\n");
				stop_requested = true;
				return false;
			}
			++peer.unanswered;
		}
		peer.keep_alive_time = now + timing.keep_alive;
	}
}

} // namespace

// The minor version must lie between 1 and this side's minor; anything else is refused before the
// type is looked at.
void handle_v1_request(api::connection &link, runtime_state &state, api::message_buffer &buffer,
		       utility::span<const worker::worker_type> types)
{
	api::version const version = buffer.get_api_version();
	if (version.minor == 0 || version.minor > v1::api_version.minor)
		KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, "Unsupported API or message version.");
	// The id is read up front because each reply overwrites the buffer.
	uint64_t const id = buffer.get_message_id();
	switch (buffer.get_message_type_id()) {
	case v1::hello_request::type_id: {
		auto request = decode<v1::hello_request>(buffer);
		std::printf("kova bench connected!\n");
		// The peer's versions are stored on the link before the hello is answered.
		link.set_supported_api_versions(std::move(request.supported_api_versions));
		reply(link, buffer, v1::hello_response{id, {v1::api_version}});
		break;
	}
	case v1::bye_request::type_id:
		decode<v1::bye_request>(buffer);
		std::printf("kova bench disconnected!\n");
		reply(link, buffer, v1::bye_response{id});
		// This side has just answered the bye, so it disconnects without sending one.
		// stop_requested makes service_loop return after this message.
		link.disconnect(false);
		stop_requested = true;
		break;
	case v1::create_remote_mmaps_with_data_request::type_id: {
		// Each region is filled straight from the frame, which goes before the reply.
		uint64_t request_id = 0;
		std::vector<utility::span<char const>> contents;
		// The contents are views into the buffer's frame, so they are cleared before the buffer is
		// replaced below.
		v1::decode_with_data_views(buffer, request_id, contents);
		std::printf("Creating %zu mmaps.\n", contents.size());
		v1::create_remote_mmaps_response response{id, {}};
		for (auto &definition : state.create_mmaps(contents))
			response.exported_mmaps.push_back(std::move(definition.export_descriptor));
		contents.clear();
		// The frame's memory is freed before the reply, which needs only a small buffer.
		buffer = api::message_buffer{};
		// The frame may have taken room in the allocator's heap that freed regions left, below the
		// regions made after it: its pages stay resident there unless handed back.
		::malloc_trim(0);
		reply(link, buffer, response);
		break;
	}
	case v1::create_uninitialized_remote_mmaps_request::type_id: {
		auto const request = decode<v1::create_uninitialized_remote_mmaps_request>(buffer);
		std::printf("Creating %u mmaps of %u bytes each.\n", request.mmap_count, request.mmap_size);
		v1::create_remote_mmaps_response response{id, {}};
		for (auto &definition : state.create_mmaps(request.mmap_count, request.mmap_size))
			response.exported_mmaps.push_back(std::move(definition.export_descriptor));
		reply(link, buffer, response);
		break;
	}
	case v1::destroy_remote_mmaps_request::type_id:
		decode<v1::destroy_remote_mmaps_request>(buffer);
		std::printf("Destroying mmaps\n");
		// All regions from every earlier request are destroyed, not only those of one request.
		state.destroy_all_mmaps();
		reply(link, buffer, v1::destroy_remote_mmaps_response{id});
		break;
	case v1::get_environment_information_request::type_id: {
		decode<v1::get_environment_information_request>(buffer);
		utility::environment_information const information;
		v1::get_environment_information_response response{id, {}};
		// An open representor selects the DPU report; otherwise the host's is sent.
		response.information = state.get_representor() != nullptr
					       ? information.get_dpu_environment_information()
					       : information.get_host_environment_information();
		reply(link, buffer, response);
		break;
	}
	case v1::configure_worker_pool_request::type_id: {
		auto const request = decode<v1::configure_worker_pool_request>(buffer);
		// The cores are copied into the vector form configure_worker_pool takes. It throws while
		// the old pool has running workers.
		state.configure_worker_pool(std::vector<uint16_t>(request.cores.begin(), request.cores.end()));
		reply(link, buffer, v1::configure_worker_pool_response{id});
		break;
	}
	case v1::create_worker_request::type_id:
		create_worker(link, state, buffer, types);
		break;
	case v1::start_workers_request::type_id:
		decode<v1::start_workers_request>(buffer);
		pool_or_throw(state, "Unable to start workers. Pool has not be initialized").start_workers();
		reply(link, buffer, v1::start_workers_response{id});
		break;
	case v1::stop_worker_request::type_id: {
		auto const request = decode<v1::stop_worker_request>(buffer);
		worker::pool &pool = pool_or_throw(state, "Unable to stop worker. Pool has not be initialized");
		// Worker id 0 stands for every worker; create_worker's ids start at 1, so 0 never names a
		// single one.
		if (request.worker_id == 0)
			pool.stop_all_workers();
		else
			pool.stop_worker(request.worker_id);
		reply(link, buffer, v1::stop_worker_response{id});
		break;
	}
	case v1::destroy_workers_request::type_id:
		decode<v1::destroy_workers_request>(buffer);
		pool_or_throw(state, "Unable to destroy workers. Pool has not be initialized").terminate_all_workers();
		reply(link, buffer, v1::destroy_workers_response{id});
		break;
	// A keep-alive answer gets no reply; service_loop already reset unanswered on receiving it.
	case v1::keep_alive_response::type_id:
		break;
	default:
		// The error passes to service_loop, which answers it as an error_response.
		KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, "Unsupported message received");
	}
}

void service_loop(api::connection &link, runtime_state &state, utility::span<const worker::worker_type> types,
		  const service_timing &timing)
{
	api::message_buffer buffer;
	// The first keep-alive waits first_keep_alive, an hour by default, not keep_alive.
	liveness peer{clock::now() + timing.first_keep_alive};
	for (;;) {
		if (!wait_for_message(link, buffer, timing, peer))
			return;
		// Any message counts as an answer to keep-alives, even one that then fails.
		peer.unanswered = 0;
		if (buffer.get_api_version().major == v1::api_version.major) {
			// Read before handling, because the handler overwrites the buffer and the catch blocks
			// need the request's id.
			uint64_t const request_id = buffer.get_message_id();
			try {
				handle_v1_request(link, state, buffer, types);
				// Only a request handled without an exception pushes the next keep-alive back; a
				// failed one leaves the due time as it was.
				peer.keep_alive_time = clock::now() + timing.keep_alive;
			} catch (const kova::exception &e) {
				std::cout << e << "\n";
				std::cout.flush();
				answer_failure(link, buffer, request_id, e.code(), e.what());
			} catch (const std::bad_alloc &) {
				std::cout << "Caught std::bad_alloc\n";
				answer_failure(link, buffer, request_id, KOVA_ERROR_NO_MEMORY, "Out of memory");
			} catch (const std::exception &e) {
				std::cout << "Caught std::exception: " << e.what() << "\n";
				answer_failure(link, buffer, request_id, KOVA_ERROR_INVALID_VALUE, e.what());
			} catch (...) {
				std::cout << "Caught an unknown exception\n";
				answer_failure(link, buffer, request_id, KOVA_ERROR_INVALID_VALUE, "Unexpected exception");
			}
		} else {
			handle_non_v1_request(link, buffer);
		}
		// The reply is out; a large frame, refused or served, gives its room back.
		if (buffer.get_content().capacity() > kept_buffer_bytes)
			buffer = api::message_buffer{};
		// stop_requested is checked after the reply, so a bye or SIGINT that arrives during a
		// request still lets it be answered.
		std::fflush(stdout);
		if (stop_requested)
			return;
	}
}

} // namespace kova::bench::companion

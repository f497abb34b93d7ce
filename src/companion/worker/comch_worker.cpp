/*
 * Runs comch consumer and producer workers over a shared base. The constructor reads the command
 * from the attribute map and checks its sizes against the device. It then allocates one region
 * with its map, inventory and progress engine, and builds an endpoint. start_async_init runs a
 * chain of async activities on a separate thread until finalize_async_activity moves the endpoint,
 * consumer and producer into cold_data. start waits for that thread, carves the region into
 * buffers with one task each, submits every task and drains the engine. Completions resubmit their
 * task, and the first task error is kept for finish. Teardown ends set-up before anything is
 * freed.
 */
#include "companion/worker/comch_worker.hpp"

#include "companion/worker/worker_command_map.hpp"
#include "kova_exception.hpp"
#include "utility/async/error_text.hpp"
#include "utility/escape_non_printable.hpp"
#include "utility/kova_utils.hpp"

#include <kova/buf.h>
#include <kova/ctx.h>
#include <kova/dev.h>
#include <kova/error.h>
#include <kova/pe.h>
#include <kova/task.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <utility>

namespace kova::bench::companion::worker {
namespace {

constexpr const char *command_record = "create_comch_worker_command";
// Both the to-map and from-map conversions use these keys, so a command survives a round trip.
constexpr const char *key_buffer_size = "buffer_size";
constexpr const char *key_buffer_count = "buffer_count";
constexpr const char *key_server_name = "server_name";
constexpr const char *key_recv_queue_size = "recv_queue_size";
constexpr const char *key_max_msg_size = "max_msg_size";
constexpr uint8_t send_pattern = 0xa5;

void sleep_for(std::chrono::nanoseconds pause) noexcept
{
	// The pause is split into seconds and nanoseconds; for example, 1500 ms becomes {1,
	// 500000000}. After a signal, the loop sleeps the remainder that nanosleep reported.
	timespec wanted{static_cast<time_t>(pause.count() / 1'000'000'000), static_cast<long>(pause.count() % 1'000'000'000)};
	timespec left{};
	while (::nanosleep(&wanted, &left) != 0 && errno == EINTR)
		wanted = left;
}

const dl::kova_comch_api *api_or_throw()
{
	const dl::kova_comch_api *api = dl::kova_comch_api::singleton();
	// A null singleton is reported as the library not being installed, with KOVA_ERROR_NOT_FOUND.
	if (api == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_comch library is not installed");
	return api;
}

// Buffer size x count in 64 bits, against 32 bits and the device's limits of the role.
void check_sizes(const dl::kova_comch_api &api, kova_dev *device, const create_comch_worker_command &command,
		 bool is_producer)
{
	// A worker without buffers skips every check, even with a buffer_size of 0.
	if (command.buffer_count == 0)
		return;
	if (command.buffer_size == 0)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "comch worker buffer size must not be 0");
	// The product is computed in 64 bits, so sizes that would wrap 32 bits are caught. For
	// example, 65536 x 65536 = 4294967296 is one over the limit and refused.
	uint64_t const region = uint64_t{command.buffer_size} * command.buffer_count;
	if (region > UINT32_MAX)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "comch worker buffers of " + std::to_string(command.buffer_size) +
							     " x " + std::to_string(command.buffer_count) +
							     " bytes do not fit 4294967295 bytes");
	const kova_devinfo *devinfo = kova_dev_as_devinfo(device);
	uint32_t max_size = 0;
	uint32_t max_tasks = 0;
	// The role picks the producer or the consumer caps. A query that fails skips its check instead
	// of failing the worker.
	kova_error size_err = is_producer ? api.kova_comch_producer_cap_get_max_buf_size(devinfo, &max_size)
					  : api.kova_comch_consumer_cap_get_max_buf_size(devinfo, &max_size);
	kova_error tasks_err = is_producer ? api.kova_comch_producer_cap_get_max_num_tasks(devinfo, &max_tasks)
					   : api.kova_comch_consumer_cap_get_max_num_tasks(devinfo, &max_tasks);
	if (size_err == KOVA_SUCCESS && command.buffer_size > max_size)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "comch worker buffer size " + std::to_string(command.buffer_size) +
							     " is above the device's limit of " + std::to_string(max_size));
	if (tasks_err == KOVA_SUCCESS && command.buffer_count > max_tasks)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "comch worker buffer count " + std::to_string(command.buffer_count) +
							     " is above the device's limit of " + std::to_string(max_tasks));
}

// "30 s", or "200 ms" for a limit of no whole seconds.
std::string duration_text(std::chrono::milliseconds limit)
{
	// For example, 30000 ms gives 30 s, while 1500 ms stays 1500 ms.
	if (limit.count() % 1000 == 0)
		return std::to_string(limit.count() / 1000) + " s";
	return std::to_string(limit.count()) + " ms";
}

// Why a set-up ended at its limit: the peer did not meet the worker, maybe because the two sides
// meet in different places.
std::string timed_out_text(std::chrono::milliseconds limit, const std::string &server_name)
{
	// The server name is escaped before it goes into the text, so non-printable bytes appear in
	// readable form.
	std::string text = "Timed out after " + duration_text(limit) + " waiting for the peer on comch server \"" +
			   utility::escape_non_printable(server_name) + "\"";
	std::string const place = utility::describe_meeting_place();
	// The meeting place is added only when describe_meeting_place names one.
	if (!place.empty())
		text += " in " + place + "; both sides must meet in the same place";
	return text;
}

// The SDK objects want at least one task; a worker without buffers makes none of them.
uint32_t sdk_task_count(const create_comch_worker_command &command) noexcept
{
	// For example, buffer_count 0 gives 1 task and 8 gives 8.
	return command.buffer_count != 0 ? command.buffer_count : 1;
}

} // namespace

attribute_map create_comch_worker_command_to_map(const create_comch_worker_command &command)
{
	attribute_map map;
	// Numbers go through write_number and the server name as is;
	// create_comch_worker_command_from_map reads the same keys back.
	write_number(map, key_buffer_size, command.buffer_size);
	write_number(map, key_buffer_count, command.buffer_count);
	map[key_server_name] = command.server_name;
	write_number(map, key_recv_queue_size, command.recv_queue_size);
	write_number(map, key_max_msg_size, command.max_msg_size);
	return map;
}

create_comch_worker_command create_comch_worker_command_from_map(const attribute_map &map)
{
	create_comch_worker_command command;
	// Every field is read with an or_throw helper, so an unreadable key ends the conversion and no
	// half-filled command is returned.
	command.buffer_size = number_or_throw(map, key_buffer_size, command_record);
	command.buffer_count = number_or_throw(map, key_buffer_count, command_record);
	command.server_name = find_or_throw(map, key_server_name, command_record);
	command.recv_queue_size = number_or_throw(map, key_recv_queue_size, command_record);
	command.max_msg_size = number_or_throw(map, key_max_msg_size, command_record);
	return command;
}

// Hands the endpoint, consumer and producer of a finished set-up to the worker.
class comch_worker_base::finalize_async_activity final : public utility::commch_async_activity {
public:
	finalize_async_activity(utility::comch_async_context *context, comch_worker_base *worker)
		: commch_async_activity{context}, m_worker{worker}
	{
	}

	// Runs on the set-up thread as the last activity. The consumer context is copied and the
	// owners are moved from the shared context into cold_data, where start and the destructor find
	// them.
	void start() override
	{
		cold_data &cold = *m_worker->m_cold;
		cold.consumer_ctx = m_context->consumer_ctx;
		cold.endpoint = std::move(m_context->endpoint);
		cold.consumer = std::move(m_context->consumer);
		cold.producer = std::move(m_context->producer);
		// The context stays until the teardown: a terminate seen before the next poll undoes the
		// earlier activities, which still reach it.
		if (cold.timing.handed_over != nullptr)
			cold.timing.handed_over(*m_worker);
	}

	// Nothing to undo, because start only moved ownership.
	void abort() override {}

	bool progress(utility::async::sequence_callbacks &callbacks) override
	{
		// Success on the first poll lets the sequence finish with a result.
		callbacks.notify_sequence_success();
		return true;
	}

	// Errors and messages from the API do not belong to this step, so both are passed to fail
	// under this activity's name.
	void on_api_error(const api::v1::error_response &error) override { fail("finalize_async_activity", error); }
	void on_api_message(const api::message_buffer &message) override { fail("finalize_async_activity", message); }

private:
	comch_worker_base *m_worker;
};

comch_worker_base::comch_worker_base(uint32_t id, const attribute_map &attributes, kova_dev *device,
				     kova_dev_rep *representor, const comch_worker_timing &timing, bool is_producer)
	: m_cold{std::make_unique<cold_data>()}
{
	cold_data &cold = *m_cold;
	// The API is looked up first, so a missing library throws before any other work.
	cold.api = api_or_throw();
	cold.timing = timing;
	// When no submit function is supplied, the SDK's kova_task_submit is used.
	if (cold.timing.submit == nullptr)
		cold.timing.submit = kova_task_submit;
	cold.id = id;
	if (device == nullptr)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "dev must not be null");
	// Parsing and size checks come before the device is stored or any region is allocated.
	cold.command = create_comch_worker_command_from_map(attributes);
	const create_comch_worker_command &command = cold.command;
	check_sizes(*cold.api, device, command, is_producer);
	cold.device = device;
	cold.representor = representor;

	// A worker without buffers still maps a small region: the consumer needs a map to exist.
	uint64_t const region = uint64_t{command.buffer_size} * command.buffer_count;
	// For example, 1024-byte buffers x 8 give 8192 bytes, and 0 buffers give 64.
	cold.region.resize(region != 0 ? region : 64);
	if (is_producer)
		std::memset(cold.region.data(), send_pattern, cold.region.size());
	cold.mmap = utility::make_mmap(cold.region, utility::span<kova_dev *>{&cold.device, 1},
				       kova::optional<uint32_t>{32U});
	// At least one inventory slot, matching sdk_task_count.
	cold.inventory = utility::make_inventory(command.buffer_count != 0 ? command.buffer_count : 1);
	cold.pe = utility::make_pe();
	// m_pe is a plain pointer to the engine, which cold.pe keeps owning.
	m_pe = cold.pe.get();

	cold.context = std::make_unique<utility::comch_async_context>();
	utility::comch_endpoint::configuration const cfg{command.server_name, command.buffer_size,
							  sdk_task_count(command), command.recv_queue_size,
							  command.max_msg_size};
	// Both endpoint callbacks write through this pointer into cold_data, which is on the heap and
	// keeps its address while the worker exists. The first records the connected consumer's id.
	// The second clears it only when that same id leaves, so an older consumer's departure does
	// not erase a newer one.
	uint32_t *remote_consumer_id = &cold.remote_consumer_id;
	utility::comch_endpoint::callbacks cbs{
		[remote_consumer_id](utility::comch_endpoint *, uint32_t consumer_id) {
			*remote_consumer_id = consumer_id;
		},
		[remote_consumer_id](utility::comch_endpoint *, uint32_t consumer_id) {
			if (*remote_consumer_id == consumer_id)
				*remote_consumer_id = 0;
		}};
	cold.context->endpoint = std::make_unique<utility::comch_endpoint>(cfg, std::move(cbs), device, representor);
	cold.context->pe = m_pe;
	cold.context->remote_consumer_id = remote_consumer_id;
}

comch_worker_base::~comch_worker_base()
{
	cold_data &cold = *m_cold;
	// Set-up is ended first, because the set-up thread still uses cold_data and nothing may be
	// freed while it runs.
	end_setup();
	if (cold.producer != nullptr) {
		// Let the remote consumer expire before the producer goes; a peer that never releases it is
		// given the same bound as a teardown.
		auto const deadline = std::chrono::steady_clock::now() + utility::peer_release_timeout;
		try {
			// Polling the endpoint lets it see the remote consumer leave. The wait ends when no
			// consumer is left, the endpoint is gone or the deadline passes. An exception from
			// poll only ends the wait.
			while (cold.endpoint != nullptr && cold.endpoint->get_connected_consumer_count() != 0 &&
			       std::chrono::steady_clock::now() < deadline)
				cold.endpoint->poll();
		} catch (const kova::exception &e) {
			std::cerr << "comch worker " << cold.id << ": " << e.what() << '\n';
		}
	}
	cold.task_count = 0;
	// The consumer and producer stop their contexts and free their tasks before the buffers the
	// tasks point into go.
	cold.consumer.reset();
	cold.producer.reset();
	// Each buffer taken in carve_buffers drops its reference here, after the tasks that point into
	// it have gone with their consumer or producer.
	for (kova_buf *buf : cold.buffers)
		static_cast<void>(kova_buf_dec_refcount(buf, nullptr));
	cold.buffers.clear();
	// The sequence goes before the context its activities point at, and the endpoint goes last.
	cold.sequence.reset();
	cold.context.reset();
	cold.pe.reset();
	cold.mmap.reset();
	cold.inventory.reset();
	cold.endpoint.reset();
}

void comch_worker_base::populate_create_worker_response_fields(attribute_map & /*fields*/) {}

void comch_worker_base::terminate()
{
	// The flag's old value is discarded here; note_task_failure uses it to tell whether it came
	// first.
	m_terminate.exchange(true);
}

uint32_t comch_worker_base::get_id() const
{
	return m_cold->id;
}

void comch_worker_base::start_async_init()
{
	// The thread captures this, so the worker must outlive it. end_setup or await_async_init joins
	// it, and both derived destructors call end_setup.
	m_cold->setup_thread = std::thread{[this] { async_init(); }};
}

void comch_worker_base::await_async_init()
{
	// Joining first makes the set-up thread's writes to setup_error and cold_data visible here.
	join_set_up(m_cold->setup_thread);
	setup_failure const &failure = m_cold->setup_error;
	if (failure.failed)
		KOVA_THROW(failure.code, failure.text);
}

void comch_worker_base::end_setup() noexcept
{
	// The set-up thread sees the flag and ends its sequence first.
	m_terminate.store(true);
	join_set_up(m_cold->setup_thread);
}

void comch_worker_base::async_init() noexcept
{
	cold_data &cold = *m_cold;
	try {
		// An exception leaving a thread function would terminate the process, so every failure is
		// stored in setup_error for await_async_init.
		run_setup();
	} catch (const kova::exception &e) {
		cold.setup_error = {true, e.code(), e.what()};
		std::cerr << "Async init failed: " << e.what() << std::endl;
	} catch (const std::exception &e) {
		cold.setup_error = {true, KOVA_ERROR_UNEXPECTED, e.what()};
		std::cerr << "Async init failed: " << e.what() << std::endl;
	}
}

void comch_worker_base::run_setup()
{
	cold_data &cold = *m_cold;
	// The sequence takes whole seconds, rounded up; a 1500 ms limit gives 2.
	cold.sequence = std::make_unique<utility::async::sequence>(
		static_cast<uint32_t>(std::chrono::ceil<std::chrono::seconds>(cold.timing.setup_limit).count()));
	if (cold.context == nullptr)
		KOVA_THROW(KOVA_ERROR_BAD_STATE, "comch worker set-up did not complete");
	// The context's links are set again on the set-up thread before any activity runs.
	cold.context->sequence = cold.sequence.get();
	cold.context->pe = m_pe;
	cold.context->remote_consumer_id = &cold.remote_consumer_id;
	create_async_activities(cold.sequence.get(), cold.context.get());
	// The chain starts at this name; each later activity is registered with the name of its
	// successor.
	cold.sequence->start("wait_for_endpoint_context_running");

	auto const deadline = std::chrono::steady_clock::now() + cold.timing.setup_limit;
	kova_error stop_code = KOVA_SUCCESS;
	const char *stop_text = nullptr;
	for (;;) {
		auto const result = cold.sequence->poll();
		if (result == utility::async::poll_result::has_result) {
			std::printf("[%s worker %u] connected on %s\n", get_type(), cold.id,
				    utility::escape_non_printable(cold.command.server_name).c_str());
			std::fflush(stdout);
			return;
		}
		if (result == utility::async::poll_result::has_failed)
			break;
		// Terminate and the deadline stop the sequence once. After the abort, the loop keeps
		// polling until the sequence reports a result or a failure.
		if (stop_code == KOVA_SUCCESS) {
			if (m_terminate.load()) {
				stop_code = KOVA_ERROR_SHUTDOWN;
				stop_text = "Aborted";
			} else if (std::chrono::steady_clock::now() >= deadline) {
				stop_code = KOVA_ERROR_TIME_OUT;
			}
			if (stop_code != KOVA_SUCCESS) {
				cold.sequence->abort();
				continue;
			}
		}
		// While set-up is still running, the sequence is polled every 10 ms.
		sleep_for(std::chrono::milliseconds{10});
	}
	auto const &errors = cold.sequence->get_errors();
	std::cerr << "Async init failed: " << utility::format_errors(errors) << std::endl;
	// A time-out or terminate takes precedence over the activities' errors. Otherwise the first
	// recorded error is used, or a generic one when none was recorded.
	if (stop_code == KOVA_ERROR_TIME_OUT)
		cold.setup_error = {true, stop_code, timed_out_text(cold.timing.setup_limit, cold.command.server_name)};
	else if (stop_code != KOVA_SUCCESS)
		cold.setup_error = {true, stop_code, stop_text};
	else if (errors.empty())
		cold.setup_error = {true, KOVA_ERROR_UNEXPECTED, "comch worker set-up did not complete"};
	else
		cold.setup_error = {true, errors.front().code, errors.front().message};
}

void comch_worker_base::carve_buffers()
{
	cold_data &cold = *m_cold;
	// Buffer i covers bytes i x size up to (i+1) x size of the region; with size 4096, buffer 2
	// starts at 8192. task_count follows each task made, so a throw partway still leaves every
	// buffer taken listed for the destructor.
	uint32_t const size = cold.command.buffer_size;
	cold.buffers.reserve(cold.command.buffer_count);
	cold.tasks.assign(cold.command.buffer_count, nullptr);
	for (uint32_t i = 0; i < cold.command.buffer_count; ++i) {
		// The offset is computed in 64 bits; check_sizes kept the whole region within 32 bits.
		auto *at = reinterpret_cast<char *>(cold.region.data()) + uint64_t{i} * size;
		kova_buf *buf = nullptr;
		if (kova_error const err = kova_buf_inventory_buf_get_by_args(cold.inventory.get(), cold.mmap.get(), at,
									      size, at, size, &buf))
			KOVA_THROW(err, "Unable to allocate KOVA buf");
		cold.buffers.push_back(buf);
		cold.tasks[i] = create_task(buf);
		cold.task_count = i + 1;
	}
}

void comch_worker_base::submit_initial_tasks()
{
	cold_data &cold = *m_cold;
	// Tasks are submitted in order. KOVA_ERROR_AGAIN is retried after submit_retry_pause up to
	// submit_attempts tries, and any other error throws at once.
	for (uint32_t i = 0; i < cold.task_count; ++i) {
		uint32_t attempts = 0;
		for (;;) {
			kova_error const err = cold.timing.submit(cold.tasks[i]);
			if (err == KOVA_SUCCESS)
				break;
			std::string const text = "Unable to submit initial task[" + std::to_string(i) + "]";
			if (err != KOVA_ERROR_AGAIN)
				KOVA_THROW(err, text);
			if (++attempts >= cold.timing.submit_attempts) {
				std::fputs("Failed to submit initial task after 3 seconds\n", stderr);
				KOVA_THROW(KOVA_ERROR_IO_FAILED, text);
			}
			sleep_for(cold.timing.submit_retry_pause);
		}
	}
}

void comch_worker_base::start()
{
	// Blocks until set-up has ended and rethrows its failure.
	await_async_init();
	cold_data &cold = *m_cold;
	// Set-up that ended before finalize leaves both owners null.
	if (cold.consumer == nullptr && cold.producer == nullptr)
		KOVA_THROW(KOVA_ERROR_BAD_STATE, "comch worker set-up did not complete");
	carve_buffers();
	submit_initial_tasks();
	// The flag is tested only once the engine is idle, the first time included.
	drain(m_pe);
}

void comch_worker_base::finish() const
{
	// Reports the kept failure, if any: a task error with the error's name, or a failed
	// resubmission.
	first_failure const &failure = m_cold->failure;
	if (!failure.kept())
		return;
	if (!failure.of_task)
		KOVA_THROW(failure.code, std::string{"Unable to resubmit "} + get_type() + " task");
	KOVA_THROW(failure.code, std::string{get_type()} + " task failed: " + kova_error_get_name(failure.code));
}

void comch_worker_base::thread_proc()
{
	run_until_stopped(*this);
}

void comch_worker_base::note_task_failure(kova_error code, bool resubmission) noexcept
{
	// Only the first failure is kept and printed. The exchange returns true once terminate or an
	// earlier failure has set the flag, and setting it is also what terminate does.
	if (m_terminate.exchange(true))
		return;
	cold_data &cold = *m_cold;
	cold.failure.keep(code, get_type(), !resubmission);
	std::fprintf(stderr, resubmission ? "Unable to resubmit %s task: worker %u: %s\n" : "%s task failed: worker %u: %s\n",
		     get_type(), cold.id, kova_error_get_name(cold.failure.code));
	std::fflush(stderr);
}

comch_consumer_worker::comch_consumer_worker(uint32_t id, const attribute_map &attributes, kova_dev *device,
					     kova_dev_rep *representor, const comch_worker_timing &timing)
	: comch_worker_base{id, attributes, device, representor, timing, false},
	  m_as_task{m_cold->api->kova_comch_consumer_task_post_recv_as_task}
{
}

comch_consumer_worker::~comch_consumer_worker()
{
	// Each derived destructor ends set-up itself, because the set-up thread calls virtual members
	// such as create_async_activities and get_type, which must not run once the derived part is
	// gone.
	end_setup();
}

const char *comch_consumer_worker::get_type() const
{
	return "comch_consumer";
}

kova_task *comch_consumer_worker::create_task(kova_buf *buffer)
{
	// The buffer rides as task user data, so that a completion can reset it.
	kova_buf_reset_data_len(buffer);
	return m_as_task(m_cold->consumer->create_task(buffer, kova_data{.ptr = buffer}));
}

void comch_consumer_worker::create_async_activities(utility::async::sequence *sequence,
						     utility::comch_async_context *context)
{
	cold_data &cold = *m_cold;
	// Registers the chain: endpoint running, then connection, then the consumer, then finalize.
	sequence->register_activity("wait_for_endpoint_context_running",
				    std::make_unique<utility::wait_for_endpoint_context_running>(context));
	sequence->register_activity("wait_for_endpoint_connection",
				    std::make_unique<utility::wait_for_endpoint_connection>(context, "create_consumer_activity"));
	// this goes in as the context's user data, which on_task_complete and on_task_error cast back
	// to the worker.
	sequence->register_activity(
		"create_consumer_activity",
		std::make_unique<utility::create_consumer_activity>(
			context, "finalize_async_activity",
			utility::comch_consumer::configuration{sdk_task_count(cold.command), cold.command.recv_queue_size,
							       cold.command.buffer_size},
			utility::comch_consumer::callbacks{on_task_complete, on_task_error}, kova_data{.ptr = this},
			cold.mmap.get()));
	sequence->register_activity("finalize_async_activity", std::make_unique<finalize_async_activity>(context, this));
}

void comch_consumer_worker::on_task_complete(kova_task *task, kova_data task_user_data, kova_data ctx_user_data)
{
	// The received buffer's length is reset before the task is posted again, so each receive
	// starts empty.
	kova_buf_reset_data_len(static_cast<kova_buf *>(task_user_data.ptr));
	static_cast<comch_consumer_worker *>(ctx_user_data.ptr)->resubmit(task);
}

void comch_consumer_worker::on_task_error(kova_task *task, kova_data /*task_user_data*/, kova_data ctx_user_data)
{
	// The task's status goes to note_task_failure as a task failure, not as a failed resubmission.
	static_cast<comch_consumer_worker *>(ctx_user_data.ptr)->note_task_failure(kova_task_get_status(task), false);
}

comch_producer_worker::comch_producer_worker(uint32_t id, const attribute_map &attributes, kova_dev *device,
					     kova_dev_rep *representor, const comch_worker_timing &timing)
	: comch_worker_base{id, attributes, device, representor, timing, true},
	  m_as_task{m_cold->api->kova_comch_producer_task_send_as_task}
{
}

comch_producer_worker::~comch_producer_worker()
{
	end_setup();
}

const char *comch_producer_worker::get_type() const
{
	return "comch_producer";
}

kova_task *comch_producer_worker::create_task(kova_buf *buffer)
{
	// Sends are addressed by the consumer id that the endpoint callback recorded.
	return m_as_task(m_cold->producer->create_task(buffer, kova_data{.u64 = 0}, m_cold->remote_consumer_id));
}

void comch_producer_worker::create_async_activities(utility::async::sequence *sequence,
						     utility::comch_async_context *context)
{
	cold_data &cold = *m_cold;
	sequence->register_activity("wait_for_endpoint_context_running",
				    std::make_unique<utility::wait_for_endpoint_context_running>(context));
	sequence->register_activity("wait_for_endpoint_connection",
				    std::make_unique<utility::wait_for_endpoint_connection>(context, "create_producer_activity"));
	sequence->register_activity(
		"create_producer_activity",
		std::make_unique<utility::create_producer_activity>(
			context, "finalize_async_activity",
			utility::comch_producer::configuration{sdk_task_count(cold.command), cold.command.recv_queue_size,
							       cold.command.buffer_size},
			utility::comch_producer::callbacks{on_task_complete, on_task_error}, kova_data{.ptr = this}));
	sequence->register_activity("finalize_async_activity", std::make_unique<finalize_async_activity>(context, this));
}

void comch_producer_worker::on_task_complete(kova_task *task, kova_data /*task_user_data*/, kova_data ctx_user_data)
{
	static_cast<comch_producer_worker *>(ctx_user_data.ptr)->resubmit(task);
}

void comch_producer_worker::on_task_error(kova_task *task, kova_data /*task_user_data*/, kova_data ctx_user_data)
{
	static_cast<comch_producer_worker *>(ctx_user_data.ptr)->note_task_failure(kova_task_get_status(task), false);
}

std::unique_ptr<worker> create_comch_consumer_worker(uint32_t id, const attribute_map &attributes, kova_dev *device,
						     kova_dev_rep *representor, const comch_worker_timing &timing)
{
	// The library is checked before any worker is constructed; the base constructor checks it
	// again.
	api_or_throw();
	return std::make_unique<comch_consumer_worker>(id, attributes, device, representor, timing);
}

std::unique_ptr<worker> create_comch_producer_worker(uint32_t id, const attribute_map &attributes, kova_dev *device,
						     kova_dev_rep *representor, const comch_worker_timing &timing)
{
	api_or_throw();
	return std::make_unique<comch_producer_worker>(id, attributes, device, representor, timing);
}

} // namespace kova::bench::companion::worker

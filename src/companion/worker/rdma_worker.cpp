/*
 * Implements the companion's RDMA receive and send workers and the maps their create command and
 * reply travel in. A factory parses the command map, then build makes the region, mmap, buffer
 * inventory, progress engine and RDMA instance, cuts one buffer per slot, starts the context,
 * exports the local connection string, connects to the peer's string and leaves a poll thread
 * driving the engine until the connection runs. start joins that thread (the send worker then
 * posts its sends), and thread_proc hands the worker to run_until_stopped. Task callbacks repost
 * each task as it completes; a failure is kept and stops the worker, terminate sets the stop flag
 * and wakes a sleeping thread, and the destructor tears everything down in reverse order of use.
 */
#include "companion/worker/rdma_worker.hpp"

#include "companion/runtime_state.hpp"
#include "companion/worker/worker_command_map.hpp"
#include "kova_exception.hpp"

#include <kova/buf.h>
#include <kova/ctx.h>
#include <kova/error.h>
#include <kova/mmap.h>
#include <kova/pe.h>
#include <kova/task.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

namespace kova::bench::companion::worker {
namespace {

// Record names that throw_invalid, number_or_throw and the size check put into their error
// messages.
constexpr const char *command_record = "create_rdma_worker_command";
constexpr const char *response_record = "create_rdma_worker_response";
// Keys shared by the to_map and from_map functions below; both sides of the exchange must use the
// same spelling.
constexpr const char *key_connection_string = "connection-string";
constexpr const char *key_buffer_size = "buffer-size";
constexpr const char *key_buffer_count = "buffer-count";
constexpr const char *key_gid_idx = "gid-idx";
constexpr const char *key_create_exported_mmap = "create-exported-mmap";
constexpr const char *key_mmap_export = "mmap-export";
// One progress() call makes at most this many engine progress calls before it returns.
constexpr uint32_t progress_calls_per_stop_check = 1024;
// An engine that finds nothing to do for this long sleeps on its notification handle, which the
// queue pair's socket makes readable when the peer's records arrive. A worker that spun instead
// would hold its CPU while its peer waits for it: on a core shared with kova_bench's worker (or
// with other work), each exchange then costs a whole time slice of the one and then of the other,
// and under load a few jobs a second or none pass.
constexpr std::chrono::microseconds idle_spin{50};
// The longest sleep without news from the peer or a stop request: a safety net, not the way the
// worker learns of work.
constexpr int idle_wait_ms = 100;
// Fill byte written over the whole region of a send worker before the context starts.
constexpr uint8_t send_pattern = 0x5a;

// Sleeps for a number of nanoseconds below one second (timespec's tv_nsec limit); an interrupted
// nanosleep is resumed with the time left, and any other error ends the sleep.
void sleep_for(long nanoseconds) noexcept
{
	timespec wanted{0, nanoseconds};
	timespec left{};
	while (::nanosleep(&wanted, &left) != 0 && errno == EINTR)
		wanted = left;
}

// A null singleton means the RDMA library could not be loaded; the constructor then fails with
// KOVA_ERROR_NOT_FOUND before allocating anything else.
const dl::kova_rdma_api *api_or_throw()
{
	const dl::kova_rdma_api *api = dl::kova_rdma_api::singleton();
	if (api == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_rdma is not installed");
	return api;
}

} // namespace

// gid-idx is written only when set, so from_map reads its absence as "not set".
attribute_map create_rdma_worker_command_to_map(const create_rdma_worker_command &command)
{
	attribute_map map;
	map[key_connection_string] = command.connection_string;
	write_number(map, key_buffer_size, command.buffer_size);
	write_number(map, key_buffer_count, command.buffer_count);
	if (command.gid_idx)
		write_number(map, key_gid_idx, *command.gid_idx);
	write_yes_no(map, key_create_exported_mmap, command.create_exported_mmap);
	return map;
}

// The four required keys are checked before any is read, so map.at below cannot throw; gid-idx
// alone is optional.
create_rdma_worker_command create_rdma_worker_command_from_map(const attribute_map &map)
{
	if (!has_keys(map, {key_connection_string, key_buffer_size, key_buffer_count, key_create_exported_mmap}))
		throw_invalid(command_record);
	create_rdma_worker_command command;
	command.connection_string = map.at(key_connection_string);
	command.buffer_size = number_or_throw(map.at(key_buffer_size), command_record, "buffer size");
	command.buffer_count = number_or_throw(map.at(key_buffer_count), command_record, "buffer count");
	if (auto const gid = map.find(key_gid_idx); gid != map.end())
		command.gid_idx = number_or_throw(gid->second, command_record, "gid idx");
	command.create_exported_mmap = is_yes(map.at(key_create_exported_mmap));
	// Computed in 64 bits so the product cannot wrap: 4096 x 16 = 65536 passes, 65536 x 65536 =
	// 4294967296 and a zero count both throw.
	uint64_t const region = uint64_t{command.buffer_size} * command.buffer_count;
	if (region == 0 || region > UINT32_MAX)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, std::string{"[BUG] invalid "} + command_record +
							     " - buffer size times buffer count must be 1 to 4294967295");
	return command;
}

// mmap-export is written only when an export was made.
attribute_map create_rdma_worker_response_to_map(const create_rdma_worker_response &response)
{
	attribute_map map;
	map[key_connection_string] = response.connection_string;
	if (response.mmap_export)
		map[key_mmap_export] = *response.mmap_export;
	return map;
}

// Only connection-string is required; a missing mmap-export leaves the optional empty.
create_rdma_worker_response create_rdma_worker_response_from_map(const attribute_map &map)
{
	auto const connection = map.find(key_connection_string);
	if (connection == map.end())
		throw_invalid(response_record);
	create_rdma_worker_response response;
	response.connection_string = connection->second;
	if (auto const exported = map.find(key_mmap_export); exported != map.end())
		response.mmap_export = exported->second;
	return response;
}

// The RDMA pointer starts null with the library's destroy function as its deleter, so reset in the
// destructor does nothing when init_core_objects never ran.
rdma_worker_base::rdma_worker_base(const char *type) : m_cold{std::make_unique<cold_data>()}, m_type{type}
{
	m_cold->api = api_or_throw();
	m_cold->rdma = {nullptr, m_cold->api->kova_rdma_destroy};
	m_cold->idle_wait_ms = idle_wait_ms;
	// Non-blocking and close-on-exec; only terminate writes it and only wait_for_work polls it.
	m_cold->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (m_cold->stop_fd < 0)
		KOVA_THROW(KOVA_ERROR_OPERATING_SYSTEM, "Unable to create the RDMA worker's stop event");
}

// Tasks were made over the buffers, and the buffers over the inventory and mmap, so each is
// released before what it was built on; the eventfd is closed last.
rdma_worker_base::~rdma_worker_base()
{
	m_stop.store(true);
	// m_stop is set first so poll_rdma_connection returns at its next check and this join can end.
	join_set_up(m_cold->poll_thread);
	cold_data &cold = *m_cold;
	if (cold.rdma) {
		// Stop before free: tasks in flight are flushed, then freed, then the instance goes.
		utility::stop_ctx(ctx(), m_pe, "rdma", &cold.tasks, {stderr, "rdma context"});
		for (kova_task *task : cold.tasks)
			static_cast<void>(kova_task_free(task));
		cold.tasks.clear();
		cold.rdma.reset();
	}
	// Drops the reference each buffer got from the inventory.
	for (kova_buf *buf : cold.buffers)
		static_cast<void>(kova_buf_dec_refcount(buf, nullptr));
	cold.buffers.clear();
	if (cold.pe) {
		// release() gives up ownership before the explicit destroy, so the unique_ptr's deleter
		// does not run on it again.
		if (kova_error const err = kova_pe_destroy(cold.pe.release()))
			std::fprintf(stderr, "Failed to destroy pe: %s\n", kova_error_get_name(err));
	}
	if (cold.inventory) {
		if (kova_error const err = kova_buf_inventory_stop(cold.inventory.get()))
			std::fprintf(stderr, "Failed to stop kova_buf_inv: %s\n", kova_error_get_name(err));
		if (kova_error const err = kova_buf_inventory_destroy(cold.inventory.release()))
			std::fprintf(stderr, "Failed to destroy kova_buf_inv: %s\n", kova_error_get_name(err));
	}
	if (cold.mmap) {
		// The mmap is stopped before it is destroyed, as the inventory is above.
		if (kova_error const err = kova_mmap_stop(cold.mmap.get()))
			std::fprintf(stderr, "Failed to destroy kova_mmap: %s\n", kova_error_get_name(err));
		if (kova_error const err = kova_mmap_destroy(cold.mmap.release()))
			std::fprintf(stderr, "Failed to destroy kova_mmap: %s\n", kova_error_get_name(err));
	}
	::close(cold.stop_fd);
}

// Keys from the reply map overwrite any of the same name already in fields.
void rdma_worker_base::populate_create_worker_response_fields(attribute_map &fields)
{
	create_rdma_worker_response response;
	response.connection_string = m_cold->local_connection_string;
	response.mmap_export = m_cold->mmap_export;
	for (auto &[key, value] : create_rdma_worker_response_to_map(response))
		fields[key] = value;
}

void rdma_worker_base::terminate()
{
	// The flag is set before the eventfd write so a thread woken by that write already sees the
	// stop.
	m_stop.exchange(true);
	// Ends a sleep in wait_for_work at once; the event stays set.
	uint64_t const one = 1;
	static_cast<void>(::write(m_cold->stop_fd, &one, sizeof(one)));
}

void rdma_worker_base::set_idle_wait(std::chrono::milliseconds wait) noexcept
{
	// Kept as the poll timeout in milliseconds that wait_for_work passes to poll.
	m_cold->idle_wait_ms = static_cast<int>(wait.count());
}

uint32_t rdma_worker_base::get_id() const
{
	return m_cold->id;
}

kova_ctx *rdma_worker_base::ctx() const
{
	// Valid only after init_core_objects has stored the RDMA instance.
	return m_cold->api->kova_rdma_as_ctx(m_cold->rdma.get());
}

// Sizes the region to buffer_size x buffer_count bytes (4096 x 16 gives 65536) and maps it for the
// one device; every object is stored in cold_data as soon as it exists, so a later throw leaves it
// to the destructor.
void rdma_worker_base::init_core_objects(kova_data ctx_user_data, uint32_t id,
					 const create_rdma_worker_command &command, kova_dev *device)
{
	cold_data &cold = *m_cold;
	const dl::kova_rdma_api &api = *cold.api;
	cold.id = id;
	cold.device = device;
	cold.buffer_count = command.buffer_count;
	cold.region.resize(uint64_t{command.buffer_size} * command.buffer_count);
	cold.mmap = utility::make_mmap(cold.region, utility::span<kova_dev *>{&cold.device, 1},
				       kova::optional<uint32_t>{7U});
	cold.inventory = utility::make_inventory(command.buffer_count);
	cold.pe = utility::make_pe();
	// Raw copy of the engine for the progress paths; ownership stays with cold.pe.
	m_pe = cold.pe.get();

	kova_rdma *rdma = nullptr;
	if (kova_error const err = api.kova_rdma_create(device, &rdma))
		KOVA_THROW(err, "Unable to create KOVA RDMA instance");
	cold.rdma.reset(rdma);
	// ctx() needs the instance stored by the reset just above.
	if (kova_error const err = kova_pe_connect_ctx(m_pe, ctx()))
		KOVA_THROW(err, "Unable to set progress engine for KOVA RDMA instance.");
	if (kova_error const err = api.kova_rdma_set_permissions(rdma, 7))
		KOVA_THROW(err, "Unable to set KOVA RDMA permissions");
	if (kova_error const err = kova_ctx_set_user_data(ctx(), ctx_user_data))
		KOVA_THROW(err, "Unable to set KOVA RDMA context user data");
	// The send worker submits one send task per buffer at once, so the queue is sized to the
	// buffer count.
	if (kova_error const err = api.kova_rdma_set_send_queue_size(rdma, command.buffer_count))
		KOVA_THROW(err, "Unable to set KOVA RDMA send queue size to " + std::to_string(command.buffer_count));
	if (command.gid_idx) {
		if (kova_error const err = api.kova_rdma_set_gid_index(rdma, *command.gid_idx))
			KOVA_THROW(err, "Unable to set KOVA RDMA gid index to " + std::to_string(*command.gid_idx));
	}
	if (command.create_exported_mmap) {
		auto const exported = runtime_state::export_mmap(cold.mmap.get(), device);
		// The exported bytes are copied into a string for the reply's mmap-export field.
		cold.mmap_export = std::string(exported.begin(), exported.end());
	}
}

// Steps through the region by size; since the region is exactly size x count bytes, this yields
// count buffers (65536 / 4096 = 16), each with its head and data at the same address.
void rdma_worker_base::init_kova_bufs(uint32_t size)
{
	cold_data &cold = *m_cold;
	// The buffers, cut from the region in address order.
	cold.buffers.reserve(cold.buffer_count);
	for (uint64_t offset = 0; offset < cold.region.size(); offset += size) {
		kova_buf *buf = nullptr;
		auto *at = reinterpret_cast<char *>(cold.region.data()) + offset;
		if (kova_error const err = kova_buf_inventory_buf_get_by_args(cold.inventory.get(), cold.mmap.get(), at,
									      size, at, size, &buf))
			KOVA_THROW(err, "Unable to allocate KOVA buf");
		cold.buffers.push_back(buf);
	}
}

// The context must run before the export and the connect; kova_rdma_connect only starts the
// connection, which the poll thread then drives until it runs.
void rdma_worker_base::start_ctx(const create_rdma_worker_command &command)
{
	cold_data &cold = *m_cold;
	const dl::kova_rdma_api &api = *cold.api;
	if (kova_error const err = kova_ctx_start(ctx()))
		KOVA_THROW(err, "Unable to start KOVA RDMA");
	const void *details = nullptr;
	std::size_t length = 0;
	if (kova_error const err = api.kova_rdma_export(cold.rdma.get(), &details, &length, &cold.connection))
		KOVA_THROW(err, "Unable to export KOVA RDMA connection string");
	// assign copies the exported bytes into the worker's own string, which the reply carries.
	cold.local_connection_string.assign(static_cast<const char *>(details), length);
	if (kova_error const err = api.kova_rdma_connect(cold.rdma.get(), command.connection_string.data(),
							 command.connection_string.size(), cold.connection))
		KOVA_THROW(err, std::string{"kova_rdma_connect failed: "} + kova_error_get_name(err));
}

// Runs on the poll thread: progresses the engine, stops once the context runs, and otherwise
// sleeps about one nanosecond; the stop flag is tested after each sleep, so a worker destroyed
// before connecting still gets its join.
void rdma_worker_base::poll_rdma_connection()
{
	for (;;) {
		kova_pe_progress(m_pe);
		if (utility::is_context_running(ctx()))
			return;
		sleep_for(1);
		if (m_stop.load())
			return;
	}
}

// idle is local, so the 50 µs of idleness must pass within one call: if all 1024 progress calls
// return 0 in under 50 µs, the call returns without sleeping and the next one starts idle tracking
// afresh.
void rdma_worker_base::progress()
{
	using clock = std::chrono::steady_clock;
	clock::time_point idle_since{};
	bool idle = false;
	for (uint32_t i = 0; i < progress_calls_per_stop_check; ++i) {
		// A non-zero return means the engine did work, which ends any idle stretch.
		if (kova_pe_progress(m_pe) != 0) {
			idle = false;
			continue;
		}
		clock::time_point const now = clock::now();
		if (!idle) {
			idle = true;
			idle_since = now;
		} else if (now - idle_since >= idle_spin) {
			// A failed task's callback stops the worker: no sleep then. The stop flag is tested
			// after every sleep.
			if (!stop_requested())
				wait_for_work();
			return;
		}
	}
}

// The engine must be armed before the poll, and the notification is cleared after it whatever woke
// the thread: peer records, the stop eventfd or the timeout.
void rdma_worker_base::wait_for_work() noexcept
{
	int handle = -1;
	// Without a notification (no handle, or it cannot be armed) the loop spins on.
	if (kova_pe_get_notification_handle(m_pe, &handle) != KOVA_SUCCESS || handle < 0 ||
	    kova_pe_request_notification(m_pe) != KOVA_SUCCESS)
		return;
	pollfd ready[2] = {{handle, POLLIN, 0}, {m_cold->stop_fd, POLLIN, 0}};
	// The poll result is ignored; the caller's loop rechecks the stop flag and progresses the
	// engine again either way.
	static_cast<void>(::poll(ready, 2, m_cold->idle_wait_ms));
	static_cast<void>(kova_pe_clear_notification(m_pe, handle));
}

// The message reads "<kind> task failed: <error name>", for example "RDMA recv task failed: ...".
void rdma_worker_base::finish() const
{
	first_failure const &failure = m_cold->failure;
	if (failure.kept())
		KOVA_THROW(failure.code, std::string{failure.what} + " task failed: " + kova_error_get_name(failure.code));
}

// The exchange returns the previous value, so only the first failure seen while still running is
// kept and printed; failures after terminate are ignored.
void rdma_worker_base::note_task_failure(kova_error status, const char *kind) noexcept
{
	// Once stopping, the flushed tasks are expected to fail.
	if (m_stop.exchange(true))
		return;
	m_cold->failure.keep(status, kind, true);
	std::fprintf(stderr, "%s task failed: worker %u (%s): %s\n", kind, m_cold->id, m_type,
		     kova_error_get_name(m_cold->failure.code));
	std::fflush(stdout);
	std::fflush(stderr);
}

// The type name here is the one note_task_failure prints.
rdma_recv_worker::rdma_recv_worker() : rdma_worker_base{"rdma_recv"} {}

const char *rdma_recv_worker::get_type() const
{
	return "rdma_recv";
}

// The callbacks and the task count of buffer_count are registered before any receive task is
// allocated.
void rdma_recv_worker::init_rdma_recv_cfg()
{
	if (kova_error const err = m_cold->api->kova_rdma_task_receive_set_conf(m_cold->rdma.get(), on_task_complete,
										 on_task_error, m_cold->buffer_count))
		KOVA_THROW(err, "Unable to set KOVA RDMA receive tasks configuration");
}

// Each receive task gets its own buffer as task user data, which on_task_complete uses to reset
// that buffer's length before reposting; all are submitted during build.
void rdma_recv_worker::init_rdma_recv_tasks()
{
	const dl::kova_rdma_api &api = *m_cold->api;
	for (kova_buf *buf : m_cold->buffers) {
		kova_rdma_task_receive *task = nullptr;
		if (kova_error const err =
			    api.kova_rdma_task_receive_allocate_init(m_cold->rdma.get(), buf, kova_data{.ptr = buf}, &task))
			KOVA_THROW(err, "Unable to allocate KOVA RDMA recv task");
		kova_task *generic = api.kova_rdma_task_receive_as_task(task);
		m_cold->tasks.push_back(generic);
		kova_buf_reset_data_len(buf);
		if (kova_error const err = kova_task_submit(generic))
			KOVA_THROW(err, "Unable to submit initial KOVA RDMA recv task");
	}
}

// Returns once the poll thread has ended, whether the connection runs or a stop was asked for.
void rdma_recv_worker::start()
{
	join_set_up(m_cold->poll_thread);
}

void rdma_recv_worker::thread_proc()
{
	run_until_stopped(*this);
}

// The buffer's data length is reset so the reposted receive starts from an empty buffer; a failed
// resubmit stops the worker.
void rdma_recv_worker::on_task_complete(kova_task *task, kova_data task_user_data, kova_data ctx_user_data)
{
	kova_buf_reset_data_len(static_cast<kova_buf *>(task_user_data.ptr));
	if (kova_error const err = kova_task_submit(task)) [[unlikely]]
		static_cast<rdma_recv_worker *>(ctx_user_data.ptr)->note_task_failure(err, "RDMA recv");
}

void rdma_recv_worker::on_task_error(kova_task *task, kova_data /*task_user_data*/, kova_data ctx_user_data)
{
	static_cast<rdma_recv_worker *>(ctx_user_data.ptr)->note_task_failure(kova_task_get_status(task), "RDMA recv");
}

rdma_send_worker::rdma_send_worker() : rdma_worker_base{"rdma_send"} {}

const char *rdma_send_worker::get_type() const
{
	return "rdma_send";
}

// Registers the send callbacks and a count of buffer_count tasks before init_rdma_send_tasks
// allocates them.
void rdma_send_worker::init_rdma_send_cfg()
{
	if (kova_error const err = m_cold->api->kova_rdma_task_send_set_conf(m_cold->rdma.get(), on_task_complete,
									      on_task_error, m_cold->buffer_count))
		KOVA_THROW(err, "Unable to set KOVA RDMA send tasks configuration");
}

// Every send task goes over the connection handle from start_ctx and carries its whole buffer of
// pattern bytes; the task user data is unused.
void rdma_send_worker::init_rdma_send_tasks()
{
	const dl::kova_rdma_api &api = *m_cold->api;
	for (kova_buf *buf : m_cold->buffers) {
		kova_rdma_task_send *task = nullptr;
		if (kova_error const err = api.kova_rdma_task_send_allocate_init(m_cold->rdma.get(), m_cold->connection, buf,
										  kova_data{.u64 = 0}, &task))
			KOVA_THROW(err, "Unable to allocate KOVA RDMA send task");
		kova_task *generic = api.kova_rdma_task_send_as_task(task);
		m_cold->tasks.push_back(generic);
		if (kova_error const err = kova_task_submit(generic))
			KOVA_THROW(err, "Unable to submit initial KOVA RDMA send task");
	}
}

// Sends are posted only after the poll thread has ended and a further 200 ms (200'000'000 ns)
// wait.
void rdma_send_worker::start()
{
	join_set_up(m_cold->poll_thread);
	sleep_for(200'000'000);
	init_rdma_send_tasks();
}

void rdma_send_worker::thread_proc()
{
	run_until_stopped(*this);
}

// The completed task is resubmitted unchanged, so each buffer is sent again and again until the
// worker stops.
void rdma_send_worker::on_task_complete(kova_task *task, kova_data /*task_user_data*/, kova_data ctx_user_data)
{
	if (kova_error const err = kova_task_submit(task)) [[unlikely]]
		static_cast<rdma_send_worker *>(ctx_user_data.ptr)->note_task_failure(err, "RDMA send");
}

void rdma_send_worker::on_task_error(kova_task *task, kova_data /*task_user_data*/, kova_data ctx_user_data)
{
	static_cast<rdma_send_worker *>(ctx_user_data.ptr)->note_task_failure(kova_task_get_status(task), "RDMA send");
}

// The thread captures this, so it must be joined before m_cold goes; start and the destructor both
// join it.
void rdma_worker_base::start_poll_thread()
{
	m_cold->poll_thread = std::thread{[this] { poll_rdma_connection(); }};
}

// Receive configuration precedes the tasks, and the context is started and progressed once before
// the receives are posted; the poll thread starts last.
void rdma_recv_worker::build(uint32_t id, const create_rdma_worker_command &command, kova_dev *device)
{
	init_core_objects(kova_data{.ptr = this}, id, command, device);
	init_rdma_recv_cfg();
	init_kova_bufs(command.buffer_size);
	start_ctx(command);
	kova_pe_progress(m_pe);
	init_rdma_recv_tasks();
	start_poll_thread();
}

void rdma_send_worker::build(uint32_t id, const create_rdma_worker_command &command, kova_dev *device)
{
	init_core_objects(kova_data{.ptr = this}, id, command, device);
	init_rdma_send_cfg();
	// The fill comes after the buffers are cut, since they point into the region, and before the
	// context starts; the send tasks are made later, in start.
	init_kova_bufs(command.buffer_size);
	// Every send carries this pattern, never leftover process memory.
	std::memset(m_cold->region.data(), send_pattern, m_cold->region.size());
	start_ctx(command);
	start_poll_thread();
}

// If build throws, the unique_ptr destroys the worker and its destructor frees whatever build had
// made.
std::unique_ptr<worker> create_rdma_recv_worker(uint32_t id, const attribute_map &map, kova_dev *device)
{
	auto created = std::make_unique<rdma_recv_worker>();
	created->build(id, create_rdma_worker_command_from_map(map), device);
	return created;
}

// Same sequence as the receive factory, over a send worker.
std::unique_ptr<worker> create_rdma_send_worker(uint32_t id, const attribute_map &map, kova_dev *device)
{
	auto created = std::make_unique<rdma_send_worker>();
	created->build(id, create_rdma_worker_command_from_map(map), device);
	return created;
}

} // namespace kova::bench::companion::worker

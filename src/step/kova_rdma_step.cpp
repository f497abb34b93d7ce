/*
 * Implements the RDMA send and receive steps on top of a shared base that builds one
 * `rdma_context` from the job attributes. Each constructor checks device support, applies the
 * optional transport type, configures the task pool with the completion callbacks and starts the
 * context. Async setup is a chain of activities. The first asks the companion to create a worker,
 * sending the local connection blob. Its reply stores the remote blob. Then the connect activity
 * polls until the context runs, and for send a short delay follows. Teardown terminates that
 * worker, and the bidir step refuses to be constructed.
 */
#include "step/kova_rdma_step.hpp"

#include "companion/worker/rdma_worker.hpp"
#include "kova_exception.hpp"
#include "step/sdk_step_utils.hpp"
#include "step/remote_worker_activities.hpp"
#include "step/step_utils.hpp"
#include "utility/async/sequence.hpp"
#include "utility/kova_utils.hpp"
#include "utility/string_utils.hpp"

#include <kova/dev.h>
#include <kova/error.h>
#include <kova/pe.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

namespace kova::bench::step {
namespace {

// Seconds allowed to both the setup and the teardown sequences; passed straight to each `sequence`
// constructor.
constexpr uint32_t setup_time_limit_s = 30;
// Activities are chained by name, so a name registered here must match the next-activity string
// another activity is given.
constexpr const char *connect_activity_name = "rdma_connect_activity";
constexpr const char *pre_send_delay_activity_name = "rdma_pre_send_delay_activity";
// The GID index may be given under either spelling; when both are present the hyphenated key wins
// because it is looked up first.
constexpr const char *gid_key = "kova_rdma.gid-index";
constexpr const char *gid_key_alias = "kova_rdma.gid_index";
constexpr const char *transport_key = "kova_rdma.transport-type";

// Adapts the RDMA worker command to `create_remote_worker_activity`: `to_map` serialises the
// command for the companion and `send_failure` is the message used when the request cannot be
// sent.
struct rdma_worker_family {
	using command = companion::worker::create_rdma_worker_command;
	static companion::worker::attribute_map to_map(const command &value)
	{
		return companion::worker::create_rdma_worker_command_to_map(value);
	}
	static constexpr const char *send_failure = "Failed to send create kova_rdma worker request";
};

// Per-task buffer size comes from the job output buffer size and the task count from the job
// count; `gid_index` stays empty when neither GID attribute is set, and a malformed one throws
// from `get_gid_idx`.
utility::rdma_context::configuration make_configuration(const object::attributes &attributes)
{
	utility::rdma_context::configuration cfg;
	cfg.buffer_size = attributes.job_output_buffer_size;
	cfg.task_count = attributes.job_count;
	cfg.gid_index = get_gid_idx(attributes);
	cfg.mtu = attributes.mtu_size;
	cfg.send_queue_size = attributes.sq_depth;
	cfg.recv_queue_size = attributes.rq_depth;
	return cfg;
}

// Returns a default record when the support query, after `throw_if_query_fails`, is anything but
// `KOVA_SUCCESS`. Otherwise it marks the task supported and takes `max_buffer_length` from the
// device-wide max message size, which is the same query for send and receive. A failure of that
// query throws with `max_failure`.
task_capabilities task_metadata(const kova_devinfo *devinfo, kova_error (*is_supported)(const kova_devinfo *),
				const char *label, const dl::kova_rdma_api *api, const char *max_failure)
{
	task_capabilities task;
	if (throw_if_query_fails(is_supported(devinfo), label) != KOVA_SUCCESS)
		return task;
	task.supported = true;
	uint32_t max_message = 0;
	if (kova_error const err = api->kova_rdma_cap_get_max_message_size(devinfo, &max_message))
		KOVA_THROW(err, max_failure);
	task.max_buffer_length = max_message;
	return task;
}

// Blocks for 10 ms (10,000,000 ns); when a signal interrupts the sleep it resumes with the
// remaining time, while any other error ends the wait early.
void sleep_10_ms() noexcept
{
	timespec wanted{0, 10'000'000};
	timespec left{};
	while (::nanosleep(&wanted, &left) != 0 && errno == EINTR)
		wanted = left;
}

} // namespace

// Parses the text as an unsigned int; a parse failure throws naming the primary key even if the
// value came from the alias.
kova::optional<uint32_t> get_gid_idx(const object::attributes &attributes)
{
	const std::string *text = find_attribute(attributes, gid_key);
	if (text == nullptr)
		text = find_attribute(attributes, gid_key_alias);
	if (text == nullptr)
		return {};
	auto const parsed = utility::strto<unsigned int>(*text);
	if (!parsed)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, std::string{"Invalid value for "} + gid_key);
	return parsed->value;
}

// A receive step asks its remote sender for at most half its task count, never fewer than one: 0
// to 3 tasks give 1, 7 give 3, 8 give 4.
uint32_t rdma_receive_worker_buffer_count(uint32_t task_count) noexcept
{
	return task_count <= 3 ? 1 : task_count / 2;
}

// A send step gives the remote receiver twice its task count in buffers, e.g. 8 tasks give 16.
uint32_t rdma_send_worker_buffer_count(uint32_t task_count) noexcept
{
	return static_cast<uint32_t>(2U * task_count);
}

// `m_context` uses `m_device`, and `m_gid_index` reads `m_context`'s configuration, so this relies
// on those members being initialised first; in C++ that follows their declaration order in the
// class, not the order written here.
rdma_step_base::rdma_step_base(const attributes &attributes, const runtime_state &state, kova_pe *pe,
			       kova_data ctx_user_data)
	: m_device{first_device(state, "kova_rdma")},
	  m_api{api_or_throw<dl::kova_rdma_api>("kova_rdma")},
	  m_pe{pe},
	  m_context{make_configuration(attributes), ctx_user_data, m_device, pe},
	  m_state{&state},
	  m_ctx_user_data{ctx_user_data},
	  m_gid_index{m_context.get_cfg().gid_index}
{
}

// Subclasses register their activities, and the chain always begins at the create-remote-worker
// activity; the caller drives the returned sequence.
std::unique_ptr<utility::async::sequence> rdma_step_base::start_async_setup()
{
	auto sequence = std::make_unique<utility::async::sequence>(setup_time_limit_s);
	create_async_start_activities(*sequence);
	sequence->start(create_remote_worker_activity_name);
	return sequence;
}

std::unique_ptr<utility::async::sequence> rdma_step_base::start_async_teardown()
{
	auto sequence = std::make_unique<utility::async::sequence>(setup_time_limit_s);
	create_async_teardown_activities(*sequence);
	sequence->start(terminate_remote_worker_activity_name);
	return sequence;
}

uint32_t rdma_step_base::get_companion_worker_id() const
{
	return m_companion_worker_id;
}

void rdma_step_base::set_mmaps(kova_mmap * /*input_mmap*/, kova_mmap * /*output_mmap*/) {}

void rdma_step_base::destroy_all_tasks()
{
	m_context.destroy_all_tasks();
}

// `read_blob` pulls the remote connection string out of the companion's create reply;
// `after_connect` names what runs once connected: the pre-send delay for send, an empty name for
// receive.
void rdma_step_base::register_setup(utility::async::sequence &sequence, const char *worker_type,
				    uint32_t buffer_count, const std::string &after_connect)
{
	auto read_blob = [](const companion::worker::attribute_map &fields) {
		return companion::worker::create_rdma_worker_response_from_map(fields).connection_string;
	};
	register_rdma_worker_setup(sequence, *m_state, m_context, m_pe, m_companion_worker_id, worker_type,
				   buffer_count, read_blob, after_connect);
}

// The terminate activity gets `m_companion_worker_id`, the same member the create activity
// received by reference during setup.
void rdma_step_base::register_teardown(utility::async::sequence &sequence)
{
	sequence.register_activity(terminate_remote_worker_activity_name,
				   std::make_unique<terminate_remote_worker_activity>(sequence, *m_state,
										      m_companion_worker_id, ""));
}

// Without the attribute the context keeps whatever transport it already has. The value is trimmed
// and only "RC", "rc", "DC" or "dc" are accepted, so " DC " passes but "Dc" throws. The
// constructors call this before configuring the task pool and starting the context.
void rdma_step_base::apply_transport_type(const attributes &attributes)
{
	const std::string *text = find_attribute(attributes, transport_key);
	if (text == nullptr)
		return;
	std::string const value = utility::trim(*text);
	uint32_t type = 0;
	if (value == "RC" || value == "rc")
		type = KOVA_RDMA_TRANSPORT_TYPE_RC;
	else if (value == "DC" || value == "dc")
		type = KOVA_RDMA_TRANSPORT_TYPE_DC;
	else
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, std::string{"Invalid value for "} + transport_key);
	if (kova_error const err = m_api->kova_rdma_set_transport_type(m_context.get_kova_rdma_obj(), type))
		KOVA_THROW(err, "Unable to set KOVA RDMA transport type " + value);
}

// Input and output get the same range, 1 to the device's max message size; a failed query is
// printed and yields zero ranges instead of an exception.
io_buffer_ranges rdma_step_base::buffer_ranges(const char *who) const
{
	uint32_t max_message = 0;
	if (kova_error const err =
		    m_api->kova_rdma_cap_get_max_message_size(kova_dev_as_devinfo(m_device), &max_message)) {
		std::printf("[%s::get_io_buffer_ranges] failed to query max buffer size: %s\n", who,
			    kova_error_get_name(err));
		return io_buffer_ranges{{0, 0}, {0, 0}};
	}
	return io_buffer_ranges{{1, max_message}, {1, max_message}};
}

kova_rdma_send_step::kova_rdma_send_step(const attributes &attributes, const runtime_state &state, kova_pe *pe,
					 completion_callback success_cb, completion_callback error_cb,
					 kova_data ctx_user_data)
	: rdma_step_base{attributes, state, pe, ctx_user_data}
{
	// Support is checked first, so an unsupported device throws before any transport or pool
	// setting is applied to the context.
	if (!get_kova_rdma_send_metadata(m_api, kova_dev_as_devinfo(m_device)).supported)
		KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, "kova_rdma::send is not supported");
	apply_transport_type(attributes);
	m_context.configure_send_tasks_pool({success_cb, error_cb});
	m_context.start();
}

const char *kova_rdma_send_step::get_name() const
{
	return "kova_rdma::send";
}

io_buffer_ranges kova_rdma_send_step::get_io_buffer_ranges() const
{
	return buffer_ranges("kova_rdma_send_step");
}

// The send task reads the input buffer; the buffers handed to `task_set` stay in their usual
// input, output, spare order.
task_set kova_rdma_send_step::create_task_set(const kova_buf *input, kova_buf *output, kova_buf *spare,
					      kova_data task_user_data)
{
	kova_rdma_task_send *task = m_context.create_send_task(input, task_user_data);
	return task_set{m_api->kova_rdma_task_send_as_task(task), input, output, spare};
}

// The send step's remote peer is a receiving worker sized at twice the task count; once connected,
// the sequence moves on to the pre-send delay, which ends the chain.
void kova_rdma_send_step::create_async_start_activities(utility::async::sequence &sequence)
{
	register_setup(sequence, "rdma_recv", rdma_send_worker_buffer_count(m_context.get_cfg().task_count),
		       pre_send_delay_activity_name);
	sequence.register_activity(pre_send_delay_activity_name,
				   std::make_unique<rdma_pre_send_delay_activity>(sequence, *m_state, ""));
}

void kova_rdma_send_step::create_async_teardown_activities(utility::async::sequence &sequence)
{
	register_teardown(sequence);
}

kova_rdma_receive_step::kova_rdma_receive_step(const attributes &attributes, const runtime_state &state,
					       kova_pe *pe, completion_callback success_cb,
					       completion_callback error_cb, kova_data ctx_user_data)
	: rdma_step_base{attributes, state, pe, ctx_user_data}
{
	if (!get_kova_rdma_receive_metadata(m_api, kova_dev_as_devinfo(m_device)).supported)
		KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, "kova_rdma::receive is not supported");
	apply_transport_type(attributes);
	m_context.configure_receive_tasks_pool({success_cb, error_cb});
	m_context.start();
}

const char *kova_rdma_receive_step::get_name() const
{
	return "kova_rdma::receive";
}

io_buffer_ranges kova_rdma_receive_step::get_io_buffer_ranges() const
{
	return buffer_ranges("kova_rdma_receive_step");
}

// The receive task fills the output buffer, and `task_set` is given output, spare and output in
// place of input, output and spare.
task_set kova_rdma_receive_step::create_task_set(const kova_buf * /*input*/, kova_buf *output, kova_buf *spare,
						 kova_data task_user_data)
{
	kova_rdma_task_receive *task = m_context.create_receive_task(output, task_user_data);
	return task_set{m_api->kova_rdma_task_receive_as_task(task), output, spare, output};
}

void kova_rdma_receive_step::create_async_start_activities(utility::async::sequence &sequence)
{
	// The receive step's remote peer is a sending worker, and nothing follows the connect
	// activity.
	register_setup(sequence, "rdma_send", rdma_receive_worker_buffer_count(m_context.get_cfg().task_count), "");
}

void kova_rdma_receive_step::create_async_teardown_activities(utility::async::sequence &sequence)
{
	register_teardown(sequence);
}

// Always throws from the body; the already-built `rdma_step_base` subobject is then destroyed by
// the language rules, so no bidir step object ever exists.
kova_rdma_bidir_step::kova_rdma_bidir_step(const attributes &attributes, const runtime_state &state, kova_pe *pe,
					   completion_callback /*success_cb*/, completion_callback /*error_cb*/,
					   kova_data ctx_user_data)
	: rdma_step_base{attributes, state, pe, ctx_user_data}
{
	KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, "bidir rdma is temporarily disabled");
}

const char *kova_rdma_bidir_step::get_name() const
{
	return "kova_rdma::bidir";
}

io_buffer_ranges kova_rdma_bidir_step::get_io_buffer_ranges() const
{
	return io_buffer_ranges{{0, 0}, {0, 0}};
}

task_set kova_rdma_bidir_step::create_task_set(const kova_buf * /*input*/, kova_buf * /*output*/,
					       kova_buf * /*spare*/, kova_data /*task_user_data*/)
{
	KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, "bidir rdma is temporarily disabled");
}

void kova_rdma_bidir_step::create_async_start_activities(utility::async::sequence & /*sequence*/) {}

void kova_rdma_bidir_step::create_async_teardown_activities(utility::async::sequence & /*sequence*/) {}

// Builds the create-worker command from the local connection blob, the configured buffer size, the
// given buffer count and the optional GID index, with no exported mmap. It registers two
// activities. The create activity hands off to the connect activity, and the connect activity
// hands off to `after_connect`.
void register_rdma_worker_setup(utility::async::sequence &sequence, const runtime_state &state,
				utility::rdma_context &context, kova_pe *pe, uint32_t &worker_id,
				const char *worker_type, uint32_t buffer_count, rdma_reply_blob_reader read_blob,
				const std::string &after_connect)
{
	auto const blob = context.get_local_connection_blob();
	rdma_worker_family::command command;
	command.buffer_size = context.get_cfg().buffer_size;
	command.buffer_count = buffer_count;
	command.connection_string.assign(blob.begin(), blob.end());
	command.gid_idx = context.get_cfg().gid_index;
	command.create_exported_mmap = false;
	// Captures `context` by reference, so the context must outlive the sequence; the reply's
	// connection string is copied into a `vector<char>` as the remote blob.
	auto read_reply = [&context, read_blob](const companion::worker::attribute_map &fields) {
		std::string const remote = read_blob(fields);
		context.set_remote_connection_blob(std::vector<char>(remote.begin(), remote.end()));
	};
	sequence.register_activity(create_remote_worker_activity_name,
				   std::make_unique<create_remote_worker_activity<rdma_worker_family>>(
					   sequence, state, worker_id, worker_type, std::move(command),
					   connect_activity_name, read_reply));
	sequence.register_activity(connect_activity_name, std::make_unique<rdma_connect_activity>(
								  sequence, context, state, pe, after_connect));
}

rdma_connect_activity::rdma_connect_activity(utility::async::sequence_callbacks &callbacks,
					     utility::rdma_context &context, const runtime_state &state, kova_pe *pe,
					     std::string next_activity)
	: step_async_activity{connect_activity_name, callbacks, state, std::move(next_activity)},
	  m_context{&context},
	  m_pe{pe}
{
}

// Only begins the connection; an immediate error fails the activity, while success is detected
// later in `progress`.
void rdma_connect_activity::start()
{
	if (kova_error const err = m_context->connect())
		fail(err, "Unable to connect to remote rdma instance");
}

void rdma_connect_activity::abort()
{
	fail(KOVA_ERROR_SHUTDOWN, "Aborted");
}

// Once the activity has failed it stops polling. Each call drives the progress engine once and
// marks the activity done when the context reports running. The base `progress` then decides
// whether the sequence advances.
bool rdma_connect_activity::progress(utility::async::sequence_callbacks &callbacks)
{
	if (!has_failed()) {
		kova_pe_progress(m_pe);
		kova_ctx *ctx = dl::kova_rdma_api::singleton()->kova_rdma_as_ctx(m_context->get_kova_rdma_obj());
		if (utility::get_context_state(ctx) == KOVA_CTX_STATE_RUNNING)
			set_done();
	}
	return step_async_activity::progress(callbacks);
}

// Any companion error or message arriving while connecting fails the activity, as none is expected
// at this stage.
void rdma_connect_activity::on_api_error(const companion::api::v1::error_response &error)
{
	fail(error);
}

void rdma_connect_activity::on_api_message(const companion::api::message_buffer &message)
{
	fail(message);
}

rdma_pre_send_delay_activity::rdma_pre_send_delay_activity(utility::async::sequence_callbacks &callbacks,
							   const runtime_state &state, std::string next_activity)
	: step_async_activity{pre_send_delay_activity_name, callbacks, state, std::move(next_activity)}
{
}

// Start and abort do nothing because the whole delay happens inside `progress`.
void rdma_pre_send_delay_activity::start() {}

void rdma_pre_send_delay_activity::abort() {}

// Each call blocks the calling thread for 10 ms and returns false until `m_sleeps_left` reaches
// zero, so the delay is the starting count times 10 ms, e.g. 5 calls for a count of 5, about 50
// ms.
bool rdma_pre_send_delay_activity::progress(utility::async::sequence_callbacks &callbacks)
{
	if (m_sleeps_left != 0) {
		sleep_10_ms();
		--m_sleeps_left;
		return false;
	}
	set_done();
	return step_async_activity::progress(callbacks);
}

void rdma_pre_send_delay_activity::on_api_error(const companion::api::v1::error_response &error)
{
	fail(error);
}

void rdma_pre_send_delay_activity::on_api_message(const companion::api::message_buffer &message)
{
	fail(message);
}

// Without the library the record holds only what `library_capabilities` reports. The loop passes 0
// and 1 as transport types and labels them with the same index into `names`. A failed GID table
// query throws, and bidir is always reported as unsupported.
capabilities get_kova_rdma_metadata(const kova_devinfo *devinfo)
{
	const dl::kova_rdma_api *api = dl::kova_rdma_api::singleton();
	capabilities record = library_capabilities("kova_rdma", api);
	if (api == nullptr)
		return record;
	std::vector<std::string> transports;
	char const *const names[] = {"RC", "DC"};
	for (uint32_t type = 0; type < 2; ++type) {
		if (throw_if_query_fails(api->kova_rdma_cap_transport_type_is_supported(devinfo, type),
					 "kova_rdma transport type support") == KOVA_SUCCESS)
			transports.emplace_back(names[type]);
	}
	uint32_t gid_table_size = 0;
	if (kova_error const err = api->kova_rdma_cap_get_gid_table_size(devinfo, &gid_table_size))
		KOVA_THROW(err, "Failed to get kova_rdma gid table size.");
	record.properties["Supported transport types"] = list_property(transports);
	record.properties["GID table size"] = std::to_string(gid_table_size);
	record.tasks["send"] = get_kova_rdma_send_metadata(api, devinfo);
	record.tasks["receive"] = get_kova_rdma_receive_metadata(api, devinfo);
	record.tasks["bidir"] = get_kova_rdma_bidir_metadata(api, devinfo);
	return record;
}

task_capabilities get_kova_rdma_send_metadata(const dl::kova_rdma_api *api, const kova_devinfo *devinfo)
{
	return task_metadata(devinfo, api->kova_rdma_cap_task_send_is_supported, "kova_rdma send supported", api,
			     "Failed to get kova_rdma send max message size.");
}

task_capabilities get_kova_rdma_receive_metadata(const dl::kova_rdma_api *api, const kova_devinfo *devinfo)
{
	return task_metadata(devinfo, api->kova_rdma_cap_task_receive_is_supported, "kova_rdma receive supported", api,
			     "Failed to get kova_rdma receive max message size.");
}

// Returns a default-constructed record, the same result `task_metadata` gives an unsupported task.
task_capabilities get_kova_rdma_bidir_metadata(const dl::kova_rdma_api * /*api*/, const kova_devinfo * /*devinfo*/)
{
	return {};
}

} // namespace kova::bench::step

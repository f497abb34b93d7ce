/*
 * Hashes each job's input into its output with a device SHA engine. The constructor first picks
 * the algorithm from the attributes and checks the device supports it. It then creates the
 * instance and sets the context user data and the task configuration with the completion
 * callbacks. Finally it connects the context to the progress engine and starts it. Every created
 * task is recorded in `m_tasks`. The destructor stops the context and either leaves in-flight work
 * to the device or frees the tasks before the instance. No companion worker is involved.
 */
#include "step/kova_sha_step.hpp"

#include "kova_exception.hpp"
#include "step/kova_sha_metadata.hpp"
#include "step/sdk_step_utils.hpp"
#include "utility/async/sequence.hpp"
#include "utility/configuration_utils.hpp"
#include "utility/kova_utils.hpp"

#include <kova/ctx.h>
#include <kova/dev.h>
#include <kova/error.h>
#include <kova/pe.h>
#include <kova/task.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace kova::bench::step {
namespace {

constexpr const char *step_name = "kova_sha";

// One supported algorithm: its attribute spelling, SDK value, device support check and the error
// text used when the device lacks it.
struct algorithm_row {
	const char *name;
	uint32_t value;
	bool (*supported)(const dl::kova_sha_api *, const kova_devinfo *);
	const char *refusal;
};

constexpr algorithm_row algorithms[] = {
	{"sha1", KOVA_SHA_ALGORITHM_SHA1, supports_sha1_hash_task, "kova_sha sha1 hash task is not supported"},
	{"sha256", KOVA_SHA_ALGORITHM_SHA256, supports_sha256_hash_task, "kova_sha sha256 hash task is not supported"},
	{"sha512", KOVA_SHA_ALGORITHM_SHA512, supports_sha512_hash_task, "kova_sha sha512 hash task is not supported"},
};

// The algorithm of the attributes, once the device is known to support it.
uint32_t select_sha_algorithm(const object::attributes &attributes, const dl::kova_sha_api *api, const kova_dev *device)
{
	// The attribute must be present and match a row name exactly, case included. A matching name
	// the device cannot run throws `NOT_SUPPORTED`, and an unmatched one throws `INVALID_VALUE`
	// quoting the text.
	auto const found = attributes.attribute_map.find(utility::fully_qualified_name(utility::attribute::kova_sha_algorithm));
	if (found == attributes.attribute_map.end())
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unable to create KOVA SHA instance. No algorithm selected.");
	for (const algorithm_row &row : algorithms) {
		if (found->second != row.name)
			continue;
		if (!row.supported(api, kova_dev_as_devinfo(device)))
			KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, row.refusal);
		return row.value;
	}
	KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "KOVA SHA algorithm: \"" + found->second + "\" is not recognized.");
}

} // namespace

// The algorithm is chosen in the initialiser list, so a bad or unsupported algorithm throws before
// any instance is created; `m_instance` starts empty with `kova_sha_destroy` as its deleter.
kova_sha_step::kova_sha_step(const object::attributes &attributes, runtime_state &state, kova_pe *pe,
			     completion_callback success_cb, completion_callback error_cb, kova_data ctx_user_data)
	: m_device{first_device(state, step_name)},
	  m_api{api_or_throw<dl::kova_sha_api>(step_name)},
	  m_pe{pe},
	  m_instance{nullptr, m_api->kova_sha_destroy},
	  m_algorithm{select_sha_algorithm(attributes, m_api, m_device)}
{
	// Reserved for the job count, since each `create_task_set` call appends one task.
	m_tasks.reserve(attributes.job_count);
	kova_sha *instance = nullptr;
	if (kova_error const err = m_api->kova_sha_create(m_device, &instance))
		KOVA_THROW(err, "Unable to create kova_sha instance.");
	// Owning the instance right away means a later throw in this constructor still destroys it,
	// because constructed members are destroyed when a constructor throws.
	m_instance.reset(instance);
	kova_ctx *ctx = m_api->kova_sha_as_ctx(instance);
	if (kova_error const err = kova_ctx_set_user_data(ctx, ctx_user_data))
		KOVA_THROW(err, "Failed to set context user data");
	if (kova_error const err =
		    m_api->kova_sha_task_hash_set_conf(instance, success_cb, error_cb, num_tasks_from_cfg(attributes)))
		KOVA_THROW(err, "Failed to set tasks conf for kova_sha instance.");
	if (kova_error const err = kova_pe_connect_ctx(pe, ctx))
		KOVA_THROW(err, "Unable to connect kova_pe to kova_ctx");
	if (kova_error const err = kova_ctx_start(ctx))
		KOVA_THROW(err, "Failed to start kova_sha context");
}

// After stopping the context, a true result from `leave_in_flight_to_device` returns without
// freeing anything; otherwise tasks are freed before the instance they belong to.
kova_sha_step::~kova_sha_step()
{
	kova_ctx *ctx = m_api->kova_sha_as_ctx(m_instance.get());
	utility::stop_ctx(ctx, m_pe, step_name, &m_tasks, {stdout, step_name});
	if (leave_in_flight_to_device(ctx, m_pe, step_name, m_tasks, m_instance))
		return;
	destroy_all_tasks();
	m_tasks = {};
	m_instance.reset();
}

const char *kova_sha_step::get_name() const
{
	return step_name;
}

// Input is 1 to the device's max source size. Output runs from the algorithm's minimum digest
// buffer to that same maximum, narrowed to 32 bits. Either query failing prints the error and
// yields zero ranges.
io_buffer_ranges kova_sha_step::get_io_buffer_ranges() const
{
	const kova_devinfo *devinfo = kova_dev_as_devinfo(m_device);
	uint64_t max = 0;
	if (kova_error const err = m_api->kova_sha_cap_get_max_src_buf_size(devinfo, &max)) {
		std::cout << "[kova_sha_step::get_io_buffer_ranges] failed to query max buffer size: "
			  << kova_error_get_name(err) << '\n';
		return io_buffer_ranges{{0, 0}, {0, 0}};
	}
	uint32_t min = 0;
	if (kova_error const err = m_api->kova_sha_cap_get_min_dst_buf_size(devinfo, m_algorithm, &min)) {
		std::cout << "[kova_sha_step::get_io_buffer_ranges] failed to query min buffer size: "
			  << kova_error_get_name(err) << '\n';
		return io_buffer_ranges{{0, 0}, {0, 0}};
	}
	auto const max32 = static_cast<uint32_t>(max);
	return io_buffer_ranges{{1, max32}, {min, max32}};
}

// No companion worker is needed, so both setup and teardown return no sequence and the worker id
// is 0.
std::unique_ptr<utility::async::sequence> kova_sha_step::start_async_setup()
{
	return {};
}

std::unique_ptr<utility::async::sequence> kova_sha_step::start_async_teardown()
{
	return {};
}

uint32_t kova_sha_step::get_companion_worker_id() const
{
	return 0;
}

void kova_sha_step::set_mmaps(kova_mmap * /*input_mmap*/, kova_mmap * /*output_mmap*/) {}

task_set kova_sha_step::create_task_set(const kova_buf *input, kova_buf *output, kova_buf *spare,
					kova_data task_user_data)
{
	// A zero user data value is refused before any task is allocated.
	if (task_user_data.u64 == 0)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Invalid (empty) task user data");
	kova_sha_task_hash *hash = nullptr;
	if (kova_error const err =
		    m_api->kova_sha_task_hash_alloc_init(m_instance.get(), m_algorithm, input, output, task_user_data, &hash))
		KOVA_THROW(err, "Unable to create kova_sha_task_hash task");
	kova_task *task = m_api->kova_sha_task_hash_as_task(hash);
	// Recorded so that `destroy_all_tasks` and the destructor free it.
	m_tasks.push_back(task);
	return task_set{task, input, output, spare};
}

void kova_sha_step::destroy_all_tasks()
{
	free_tasks(m_tasks);
}

} // namespace kova::bench::step

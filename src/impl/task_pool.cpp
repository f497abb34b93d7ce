/*
 * Builds, for each job of a pipeline, the buffers and task wrappers that the steps run on. The
 * constructor sizes a buffer inventory from the gather and scatter splits. It then maps either the
 * exported remote memory or local memory: job inputs are copied in back to back, and the output
 * area is twice the jobs' total output size. It also reserves one wrapper per step per job.
 * create_tasks must come after construction: it walks the jobs in order, cuts each job's input
 * span and two equal output spans from the mapped regions, splits them into buffer chains, and
 * links one wrapper per step into a ring. Only head buffers are recorded; release_buffers drops
 * one reference from each.
 */
#include "impl/task_pool.hpp"

#include "impl/buffer_chain.hpp"

#include "kova_exception.hpp"

#include <kova/buf.h>
#include <kova/error.h>
#include <kova/mmap.h>

#include <cstring>
#include <utility>

namespace kova::bench::impl {
namespace {

// Access mask of every local map: local read-write, RDMA read and write, PCI read-write.
constexpr uint32_t local_map_permissions = 39;

[[noreturn]] void throw_invalid_split()
{
	KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Invalid scatter/gather split value for current job size");
}

// A count split of 1 is the whole buffer as one fragment, so callers skip the split arithmetic and
// count one buffer per job.
bool is_single_fragment(const utility::sg_configuration &config)
{
	return config.split == utility::sg_split_type::count && config.value == 1;
}

// Sizes of the fragments of one buffer, back to back from its start.
std::vector<uint64_t> fragment_sizes(uint64_t size, const utility::sg_configuration &config)
{
	if (is_single_fragment(config))
		return {size};
	// A zero value would divide by zero below, in either split type.
	if (config.value == 0)
		throw_invalid_split();
	uint64_t count = 0;
	uint64_t fragment = 0;
	// Count split: `value` fragments of size/value bytes each. For example, size 10 with value 3
	// gives 3, 3 and 4.
	if (config.split == utility::sg_split_type::count) {
		if (size < config.value)
			throw_invalid_split();
		count = config.value;
		fragment = size / config.value;
	} else {
		// Size split: fragments of `value` bytes, floor(size/value) of them, and at least one.
		// Size 10 with value 4 gives 4 and 6; size 3 with value 4 gives a single fragment of 3.
		count = size / config.value == 0 ? 1 : size / config.value;
		fragment = config.value;
	}
	std::vector<uint64_t> sizes(count, fragment);
	// The last fragment takes the remainder so the sizes add up to exactly `size`. For 10 bytes in
	// 3 parts, that is 10 - 2*3 = 4.
	sizes.back() = size - (count - 1) * fragment;
	return sizes;
}

// Per-job sizes in job order, fed to the buffer count of the gather split.
std::vector<uint64_t> input_sizes(const utility::pipeline_info &info)
{
	std::vector<uint64_t> sizes;
	sizes.reserve(info.jobs.size());
	for (auto const &job : info.jobs)
		sizes.push_back(job.size);
	return sizes;
}

std::vector<uint64_t> output_sizes(const utility::pipeline_info &info)
{
	std::vector<uint64_t> sizes;
	sizes.reserve(info.jobs.size());
	for (auto const &job : info.jobs)
		sizes.push_back(job.output_size);
	return sizes;
}

// Start and length of the map as the SDK reports them; a failing status is thrown as is.
task_pool::memory_region memory_region_of(const kova_mmap *mmap)
{
	void *start = nullptr;
	std::size_t length = 0;
	kova_error const status = kova_mmap_get_memrange(mmap, &start, &length);
	if (status != KOVA_SUCCESS)
		KOVA_THROW(status, "Unable to determine mmap mem range");
	return {static_cast<char *>(start), length};
}

// Tests offset + length <= region.length without forming the sum, which could wrap. With a region
// of 100, offset 90 and length 20: 20 <= 10 fails.
bool region_holds(const task_pool::memory_region &region, uint64_t offset, uint64_t length)
{
	return offset <= region.length && length <= region.length - offset;
}

} // namespace

// Totals the buffers over every listed size. A count split adds `value` per buffer and rejects any
// buffer smaller than it. A size split adds ceil(size/value), and at least 1. Sizes 10 and 3 with
// a size split of 4 give 3 + 1 = 4. An empty list returns 0 before `value` is checked.
uint64_t calculate_num_buffers_required_for_scatter_gather_list(const utility::sg_configuration &config,
								 const std::vector<uint64_t> &buffer_sizes)
{
	if (buffer_sizes.empty())
		return 0;
	if (config.value == 0)
		throw_invalid_split();
	uint64_t total = 0;
	for (uint64_t size : buffer_sizes) {
		if (config.split == utility::sg_split_type::count) {
			if (size < config.value)
				throw_invalid_split();
			total += config.value;
		} else {
			total += size > config.value ? (size + config.value - 1) / config.value : 1;
		}
	}
	return total;
}

task_pool::task_pool(const utility::pipeline_info &info, kova_dev *dev)
{
	auto const job_count = static_cast<uint64_t>(info.jobs.size());
	// With a single-fragment gather, each job's input is exactly one buffer.
	uint64_t const input_buffers =
		is_single_fragment(info.gather)
			? job_count
			: calculate_num_buffers_required_for_scatter_gather_list(info.gather, input_sizes(info));
	// Two output buffers per job, counted over the output sizes.
	uint64_t const output_buffers =
		2 * (is_single_fragment(info.scatter)
			     ? job_count
			     : calculate_num_buffers_required_for_scatter_gather_list(info.scatter, output_sizes(info)));
	// One inventory serves the input chains and both output chains of every job.
	m_inventory = utility::make_inventory(input_buffers + output_buffers);

	// make_mmap takes a list of devices; here it is just the one.
	utility::span<kova_dev *> const devices{&dev, 1};
	// An exported definition maps the remote memory directly; nothing is copied.
	if (info.input_remote_mmap_definition != nullptr) {
		m_input_mmap = utility::make_mmap_from_export(*info.input_remote_mmap_definition, dev);
	} else {
		// Jobs are copied back to back, so job i starts at the sum of the earlier sizes.
		// create_tasks walks the same offsets.
		uint64_t total = 0;
		for (auto const &job : info.jobs)
			total += job.size;
		m_input_memory.resize(total);
		std::byte *cursor = m_input_memory.data();
		for (auto const &job : info.jobs) {
			// memcpy is never handed an empty job's pointer.
			if (job.size != 0)
				std::memcpy(cursor, job.data, job.size);
			cursor += job.size;
		}
		m_input_mmap = utility::make_mmap(m_input_memory, devices, local_map_permissions);
	}

	if (info.output_remote_mmap_definition != nullptr) {
		m_output_mmap = utility::make_mmap_from_export(*info.output_remote_mmap_definition, dev);
	} else {
		uint64_t total = 0;
		for (auto const &job : info.jobs)
			total += job.output_size;
		// Each job gets two adjacent output spans of output_size, matching the 2 * output_size
		// step in create_tasks. The memory is only sized here, not filled.
		m_output_memory.resize(2 * total);
		m_output_mmap = utility::make_mmap(m_output_memory, devices, local_map_permissions);
	}

	m_buffers.reserve(info.jobs.size());
	// One wrapper per step per job. The count is kept in 32 bits, so a larger product is rejected
	// before allocating.
	uint64_t const wrappers = static_cast<uint64_t>(info.steps.size()) * job_count;
	if (wrappers > UINT32_MAX)
		KOVA_THROW(KOVA_ERROR_NO_MEMORY, "Task wrapper pool exhausted");
	m_wrappers = std::make_unique<task_wrapper[]>(wrappers);
	m_wrapper_count = static_cast<uint32_t>(wrappers);
}

// The exchanges leave the source with no recorded buffers and zero counters, so its destructor
// releases nothing a second time.
task_pool::task_pool(task_pool &&other) noexcept
	: m_input_memory{std::move(other.m_input_memory)},
	  m_output_memory{std::move(other.m_output_memory)},
	  m_input_mmap{std::move(other.m_input_mmap)},
	  m_output_mmap{std::move(other.m_output_mmap)},
	  m_inventory{std::move(other.m_inventory)},
	  m_buffers{std::exchange(other.m_buffers, {})},
	  m_wrappers{std::move(other.m_wrappers)},
	  m_wrapper_count{std::exchange(other.m_wrapper_count, 0)},
	  m_next_wrapper{std::exchange(other.m_next_wrapper, 0)}
{
}

task_pool &task_pool::operator=(task_pool &&other) noexcept
{
	if (this == &other)
		return *this;
	// Own buffers are released while the inventory and maps they came from still exist, before
	// those are replaced.
	release_buffers();
	m_wrappers = std::move(other.m_wrappers);
	m_buffers = std::exchange(other.m_buffers, {});
	m_inventory = std::move(other.m_inventory);
	m_output_mmap = std::move(other.m_output_mmap);
	m_input_mmap = std::move(other.m_input_mmap);
	m_output_memory = std::move(other.m_output_memory);
	m_input_memory = std::move(other.m_input_memory);
	m_wrapper_count = std::exchange(other.m_wrapper_count, 0);
	m_next_wrapper = std::exchange(other.m_next_wrapper, 0);
	return *this;
}

task_pool::~task_pool()
{
	release_buffers();
}

void task_pool::release_buffers() noexcept
{
	// Drops one reference per recorded buffer, then clears the list so a later call does nothing.
	for (kova_buf *buffer : m_buffers)
		kova_buf_dec_refcount(buffer, nullptr);
	m_buffers.clear();
}

task_pool::memory_region task_pool::get_input_memory_region() const
{
	return memory_region_of(m_input_mmap.get());
}

task_pool::memory_region task_pool::get_output_memory_region() const
{
	return memory_region_of(m_output_mmap.get());
}

// Takes one inventory buffer over [address, address + length). Input buffers start with the whole
// range counted as data (the job's bytes); output buffers start with no data.
kova_buf *task_pool::get_buffer(kova_mmap *mmap, char *address, uint64_t length, bool whole_range_is_data)
{
	kova_buf *buffer = nullptr;
	kova_error const status = kova_buf_inventory_buf_get_by_args(
		m_inventory.get(), mmap, address, length, address, whole_range_is_data ? length : 0, &buffer);
	if (status != KOVA_SUCCESS)
		KOVA_THROW(status, "Unable to allocate kova buffer");
	return buffer;
}

kova_buf *task_pool::chain(kova_buf *head, kova_buf *buffer)
{
	// If chaining fails, the new buffer is in no list and recorded nowhere, so it is released
	// before the throw.
	kova_error const status = kova_buf_chain_list(head, buffer);
	if (status != KOVA_SUCCESS) {
		kova_buf_dec_refcount(buffer, nullptr);
		KOVA_THROW(status, "Unable to chain kova buffer");
	}
	return buffer;
}

kova_buf *task_pool::record(kova_buf *buffer)
{
	// If push_back cannot grow the list, the buffer is released so it does not leak, and the error
	// is rethrown.
	try {
		m_buffers.push_back(buffer);
	} catch (...) {
		kova_buf_dec_refcount(buffer, nullptr);
		throw;
	}
	return buffer;
}

kova_buf *task_pool::allocate_input_buffer(char *address, uint64_t length)
{
	return record(get_buffer(m_input_mmap.get(), address, length, true));
}

kova_buf *task_pool::allocate_output_buffer(char *address, uint64_t length)
{
	return record(get_buffer(m_output_mmap.get(), address, length, false));
}

kova_buf *task_pool::allocate_chained_input_buffer(kova_buf *head, char *address, uint64_t length)
{
	// Chained buffers are not recorded; only heads go into m_buffers.
	return chain(head, get_buffer(m_input_mmap.get(), address, length, true));
}

kova_buf *task_pool::allocate_chained_output_buffer(kova_buf *head, char *address, uint64_t length)
{
	return chain(head, get_buffer(m_output_mmap.get(), address, length, false));
}

task_wrapper *task_pool::allocate_task_wrapper(const kova_buf *input, kova_buf *output, task_wrapper *previous)
{
	// The array is fixed at steps * jobs entries; asking for one more throws.
	if (m_next_wrapper == m_wrapper_count)
		KOVA_THROW(KOVA_ERROR_NO_MEMORY, "Task wrapper pool exhausted");
	task_wrapper *const wrapper = &m_wrappers[m_next_wrapper++];
	*wrapper = task_wrapper{nullptr, nullptr, input, output, 0, 0, 0, 0, previous == nullptr, true, false};
	// A new wrapper starts as last (and as first when it has no predecessor). Linking clears the
	// predecessor's is_last, so once a job's wrappers are built only its final wrapper keeps
	// is_last. The new wrapper's next stays null until create_tasks closes the ring.
	if (previous != nullptr) {
		previous->next = wrapper;
		previous->is_last = false;
	}
	return wrapper;
}

kova_buf *task_pool::allocate_chain(char *address, uint64_t length, const utility::sg_configuration &split,
				    bool input)
{
	// For example, 10 bytes with a count split of 3 gives a head of 3 bytes at address, then 3
	// bytes at +3 and 4 bytes at +6.
	std::vector<uint64_t> const sizes = fragment_sizes(length, split);
	kova_buf *const head =
		input ? allocate_input_buffer(address, sizes.front()) : allocate_output_buffer(address, sizes.front());
	char *cursor = address + sizes.front();
	for (std::size_t i = 1; i != sizes.size(); ++i) {
		if (input)
			allocate_chained_input_buffer(head, cursor, sizes[i]);
		else
			allocate_chained_output_buffer(head, cursor, sizes[i]);
		cursor += sizes[i];
	}
	return head;
}

step::task_set task_pool::create_step_task_set(const utility::pipeline_info &info, step::object &step,
					       const kova_buf *input, kova_buf *output, kova_buf *spare,
					       task_wrapper *wrapper)
{
	try {
		// The wrapper is the task's user data, which is how completions find it.
		return step.create_task_set(input, output, spare, kova_data{.ptr = wrapper});
	} catch (const kova::exception &e) {
		// A step runs out of tasks when its pool is smaller than the job count: say so.
		if (e.code() != KOVA_ERROR_NO_MEMORY || info.task_pool_size >= info.jobs.size())
			throw;
		// Same code and source location, with the pool size added to the message.
		throw kova::exception{e.code(),
				      std::string{e.what()} + " (task pool size " + std::to_string(info.task_pool_size) +
					      " is smaller than the job count " + std::to_string(info.jobs.size()) + ")",
				      e.file(), e.function(), e.line()};
	}
}

std::vector<task_wrapper *> task_pool::create_tasks(const utility::pipeline_info &info,
						     const std::vector<std::unique_ptr<step::object>> &steps)
{
	if (steps.empty())
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Pipeline has no steps");

	// Both regions are read once; each job's spans are checked against them before any buffer is
	// taken for that job.
	memory_region const input_region = get_input_memory_region();
	memory_region const output_region = get_output_memory_region();
	uint64_t input_offset = 0;
	uint64_t output_offset = 0;

	std::vector<task_wrapper *> first_wrappers;
	first_wrappers.reserve(info.jobs.size());
	for (auto const &job : info.jobs) {
		uint64_t const output_size = job.output_size;
		if (!region_holds(input_region, input_offset, job.size) ||
		    !region_holds(output_region, output_offset, 2 * output_size))
			KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Job buffers exceed the memory region of the input/output map");

		char *const input_start = input_region.start + input_offset;
		char *const output_start = output_region.start + output_offset;
		// With output_size 64 at offset 0, output_a covers [0, 64) and output_b covers [64, 128);
		// the next job starts at 128.
		kova_buf *const input = allocate_chain(input_start, job.size, info.gather, true);
		kova_buf *const output_a =
			allocate_chain(output_start, output_size, info.scatter, false);
		kova_buf *const output_b = allocate_chain(output_start + output_size, output_size,
							  info.scatter, false);
		input_offset += job.size;
		output_offset += 2 * output_size;

		task_wrapper *const first = allocate_task_wrapper(input, output_a, nullptr);
		// The first step reads the job input into output_a and gets output_b as its spare. The
		// returned set names what the next step works on.
		step::task_set set = create_step_task_set(info, *steps.front(), input, output_a, output_b, first);
		first->task = set.task;
		// A ring of one until later steps are added; each later wrapper points back to first,
		// while allocate_task_wrapper sets the previous wrapper's next.
		first->next = first;

		task_wrapper *previous = first;
		for (std::size_t k = 1; k != steps.size(); ++k) {
			task_wrapper *const wrapper = allocate_task_wrapper(set.next_input, set.next_output, previous);
			set = create_step_task_set(info, *steps[k], set.next_input, set.next_output, set.next_spare,
						   wrapper);
			wrapper->task = set.task;
			wrapper->next = first;
			previous = wrapper;
		}
		task_wrapper *wrapper = first;
		// Runs after every step has its task, visiting each wrapper of the ring once.
		do {
			wrapper->input_buffers = chain_buffer_count(wrapper->input);
			wrapper->output_buffers = chain_buffer_count(wrapper->output);
			wrapper = wrapper->next;
		} while (wrapper != first);
		// Only the first wrapper's input length is computed; that list never changes during a run.
		first->input_bytes = chain_data_length(first->input, first->input_buffers);
		// previous is the job's last wrapper.
		if (steps.back()->output_is_input_copy() && previous->input == first->input) {
			// When the last step copies its input and that input is the job's own list, its output
			// length equals the job's input length and need not be read later.
			previous->output_bytes = first->input_bytes;
			previous->output_bytes_known = true;
		}
		first_wrappers.push_back(first);
	}
	return first_wrappers;
}

} // namespace kova::bench::impl

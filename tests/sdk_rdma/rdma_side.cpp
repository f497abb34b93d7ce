/*
 * One end of an RDMA connection, set up in full by the constructor: it opens the first device,
 * maps one zeroed block of memory cut into equal buffers, and creates an RDMA context whose
 * receive and send tasks all report to on_done. Receive tasks for the first half of the buffers
 * are made at once. Send tasks need the connection that export_details returns, so they are made
 * there, and connect must follow export_details. on_done decodes each task's user data into a
 * completion record. Any set-up failure stops the constructor early, and the destructor releases
 * only what was made, in reverse order.
 */
#include "rdma_side.hpp"

#include <kova_internal/buf_data.hpp>

#include <poll.h>

#include <exception>
#include <thread>

namespace kova::rdma_test {

namespace {

// Bit 32 lies above any 32-bit buffer index, so one user-data word carries both facts: the send of
// buffer 3 carries 0x100000003, and on_done masks back to index 3.
constexpr uint64_t send_flag = 1ULL << 32;

} // namespace

// Every step either succeeds or records its error through fail and returns, leaving later handles
// null; with 4 buffers of 4096 bytes, m_memory is 16384 zero bytes.
rdma_side::rdma_side(uint32_t num_buffers, std::size_t buffer_size)
	: m_num_buffers{num_buffers}, m_buffer_size{buffer_size}, m_memory(num_buffers * buffer_size, 0)
{
	// Up to 1024 completions can be appended by on_done without the vector reallocating.
	completions.reserve(1024);
	uint32_t count = 0;
	kova_error err = kova_devinfo_create_list(&m_devinfos, &count);
	if (err != KOVA_SUCCESS || count == 0)
		{ fail("kova_devinfo_create_list", err); return; }
	if ((err = kova_dev_open(m_devinfos[0], &m_dev)) != KOVA_SUCCESS)
		{ fail("kova_dev_open", err); return; }
	if ((err = kova_pe_create(&m_pe)) != KOVA_SUCCESS)
		{ fail("kova_pe_create", err); return; }
	// The map covers the whole of m_memory, so every buffer address data(i) handed to the
	// inventory lies inside it.
	if ((err = kova_mmap_create(&m_mmap)) != KOVA_SUCCESS || (err = kova_mmap_add_dev(m_mmap, m_dev)) != 0 ||
	    (err = kova_mmap_set_memrange(m_mmap, m_memory.data(), m_memory.size())) != 0 ||
	    (err = kova_mmap_start(m_mmap)) != 0)
		{ fail("mmap", err); return; }
	if ((err = kova_buf_inventory_create(num_buffers, &m_inventory)) != 0 ||
	    (err = kova_buf_inventory_start(m_inventory)) != 0)
		{ fail("inventory", err); return; }
	// m_bufs[i] covers slice i of m_memory, so buffer indexes, slice indexes and task user-data
	// indexes all agree.
	for (uint32_t i = 0; i < num_buffers; ++i) {
		kova_buf *buf = nullptr;
		if ((err = kova_buf_inventory_buf_get_by_args(m_inventory, m_mmap, data(i), buffer_size, data(i), 0,
							      &buf)) != 0)
			{ fail("kova_buf_inventory_buf_get_by_args", err); return; }
		m_bufs.push_back(buf);
	}
	if ((err = kova_rdma_create(m_dev, &m_rdma)) != 0)
		{ fail("kova_rdma_create", err); return; }
	// With 4 buffers, buffers 0 and 1 receive and 2 and 3 send; with 5, the odd one goes to sends
	// (2 and 3).
	uint32_t const half = num_buffers / 2;
	// on_done serves as both callbacks of both task kinds, and the send queue is sized to the
	// number of send buffers.
	if ((err = kova_rdma_task_receive_set_conf(m_rdma, on_done, on_done, half)) != 0 ||
	    (err = kova_rdma_task_send_set_conf(m_rdma, on_done, on_done, num_buffers - half)) != 0 ||
	    (err = kova_rdma_set_send_queue_size(m_rdma, num_buffers - half)) != 0)
		{ fail("configuration", err); return; }
	// The object pointer travels as context user data so the static on_done can find it; it is set
	// before the context starts.
	if ((err = kova_ctx_set_user_data(ctx(), kova_data{.ptr = this})) != 0 ||
	    (err = kova_pe_connect_ctx(m_pe, ctx())) != 0 || (err = kova_ctx_start(ctx())) != 0)
		{ fail("start", err); return; }
	for (uint32_t i = 0; i < half; ++i) {
		kova_rdma_task_receive *task = nullptr;
		// Receive user data is the bare index with bit 32 clear, which is also the receive task's
		// position in m_receives.
		if ((err = kova_rdma_task_receive_allocate_init(m_rdma, m_bufs[i], kova_data{.u64 = i}, &task)) != 0)
			{ fail("kova_rdma_task_receive_allocate_init", err); return; }
		m_receives.push_back(task);
	}
}

// The context is stopped first, driving the engine while stop reports in progress (at most 100000
// turns), and only then are the tasks freed and the RDMA instance destroyed.
rdma_side::~rdma_side()
{
	if (m_rdma != nullptr) {
		kova_error err = kova_ctx_stop(ctx());
		for (int i = 0; err == KOVA_ERROR_IN_PROGRESS && i < 100000; ++i) {
			kova_pe_progress(m_pe);
			err = kova_ctx_stop(ctx());
		}
		for (auto *task : m_receives)
			kova_task_free(kova_rdma_task_receive_as_task(task));
		for (auto *task : m_sends)
			kova_task_free(kova_rdma_task_send_as_task(task));
		kova_rdma_destroy(m_rdma);
	}
	for (kova_buf *buf : m_bufs)
		kova_buf_dec_refcount(buf, nullptr);
	if (m_inventory != nullptr)
		kova_buf_inventory_destroy(m_inventory);
	if (m_mmap != nullptr)
		kova_mmap_destroy(m_mmap);
	if (m_pe != nullptr)
		kova_pe_destroy(m_pe);
	if (m_dev != nullptr)
		kova_dev_close(m_dev);
	if (m_devinfos != nullptr)
		kova_devinfo_destroy_list(m_devinfos);
}

// Only the first failure is kept, so error() names the step that broke set-up rather than a later
// consequence.
void rdma_side::fail(const std::string &what, kova_error err)
{
	if (m_error.empty())
		m_error = what + ": " + kova_error_get_name(err);
}

// Exporting also fills m_connection, which send tasks need, so they are allocated here. The
// exported bytes are copied into the returned vector.
std::vector<uint8_t> rdma_side::export_details()
{
	const void *details = nullptr;
	std::size_t size = 0;
	kova_error err = kova_rdma_export(m_rdma, &details, &size, &m_connection);
	if (err != KOVA_SUCCESS) {
		fail("kova_rdma_export", err);
		return {};
	}
	auto const *bytes = static_cast<const uint8_t *>(details);
	std::vector<uint8_t> copy(bytes, bytes + size);
	// The size check keeps a second call from allocating again; with 4 buffers, m_sends[0] and [1]
	// get buffers 2 and 3.
	for (uint32_t i = num_receive_buffers(); i < m_num_buffers && m_sends.size() < m_num_buffers - num_receive_buffers();
	     ++i) {
		kova_rdma_task_send *task = nullptr;
		if ((err = kova_rdma_task_send_allocate_init(m_rdma, m_connection, m_bufs[i],
							     kova_data{.u64 = send_flag | i}, &task)) != 0) {
			fail("kova_rdma_task_send_allocate_init", err);
			break;
		}
		m_sends.push_back(task);
	}
	return copy;
}

// Uses m_connection from export_details, so it must be called after it.
kova_error rdma_side::connect(const std::vector<uint8_t> &details)
{
	return kova_rdma_connect(m_rdma, details.data(), details.size(), m_connection);
}

// Stays at idle when the state query fails.
kova_ctx_states rdma_side::state()
{
	kova_ctx_states value = KOVA_CTX_STATE_IDLE;
	kova_ctx_get_state(ctx(), &value);
	return value;
}

bool rdma_side::wait_running(std::chrono::milliseconds limit)
{
	return progress_until([this] { return state() == KOVA_CTX_STATE_RUNNING; }, limit);
}

// index must name a receive buffer (below num_receive_buffers); the data length is reset before
// the task is resubmitted.
kova_error rdma_side::post_receive(uint32_t index)
{
	kova_buf_reset_data_len(m_bufs[index]);
	return kova_task_submit(receive_task(index));
}

// index is a buffer index: with 4 buffers, send(2, 6) sets six bytes on buffer 2 and submits
// m_sends[0].
kova_error rdma_side::send(uint32_t index, std::size_t len)
{
	// The message is the buffer's first len bytes as they stand.
	m_bufs[index]->data_len = len;
	return kova_task_submit(send_task(index - num_receive_buffers()));
}

// The clock is read only every 64th turn. At the deadline the condition is checked once more, so
// one met on the last turn still counts; even a zero limit runs up to 64 turns.
bool rdma_side::progress_until(const std::function<bool()> &until, std::chrono::milliseconds limit)
{
	auto const deadline = std::chrono::steady_clock::now() + limit;
	for (uint32_t turn = 1; !until(); ++turn) {
		kova_pe_progress(m_pe);
		if (turn % 64 == 0 && std::chrono::steady_clock::now() > deadline)
			return until();
	}
	return true;
}

// Only receives have a result length; a send completion records 0. The index from the low 32 bits
// picks m_receives directly, because receive user data equals the receive-task index.
void rdma_side::on_done(kova_task *task, kova_data user_data, kova_data ctx_user_data)
{
	auto *side = static_cast<rdma_side *>(ctx_user_data.ptr);
	bool const is_send = (user_data.u64 & send_flag) != 0;
	auto const index = static_cast<uint32_t>(user_data.u64 & 0xffffffffU);
	uint32_t len = 0;
	if (!is_send)
		len = kova_rdma_task_receive_get_result_len(side->m_receives[index]);
	side->completions.push_back({is_send, index, kova_task_get_status(task), len});
}

} // namespace kova::rdma_test

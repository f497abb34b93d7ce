// Send queues: a TPACKET_V2 transmit ring on the device's interface that bypasses the queueing
// discipline. Execution copies the frame into a free slot (checksums filled when offloaded); the
// queue's poll kicks the kernel once and completes the slots the kernel has released, in order.
#include "eth_internal.hpp"

#include <kova_internal/buf_data.hpp>
#include <kova_internal/capability.hpp>
#include <kova_internal/sdk_log.hpp>

#include <kova/ctx.h>
#include <kova/error.h>

#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

using kova::sdk::control_call;
namespace eth = kova::sdk::eth;

// txq_of turns a context pointer straight into its queue, which the language allows only for a
// standard-layout type whose first member is that context.
static_assert(std::is_standard_layout_v<kova_eth_txq> && std::is_standard_layout_v<kova_eth_rxq>,
	      "a queue is reached from its context");

namespace {

// Frame data starts after the TPACKET_V2 header rounded up to TPACKET_ALIGNMENT: 32 bytes on
// Linux, where the kernel reads a V2 transmit frame's data.
constexpr uint32_t tx_data_offset = TPACKET_ALIGN(sizeof(tpacket2_hdr));
// Both bounds are powers of two, so clamping a rounded count keeps frame_count a power of two, as
// the `& (frame_count - 1)` wrap of fill and reap requires.
constexpr uint32_t tx_min_frames = 64;
constexpr uint32_t tx_max_frames = 4096;

kova_eth_txq *txq_of(kova_ctx *ctx) noexcept
{
	return reinterpret_cast<kova_eth_txq *>(ctx);
}

tpacket2_hdr *slot_header(kova_eth_txq *txq, uint32_t slot) noexcept
{
	// Slot n starts at n * frame_size; for example slot 3 with 2048-byte frames is at 6144. Frames
	// pack the blocks without gaps because block_size is a whole multiple of frame_size.
	return reinterpret_cast<tpacket2_hdr *>(txq->ring.memory + std::size_t{slot} * txq->frame_size);
}

uint32_t slot_status(const tpacket2_hdr *header) noexcept
{
	// The acquire load orders the later reads of tp_len after the status the kernel wrote.
	return __atomic_load_n(&header->tp_status, __ATOMIC_ACQUIRE);
}

// Fills the checksums of the frame copied into the slot when they are offloaded, hands the slot to
// the interface and records its owner.
void publish_slot(kova_eth_txq *txq, uint32_t slot, tpacket2_hdr *header, uint32_t len, kova_task *owner) noexcept
{
	uint8_t *data = reinterpret_cast<uint8_t *>(header) + tx_data_offset;
	// The frame is published whether or not fill_checksums succeeds; its result only picks the
	// counter.
	if (txq->l3_chksum_offload != 0 || txq->l4_chksum_offload != 0) {
		if (eth::fill_checksums(data, len, txq->l3_chksum_offload != 0, txq->l4_chksum_offload != 0))
			txq->counters.chksum_computed.add();
		else
			txq->counters.chksum_skipped.add();
	}
	header->tp_len = len;
	header->tp_snaplen = len;
	// The release store comes after the data and both lengths, so a slot marked SEND_REQUEST
	// always holds a complete frame.
	__atomic_store_n(&header->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
	txq->slots[slot] = owner;
	// fill wraps modulo the power-of-two count: with 64 frames, slot 63 is followed by 0.
	txq->fill = (slot + 1) & (txq->frame_count - 1);
	++txq->unsent;
}

// Copies the task's frame into the next slot; false when no slot is free.
bool fill_slot(kova_eth_txq *txq, kova_task *task) noexcept
{
	uint32_t const slot = txq->fill;
	tpacket2_hdr *header = slot_header(txq, slot);
	// A slot that the kernel has released but poll_txq has not reaped still has an owner. The
	// owner test keeps the slot from being reused before its task is completed.
	if (txq->slots[slot] != nullptr || slot_status(header) != TP_STATUS_AVAILABLE)
		return false;
	uint8_t *data = reinterpret_cast<uint8_t *>(header) + tx_data_offset;
	uint32_t len = 0;
	// The elements are copied back to back with no bound check here. execute_send has already
	// limited the total to max_frame_len, and frame_size is at least tx_data_offset +
	// max_frame_len.
	for (const kova_buf *element = task->src; element != nullptr; element = element->next) {
		std::memcpy(data + len, element->data, element->data_len);
		len += static_cast<uint32_t>(element->data_len);
	}
	publish_slot(txq, slot, header, len, task);
	return true;
}

kova_error execute_send(kova_task *task) noexcept
{
	kova_eth_txq *txq = txq_of(task->kind->ctx);
	uint64_t const len = kova::sdk::list_data_len(task->src);
	// A frame shorter than an Ethernet header (14 bytes) or longer than MTU + 14 is failed at
	// once.
	if (len < 14 || len > txq->max_frame_len) [[unlikely]] {
		txq->counters.tx_failed.add();
		return KOVA_ERROR_INVALID_VALUE;
	}
	// Once tasks are waiting, a new task queues behind them even if a slot is free, so frames go
	// out in submission order.
	if (txq->waiting_head != nullptr || !fill_slot(txq, task))
		eth::fifo_push(txq->waiting_head, txq->waiting_tail, task);
	// The task is not completed here; poll_txq completes it when its slot is reaped.
	return kova::sdk::task_kept;
}

// Sends every requested slot. "Would block" (or a stopped device queue) leaves the rest requested,
// so they stay counted as unsent and the next poll kicks again, also when no new frame comes. False
// when the kernel refused them (the interface is down or gone): they will not be sent.
bool kick(kova_eth_txq *txq) noexcept
{
	// No slot was published since the last accepted send, so no system call is made.
	if (txq->unsent == 0)
		return true;
	// A zero-length send on a socket with a PACKET_TX_RING asks the kernel to transmit every
	// SEND_REQUEST slot. MSG_DONTWAIT keeps it from waiting for them.
	if (::send(txq->ring.fd, nullptr, 0, MSG_DONTWAIT) >= 0) {
		txq->unsent = 0;
		return true;
	}
	// errno stays set for the caller, which reads it immediately after this returns.
	return errno == EAGAIN || errno == ENOBUFS || errno == EINTR;
}

uint32_t poll_txq(kova_ctx *ctx)
{
	kova_eth_txq *txq = txq_of(ctx);
	// The ring is not mapped, so there is nothing to reap.
	if (txq->ring.memory == nullptr) [[unlikely]]
		return 0;
	// The kernel owns the ring of a GPU data path; the CPU only reports its failed sends.
	if (ctx->gpu_datapath != nullptr) {
		eth::gpu_txq_report(txq);
		return 0;
	}
	bool const refused = !kick(txq);
	// errno is captured before the reap loop, because task_complete and log may change it.
	int const refusal = errno;
	uint32_t completed = 0;
	uint32_t not_taken = 0;
	// Slots are reaped from the oldest, in fill order. The loop stops at the first slot without an
	// owner or one the kernel still holds, so tasks complete in submission order.
	for (;;) {
		uint32_t const slot = txq->reap;
		kova_task *task = txq->slots[slot];
		if (task == nullptr)
			break;
		tpacket2_hdr *header = slot_header(txq, slot);
		uint32_t const status = slot_status(header);
		kova_error result = KOVA_SUCCESS;
		// AVAILABLE on an owned slot means the kernel transmitted the frame and gave the slot
		// back.
		if (status == TP_STATUS_AVAILABLE) {
			txq->counters.tx_frames.add();
			txq->counters.tx_bytes.add(header->tp_len);
		} else if ((status & TP_STATUS_WRONG_FORMAT) != 0 || (refused && status == TP_STATUS_SEND_REQUEST)) {
			// A malformed frame, or one still requested after a refusal, will not be sent.
			// Resetting it to AVAILABLE lets fill_slot reuse the slot.
			__atomic_store_n(&header->tp_status, TP_STATUS_AVAILABLE, __ATOMIC_RELEASE);
			txq->counters.tx_failed.add();
			not_taken += refused ? 1 : 0;
			result = KOVA_ERROR_IO_FAILED;
		} else {
			// The slot is still requested after a transient failure, or is being sent, so later
			// slots wait as well.
			break;
		}
		txq->slots[slot] = nullptr;
		// For example, with 64 frames, reap at 10, slots 10 to 12 available and slot 13 still
		// sending, three tasks complete and reap becomes 13.
		txq->reap = (slot + 1) & (txq->frame_count - 1);
		kova::sdk::task_complete(task, result);
		++completed;
	}
	// A refusal produces one log line per poll rather than one per frame.
	if (not_taken != 0) [[unlikely]]
		kova::sdk::log(KOVA_LOG_LEVEL_ERROR, "kova_eth: \"%s\" refused %u frames: %s", txq->iface_name, not_taken,
			       std::strerror(refusal));
	// Waiting tasks move into the slots just freed, oldest first, and stop at the first that finds
	// no slot.
	while (txq->waiting_head != nullptr && fill_slot(txq, txq->waiting_head))
		eth::fifo_pop(txq->waiting_head, txq->waiting_tail);
	// This kick sends the frames just placed. A refusal here surfaces at the next poll's first
	// kick.
	kick(txq);
	return completed;
}

uint32_t round_up_pow2(uint32_t value) noexcept
{
	// Returns the smallest power of two not below value. Both 0 and 1 give 1, and 1546 gives 2048.
	uint32_t result = 1;
	while (result < value)
		result <<= 1;
	return result;
}

kova_error open_tx_ring(kova_eth_txq *txq)
{
	uint32_t const index = eth::iface_index(txq->iface_name);
	// An index of 0 is taken to mean that no such interface exists.
	if (index == 0) {
		kova::sdk::log(KOVA_LOG_LEVEL_ERROR, "kova_eth: network interface \"%s\" does not exist", txq->iface_name);
		return KOVA_ERROR_NOT_FOUND;
	}
	uint32_t const mtu = eth::iface_mtu(txq->iface_name);
	// An MTU of 0 falls back to 1500, and 14 bytes are added for the Ethernet header: MTU 1500
	// gives 1514.
	txq->max_frame_len = (mtu != 0 ? mtu : 1500) + 14;
	// For example 32 + 1514 = 1546 rounds to 2048, and 32 + 9014 rounds to 16384. The 2048 floor
	// applies to smaller MTUs.
	txq->frame_size = round_up_pow2(tx_data_offset + txq->max_frame_len);
	if (txq->frame_size < 2048)
		txq->frame_size = 2048;
	uint32_t const wanted =
		round_up_pow2(txq->ctx.gpu_datapath != nullptr ? txq->max_burst_size : txq->send.num_tasks);
	txq->frame_count = wanted < tx_min_frames ? tx_min_frames : wanted > tx_max_frames ? tx_max_frames : wanted;
	// A page size of 4096 is assumed when sysconf fails.
	uint32_t const page = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096);
	// A block holds at least one page and at least one frame.
	uint32_t const block_size = txq->frame_size > page ? txq->frame_size : page;

	// Protocol 0 means the socket receives no frames.
	int const fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		kova::sdk::log(KOVA_LOG_LEVEL_ERROR, "kova_eth: cannot open a packet socket: %s", std::strerror(errno));
		// Opening a packet socket needs CAP_NET_RAW, so EPERM is reported as not permitted.
		return errno == EPERM ? KOVA_ERROR_NOT_PERMITTED : KOVA_ERROR_OPERATING_SYSTEM;
	}
	txq->ring.fd = fd;
	int version = TPACKET_V2;
	int one = 1;
	tpacket_req request{};
	request.tp_block_size = block_size;
	request.tp_frame_size = txq->frame_size;
	request.tp_frame_nr = txq->frame_count;
	// The kernel requires frame_nr to equal block_nr times frames per block. For example 4096 /
	// 2048 = 2 frames per block, so 64 frames need 32 blocks.
	request.tp_block_nr = txq->frame_count / (block_size / txq->frame_size);
	// PACKET_VERSION must be set before PACKET_TX_RING creates the ring. Bypassing the qdisc hands
	// frames straight to the driver.
	if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
	    ::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one)) != 0 ||
	    ::setsockopt(fd, SOL_PACKET, PACKET_TX_RING, &request, sizeof(request)) != 0) {
		kova::sdk::log(KOVA_LOG_LEVEL_ERROR, "kova_eth: cannot set up the send ring: %s", std::strerror(errno));
		eth::ring_close(txq->ring);
		return KOVA_ERROR_OPERATING_SYSTEM;
	}
	// This equals block_size * tp_block_nr, the size the kernel allocated.
	std::size_t const length = std::size_t{txq->frame_size} * txq->frame_count;
	void *memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (memory == MAP_FAILED) {
		kova::sdk::log(KOVA_LOG_LEVEL_ERROR, "kova_eth: cannot map the send ring: %s", std::strerror(errno));
		eth::ring_close(txq->ring);
		return KOVA_ERROR_NO_MEMORY;
	}
	txq->ring.memory = static_cast<uint8_t *>(memory);
	txq->ring.length = length;
	sockaddr_ll address{};
	address.sll_family = AF_PACKET;
	address.sll_protocol = 0; // sends only
	address.sll_ifindex = static_cast<int>(index);
	if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
		kova::sdk::log(KOVA_LOG_LEVEL_ERROR, "kova_eth: cannot bind to \"%s\": %s", txq->iface_name,
			       std::strerror(errno));
		eth::ring_close(txq->ring);
		return KOVA_ERROR_OPERATING_SYSTEM;
	}
	return KOVA_SUCCESS;
}

kova_error start_txq(kova_ctx *ctx)
{
	kova_eth_txq *txq = txq_of(ctx);
	if (kova_error const err = open_tx_ring(txq))
		return err;
	// The slot array is zero-initialised: a null owner marks a free slot.
	txq->slots = new (std::nothrow) kova_task *[txq->frame_count]{};
	if (ctx->gpu_datapath != nullptr)
		txq->gpu_tags = new (std::nothrow) uint32_t[txq->frame_count]{};
	// On failure the allocations and the ring are undone, leaving the queue as it was before
	// start.
	if (txq->slots == nullptr || (ctx->gpu_datapath != nullptr && txq->gpu_tags == nullptr)) {
		delete[] txq->slots;
		txq->slots = nullptr;
		eth::ring_close(txq->ring);
		return KOVA_ERROR_NO_MEMORY;
	}
	// The ring indices and refusal state restart at zero on every start, since stop does not reset
	// them.
	txq->gpu_refusal = 0;
	txq->gpu_refusal_logged = false;
	txq->fill = 0;
	txq->reap = 0;
	txq->unsent = 0;
	eth::iface_attach_counters(txq->port, &txq->counters);
	if (ctx->gpu_datapath != nullptr)
		eth::gpu_txq_bind(txq);
	return KOVA_SUCCESS;
}

void stop_txq(kova_ctx *ctx)
{
	kova_eth_txq *txq = txq_of(ctx);
	// GPU frames still in the ring are accounted and their failures reported while the slot array
	// still exists.
	if (ctx->gpu_datapath != nullptr && txq->ring.memory != nullptr) {
		eth::gpu_txq_retire(txq);
		eth::gpu_txq_report(txq);
	}
	// A non-null slot array means start succeeded, so the counters were attached.
	if (txq->slots != nullptr) {
		eth::iface_detach_counters(txq->port, &txq->counters);
		delete[] txq->slots;
		txq->slots = nullptr;
	}
	delete[] txq->gpu_tags;
	txq->gpu_tags = nullptr;
	txq->waiting_head = nullptr;
	txq->waiting_tail = nullptr;
	eth::ring_close(txq->ring);
}

constexpr kova::sdk::ctx_ops txq_ops{"kova_eth_txq", start_txq, stop_txq, poll_txq};

// Marks a slot that holds a frame of the GPU data path (no task owns it).
kova_task *const gpu_frame = reinterpret_cast<kova_task *>(alignof(kova_task));

kova_eth_txq *gpu_queue(kova_gpu_eth_txq *handle) noexcept
{
	return static_cast<kova_eth_txq *>(handle->queue);
}

// Returns the slot to a free status and counts the failure. The release increment pairs with the
// acquire load in gpu_txq_report.
void gpu_fail_frame(kova_eth_txq *txq, tpacket2_hdr *header) noexcept
{
	__atomic_store_n(&header->tp_status, TP_STATUS_AVAILABLE, __ATOMIC_RELEASE);
	txq->counters.tx_failed.add();
	txq->gpu_failures.fetch_add(1, std::memory_order_release);
}

// Hands the ring's frames to the interface; when it refuses them (down or gone) they will not be
// sent, and the next reap fails them. The first refusal of a run is logged.
void gpu_kick(kova_eth_txq *txq) noexcept
{
	if (kick(txq))
		return;
	int const refusal = errno;
	// EIO stands in when errno is 0, so a non-zero gpu_refusal always marks a refusal.
	txq->gpu_refusal = refusal != 0 ? refusal : EIO;
	// Clearing unsent stops the refused frames from being kicked again; gpu_reap fails them.
	txq->unsent = 0;
	// gpu_refusal_logged is reset only by start_txq, so a refusal is logged once per start.
	if (!txq->gpu_refusal_logged) {
		txq->gpu_refusal_logged = true;
		kova::sdk::log(KOVA_LOG_LEVEL_ERROR, "kova_eth: \"%s\" refused frames: %s", txq->iface_name,
			       std::strerror(txq->gpu_refusal));
	}
}

// The frames of the ring, from the oldest: 0 when its slot is free.
uint32_t gpu_in_flight(const kova_eth_txq *txq) noexcept
{
	// fill equals reap both when the ring is empty and when it is full. The owner of the reap slot
	// tells the two apart.
	if (txq->slots[txq->reap] == nullptr)
		return 0;
	// With 64 frames, reap 60 and fill 2: (2 - 60 - 1) & 63 = 5, plus 1 gives 6 frames (slots 60
	// to 63, 0 and 1). A full ring gives 63 + 1 = 64.
	return ((txq->fill - txq->reap - 1) & (txq->frame_count - 1)) + 1;
}

int gpu_send(kova_gpu_eth_txq *handle, const void *frame, uint32_t len, uint32_t tag) noexcept
{
	kova_eth_txq *txq = gpu_queue(handle);
	// Invalid lengths count as GPU failures, so gpu_txq_report passes them to the error callback.
	if (len < 14 || len > txq->max_frame_len) [[unlikely]] {
		txq->counters.tx_failed.add();
		txq->gpu_failures.fetch_add(1, std::memory_order_release);
		return KOVA_ERROR_INVALID_VALUE;
	}
	uint32_t const slot = txq->fill;
	// The ring is full. Kicking lets the kernel drain it, and KOVA_ERROR_AGAIN tells the caller to
	// reap and retry.
	if (txq->slots[slot] != nullptr) {
		gpu_kick(txq);
		return KOVA_ERROR_AGAIN;
	}
	tpacket2_hdr *header = slot_header(txq, slot);
	uint8_t *data = reinterpret_cast<uint8_t *>(header) + tx_data_offset;
	std::memcpy(data, frame, len);
	// The tag is kept per slot and returned by gpu_reap once the frame has been sent.
	txq->gpu_tags[slot] = tag;
	publish_slot(txq, slot, header, len, gpu_frame);
	// The interface is kicked once per burst, or when the ring is full.
	if (txq->unsent >= (txq->max_burst_size != 0 ? txq->max_burst_size : 1))
		gpu_kick(txq);
	return KOVA_SUCCESS;
}

void gpu_flush(kova_gpu_eth_txq *handle) noexcept
{
	gpu_kick(gpu_queue(handle));
}

uint32_t gpu_reap(kova_gpu_eth_txq *handle, void (*taken)(void *context, uint32_t tag, uint32_t len),
		  void *context) noexcept
{
	kova_eth_txq *txq = gpu_queue(handle);
	// Only slots marked as GPU frames are reaped, oldest first.
	while (txq->slots[txq->reap] == gpu_frame) {
		uint32_t const slot = txq->reap;
		tpacket2_hdr *header = slot_header(txq, slot);
		uint32_t const status = slot_status(header);
		if (status == TP_STATUS_AVAILABLE) {
			txq->counters.tx_frames.add();
			txq->counters.tx_bytes.add(header->tp_len);
			// taken receives each sent frame's tag and length, in the order the frames were
			// queued.
			taken(context, txq->gpu_tags[slot], header->tp_len);
		} else if ((status & TP_STATUS_WRONG_FORMAT) != 0 ||
			   (txq->gpu_refusal != 0 && status == TP_STATUS_SEND_REQUEST)) {
			gpu_fail_frame(txq, header);
		} else {
			break;
		}
		txq->slots[slot] = nullptr;
		txq->reap = (slot + 1) & (txq->frame_count - 1);
	}
	// Once the ring is empty the refusal is cleared, so later frames are kicked and judged anew.
	// The result is the count still in flight.
	uint32_t const left = gpu_in_flight(txq);
	if (left == 0)
		txq->gpu_refusal = 0;
	return left;
}

} // namespace

namespace kova::sdk::eth {

void gpu_txq_bind(kova_eth_txq *txq) noexcept
{
	// The handle points back at its queue, which gpu_queue recovers.
	txq->gpu.queue = txq;
	txq->gpu.send = gpu_send;
	txq->gpu.flush = gpu_flush;
	txq->gpu.reap = gpu_reap;
}

void gpu_txq_retire(kova_eth_txq *txq) noexcept
{
	// What the kernel left in the ring: taken frames count as sent, malformed ones as failed.
	kick(txq);
	// Every slot is scanned rather than walked from reap. Frames still requested or sending after
	// the kick are counted neither as sent nor as failed, but their slots are cleared too.
	for (uint32_t slot = 0; slot < txq->frame_count; ++slot) {
		if (txq->slots[slot] != gpu_frame)
			continue;
		tpacket2_hdr *header = slot_header(txq, slot);
		uint32_t const status = slot_status(header);
		if (status == TP_STATUS_AVAILABLE) {
			txq->counters.tx_frames.add();
			txq->counters.tx_bytes.add(header->tp_len);
		} else if ((status & TP_STATUS_WRONG_FORMAT) != 0) {
			gpu_fail_frame(txq, header);
		}
		txq->slots[slot] = nullptr;
	}
}

uint32_t gpu_txq_report(kova_eth_txq *txq) noexcept
{
	uint64_t const failures = txq->gpu_failures.load(std::memory_order_acquire);
	uint32_t reported = 0;
	// One callback is made for each failure since the last report. The reported count catches up
	// even without a callback.
	while (txq->gpu_failures_reported < failures) {
		++txq->gpu_failures_reported;
		++reported;
		if (txq->gpu_error_cb != nullptr) {
			kova_eth_txq_gpu_event_error_send_packet event{txq};
			txq->gpu_error_cb(&event, txq->gpu_error_user_data);
		}
	}
	return reported;
}

} // namespace kova::sdk::eth

KOVA_EXPORT kova_error kova_eth_txq_create(kova_dev *dev, uint32_t max_burst_size, kova_eth_txq **txq)
{
	if (dev == nullptr || txq == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	// A non-success from control_call is returned unchanged, before any queue is made.
	if (kova_error const forced = control_call("kova_eth_txq_create"))
		return forced;
	kova_eth_txq *created = nullptr;
	if (kova_error const err = eth::new_queue(dev, &txq_ops, created))
		return err;
	// Sends are bound to this queue's context and run through execute_send.
	kova::sdk::task_kind_init<kova_eth_txq_task_send>(&created->send, &created->ctx, "send", execute_send, 0);
	// max_burst_size sizes the GPU ring at start and sets the kick threshold in gpu_send.
	created->max_burst_size = max_burst_size;
	created->type = KOVA_ETH_TXQ_TYPE_REGULAR;
	*txq = created;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_eth_txq_destroy(kova_eth_txq *txq)
{
	return eth::destroy_queue(txq, "kova_eth_txq_destroy");
}

KOVA_EXPORT kova_ctx *kova_eth_txq_as_kova_ctx(kova_eth_txq *txq)
{
	return txq == nullptr ? nullptr : &txq->ctx;
}

KOVA_EXPORT kova_error kova_eth_txq_set_max_burst_size(kova_eth_txq *txq, uint32_t max_burst_size)
{
	return eth::set_while_idle(txq, &kova_eth_txq::max_burst_size, max_burst_size);
}

KOVA_EXPORT kova_error kova_eth_txq_set_type(kova_eth_txq *txq, uint32_t type)
{
	if (txq == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_eth_txq_set_type", true, type))
		return forced;
	// The state is checked before the value, so a busy queue answers KOVA_ERROR_BAD_STATE for any
	// type.
	if (txq->ctx.state != KOVA_CTX_STATE_IDLE)
		return KOVA_ERROR_BAD_STATE;
	if (type != KOVA_ETH_TXQ_TYPE_REGULAR)
		return KOVA_ERROR_INVALID_VALUE;
	txq->type = type;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_eth_txq_set_l3_chksum_offload(kova_eth_txq *txq, uint8_t enable)
{
	if (kova_error const forced = control_call("kova_eth_txq_set_l3_chksum_offload", true, enable))
		return forced;
	// Any non-zero value is stored as 1.
	return eth::set_while_idle(txq, &kova_eth_txq::l3_chksum_offload, enable != 0 ? 1 : 0);
}

KOVA_EXPORT kova_error kova_eth_txq_set_l4_chksum_offload(kova_eth_txq *txq, uint8_t enable)
{
	if (kova_error const forced = control_call("kova_eth_txq_set_l4_chksum_offload", true, enable))
		return forced;
	return eth::set_while_idle(txq, &kova_eth_txq::l4_chksum_offload, enable != 0 ? 1 : 0);
}

KOVA_EXPORT kova_error kova_eth_txq_task_send_set_conf(kova_eth_txq *txq, kova_task_completion_cb_t success_cb,
						       kova_task_completion_cb_t error_cb, uint32_t num_tasks)
{
	if (txq == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_eth_txq_task_send_set_conf", true, num_tasks))
		return forced;
	// The ring of a queue without a GPU data path is sized at start from send.num_tasks.
	return kova::sdk::task_kind_configure(&txq->send, success_cb, error_cb, num_tasks);
}

KOVA_EXPORT kova_error kova_eth_txq_task_send_allocate_init(kova_eth_txq *txq, const kova_buf *pkt,
							    kova_data user_data, kova_eth_txq_task_send **task)
{
	if (txq == nullptr || pkt == nullptr || task == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	kova_task *taken = nullptr;
	// pkt becomes the task's source list. Its length is checked only when the task is executed.
	if (kova_error const err = kova::sdk::task_alloc(&txq->send, user_data, pkt, nullptr, &taken))
		return err;
	*task = kova::sdk::task_cast<kova_eth_txq_task_send>(taken);
	return KOVA_SUCCESS;
}

KOVA_EXPORT void kova_eth_txq_task_send_set_pkt(kova_eth_txq_task_send *task, const kova_buf *pkt)
{
	// A replaced packet is copied, and its length checked, only when the task is executed.
	if (task != nullptr)
		task->task.src = pkt;
}

KOVA_EXPORT const kova_buf *kova_eth_txq_task_send_get_pkt(const kova_eth_txq_task_send *task)
{
	return task == nullptr ? nullptr : task->task.src;
}

KOVA_EXPORT kova_task *kova_eth_txq_task_send_as_kova_task(kova_eth_txq_task_send *task)
{
	return task == nullptr ? nullptr : &task->task;
}

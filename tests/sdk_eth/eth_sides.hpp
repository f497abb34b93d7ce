// The two ends of a test over the veth pair: a sender that sends frames through a send queue until
// a number of them completed, and a receiver whose receive queue is steered by a root pipe and keeps
// every posted task busy until told to stop.
#pragma once

#include "sdk_eth/eth_fixture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace kova::sdk_eth_test {

using frame_bytes = std::vector<uint8_t>;

// A frame of `size` bytes: the header "FFFFFF" "012233" 08 00, then the byte `fill`.
inline frame_bytes test_frame(std::size_t size, uint8_t fill = 0x11)
{
	frame_bytes frame(size, fill);
	// Copies at most 14 header bytes, so a frame shorter than the header is cut short instead of
	// overrun. Size 10 keeps only the header's first 10 bytes; size 64 keeps all 14 header bytes
	// followed by 50 bytes of `fill`.
	std::memcpy(frame.data(), "FFFFFF012233\x08\x00", size < 14 ? size : 14);
	return frame;
}

// Tally of send completions; send_frames waits until completed_ok plus completed_failed reaches
// `total`.
struct send_result {
	uint64_t completed_ok = 0;
	uint64_t completed_failed = 0;
	std::vector<kova_error> statuses; // of the failed ones
};

// Sends `total` frames, cycling over `frames` (each copied into `copies` buffers), from the calling
// thread's namespace through device `device_index`.
inline send_result send_frames(uint32_t device_index, const std::vector<frame_bytes> &frames, uint64_t total,
			       uint32_t copies = 1, uint8_t l3 = 0, uint8_t l4 = 0)
{
	// Both completion callbacks reach this state through the context's user data. The queue is
	// stopped and destroyed before the result is returned. `submitted` counts tasks handed to the
	// queue and never passes `total`.
	struct state {
		send_result result;
		uint64_t submitted = 0;
		uint64_t total = 0;
	} s;
	s.total = total;
	// Every region's buffers are sized to the largest frame, so all parts share one buffer size.
	std::size_t largest = 0;
	for (auto const &frame : frames)
		largest = std::max(largest, frame.size());
	// One send task per buffer: 3 frames with copies 2 give 6 buffers and 6 tasks. The same count
	// is passed as the task count to kova_eth_txq_task_send_set_conf.
	uint32_t const buffer_count = static_cast<uint32_t>(frames.size()) * copies;
	std::vector<std::unique_ptr<queue_resources>> parts;
	// One region per distinct frame, all on one engine: the first part's.
	for (auto const &frame : frames)
		parts.push_back(std::make_unique<queue_resources>(device_index, copies, static_cast<uint32_t>(largest), frame));
	// Only parts[0]'s pe and dev carry the queue; the other parts contribute only their buffers.
	kova_pe *pe = parts[0]->pe;
	kova_eth_txq *txq = nullptr;
	// A failed create is recorded by EXPECT_EQ, and the empty result is returned instead of
	// continuing with a null queue.
	EXPECT_EQ(kova_eth_txq_create(parts[0]->dev, 64, &txq), KOVA_SUCCESS);
	if (txq == nullptr)
		return s.result;
	// Each completion recycles its own task. While fewer than `total` have been submitted, it
	// resubmits the finished task, so the buffers cycle until exactly `total` submissions are
	// made. A resubmit that fails is not counted.
	auto on_ok = [](kova_task *task, kova_data, kova_data ctx_user) {
		auto *st = static_cast<state *>(ctx_user.ptr);
		++st->result.completed_ok;
		if (st->submitted < st->total && kova_task_submit(task) == KOVA_SUCCESS)
			++st->submitted;
	};
	// A failure is counted and its status kept, then the task is recycled like a success, so
	// failures do not shrink the number of frames attempted.
	auto on_error = [](kova_task *task, kova_data, kova_data ctx_user) {
		auto *st = static_cast<state *>(ctx_user.ptr);
		++st->result.completed_failed;
		st->result.statuses.push_back(kova_task_get_status(task));
		if (st->submitted < st->total && kova_task_submit(task) == KOVA_SUCCESS)
			++st->submitted;
	};
	kova_ctx *ctx = kova_eth_txq_as_kova_ctx(txq);
	EXPECT_EQ(kova_eth_txq_set_type(txq, KOVA_ETH_TXQ_TYPE_REGULAR), KOVA_SUCCESS);
	EXPECT_EQ(kova_eth_txq_set_l3_chksum_offload(txq, l3), KOVA_SUCCESS);
	EXPECT_EQ(kova_eth_txq_set_l4_chksum_offload(txq, l4), KOVA_SUCCESS);
	EXPECT_EQ(kova_eth_txq_task_send_set_conf(txq, on_ok, on_error, buffer_count), KOVA_SUCCESS);
	// The callbacks capture nothing, so this pointer to `s` is their only way to reach the shared
	// state.
	EXPECT_EQ(kova_ctx_set_user_data(ctx, kova_data{.ptr = &s}), KOVA_SUCCESS);
	EXPECT_EQ(kova_pe_connect_ctx(pe, ctx), KOVA_SUCCESS);
	EXPECT_EQ(kova_ctx_start(ctx), KOVA_SUCCESS);
	std::vector<kova_task *> tasks;
	for (auto const &part : parts) {
		for (kova_buf *buf : part->buffers) {
			kova_eth_txq_task_send *task = nullptr;
			EXPECT_EQ(kova_eth_txq_task_send_allocate_init(txq, buf, kova_data{}, &task), KOVA_SUCCESS);
			tasks.push_back(kova_eth_txq_task_send_as_kova_task(task));
		}
	}
	// Primes the queue up to `total`. With 6 tasks and total 1, only the first task is submitted;
	// the other five are never submitted and are just freed below.
	for (kova_task *task : tasks) {
		if (s.submitted < total && kova_task_submit(task) == KOVA_SUCCESS)
			++s.submitted;
	}
	// One 60 s deadline covers both the sending and the stop below, so a slow send leaves less
	// time for the stop.
	auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
	while (s.result.completed_ok + s.result.completed_failed < total && std::chrono::steady_clock::now() < deadline)
		kova_pe_progress(pe);
	EXPECT_EQ(s.result.completed_ok + s.result.completed_failed, total) << "frames sent within 60 s";
	// Stop may answer KOVA_ERROR_IN_PROGRESS. Progressing pe between retries lets it finish before
	// the tasks are freed and the queue destroyed.
	kova_error stop = kova_ctx_stop(ctx);
	while (stop == KOVA_ERROR_IN_PROGRESS && std::chrono::steady_clock::now() < deadline) {
		kova_pe_progress(pe);
		stop = kova_ctx_stop(ctx);
	}
	EXPECT_EQ(stop, KOVA_SUCCESS) << "the send queue's stop within 60 s of the first frame";
	for (kova_task *task : tasks)
		EXPECT_EQ(kova_task_free(task), KOVA_SUCCESS);
	EXPECT_EQ(kova_eth_txq_destroy(txq), KOVA_SUCCESS);
	return s.result;
}

// Flow objects of a root pipe on the device's interface whose one match-all entry forwards to the
// listed queues.
class steering {
public:
	// Starts the flow library with one pipe queue and starts port `port_id` on `dev`. Builds a
	// root pipe whose empty match makes its single entry take all traffic; that traffic goes by
	// RSS to m_queues, and a miss is dropped.
	steering(kova_dev *dev, uint16_t port_id, std::vector<uint16_t> queues) : m_queues{std::move(queues)}
	{
		EXPECT_EQ(kova_flow_cfg_create(&m_cfg), KOVA_SUCCESS);
		EXPECT_EQ(kova_flow_cfg_set_pipe_queues(m_cfg, 1), KOVA_SUCCESS);
		EXPECT_EQ(kova_flow_init_v1(m_cfg), KOVA_SUCCESS);
		EXPECT_EQ(kova_flow_port_cfg_create(&m_port_cfg), KOVA_SUCCESS);
		EXPECT_EQ(kova_flow_port_cfg_set_port_id(m_port_cfg, port_id), KOVA_SUCCESS);
		EXPECT_EQ(kova_flow_port_cfg_set_dev(m_port_cfg, dev), KOVA_SUCCESS);
		EXPECT_EQ(kova_flow_port_start(m_port_cfg, &m_port), KOVA_SUCCESS);
		EXPECT_EQ(kova_flow_pipe_cfg_create(&m_pipe_cfg, m_port), KOVA_SUCCESS);
		EXPECT_EQ(kova_flow_pipe_cfg_set_is_root(m_pipe_cfg, 1), KOVA_SUCCESS);
		kova_flow_match const match{};
		EXPECT_EQ(kova_flow_pipe_cfg_set_match_v1(m_pipe_cfg, &match, nullptr), KOVA_SUCCESS);
		kova_flow_fwd fwd{};
		fwd.type = KOVA_FLOW_FWD_RSS;
		fwd.target.rss.rss_type = KOVA_FLOW_RSS_QUEUES;
		// fwd points into m_queues, which is why the list is kept as a member that lives as long
		// as the pipe.
		fwd.rss_queues = m_queues.data();
		fwd.num_of_queues = static_cast<uint32_t>(m_queues.size());
		kova_flow_fwd miss{};
		miss.type = KOVA_FLOW_FWD_DROP;
		EXPECT_EQ(kova_flow_pipe_create_v1(m_pipe_cfg, &fwd, &miss, &m_pipe), KOVA_SUCCESS);
		EXPECT_EQ(kova_flow_pipe_add_entry_v1(0, m_pipe, &match, nullptr, nullptr, nullptr, 0, nullptr, &m_entry),
			  KOVA_SUCCESS);
		// Processes pending entries on port queue 0, so the entry has been pushed before the
		// constructor returns.
		EXPECT_EQ(kova_flow_entries_process(m_port, 0, 10000, 4), KOVA_SUCCESS);
	}
	steering(const steering &) = delete;
	steering &operator=(const steering &) = delete;
	// Tears down in the reverse order of construction: the pipe, its config, the port, its config,
	// then the flow library and its config.
	~steering()
	{
		kova_flow_pipe_destroy(m_pipe);
		kova_flow_pipe_cfg_destroy(m_pipe_cfg);
		kova_flow_port_stop(m_port);
		kova_flow_port_cfg_destroy(m_port_cfg);
		kova_flow_destroy();
		kova_flow_cfg_destroy(m_cfg);
	}

private:
	std::vector<uint16_t> m_queues;
	kova_flow_cfg *m_cfg = nullptr;
	kova_flow_port_cfg *m_port_cfg = nullptr;
	kova_flow_port *m_port = nullptr;
	kova_flow_pipe_cfg *m_pipe_cfg = nullptr;
	kova_flow_pipe *m_pipe = nullptr;
	kova_flow_pipe_entry *m_entry = nullptr;
};

struct receive_result {
	uint64_t received = 0;
	uint64_t failed = 0;
	std::vector<frame_bytes> first_frames; // up to 16
};

// Receives on device `device_index` as queue `queue_id`, steered by a root pipe forwarding to
// `steer_to`, with `tasks` posted buffers of `buffer_size` bytes, until `stop` is set and no frame
// arrived for 300 ms (a failure when `stop` has not come within two minutes). `ready` is set once
// frames can be received, or the queue cannot be made.
inline receive_result receive_frames(uint32_t device_index, uint16_t queue_id, std::vector<uint16_t> steer_to,
				     uint32_t tasks, uint32_t buffer_size, std::atomic<bool> &ready,
				     std::atomic<bool> &stop)
{
	receive_result result;
	// Supplies dev, pe and `tasks` buffers of `buffer_size` bytes; one receive task is made per
	// buffer.
	queue_resources res{device_index, tasks, buffer_size};
	kova_eth_rxq *rxq = nullptr;
	EXPECT_EQ(kova_eth_rxq_create(res.dev, tasks, buffer_size, &rxq), KOVA_SUCCESS);
	// `ready` is raised even on failure, so the thread waiting on it is released.
	if (rxq == nullptr) {
		ready = true;
		return result;
	}
	// Counts the frame and copies its bytes while fewer than 16 are kept. Then it resets the
	// buffer's data length and resubmits the task, so the buffer is posted again for the next
	// frame.
	auto on_ok = [](kova_task *task, kova_data, kova_data ctx_user) {
		auto *r = static_cast<receive_result *>(ctx_user.ptr);
		++r->received;
		kova_buf *pkt = kova_eth_rxq_task_recv_get_pkt(reinterpret_cast<kova_eth_rxq_task_recv *>(task));
		if (r->first_frames.size() < 16) {
			void *data = nullptr;
			std::size_t len = 0;
			kova_buf_get_data(pkt, &data);
			kova_buf_get_data_len(pkt, &len);
			auto const *bytes = static_cast<const uint8_t *>(data);
			r->first_frames.emplace_back(bytes, bytes + len);
		}
		kova_buf_reset_data_len(pkt);
		kova_task_submit(task);
	};
	// A failed receive is only counted. Its task is not resubmitted, so each failure leaves one
	// fewer posted buffer.
	auto on_error = [](kova_task *, kova_data, kova_data ctx_user) {
		++static_cast<receive_result *>(ctx_user.ptr)->failed;
	};
	kova_ctx *ctx = kova_eth_rxq_as_kova_ctx(rxq);
	EXPECT_EQ(kova_eth_rxq_set_type(rxq, KOVA_ETH_RXQ_TYPE_REGULAR), KOVA_SUCCESS);
	EXPECT_EQ(kova_eth_rxq_task_recv_set_conf(rxq, on_ok, on_error, tasks), KOVA_SUCCESS);
	EXPECT_EQ(kova_ctx_set_user_data(ctx, kova_data{.ptr = &result}), KOVA_SUCCESS);
	EXPECT_EQ(kova_pe_connect_ctx(res.pe, ctx), KOVA_SUCCESS);
	EXPECT_EQ(kova_ctx_start(ctx), KOVA_SUCCESS);
	EXPECT_EQ(kova_eth_rxq_apply_queue_id(rxq, queue_id), KOVA_SUCCESS);
	std::vector<kova_task *> posted;
	{
		// The rules live only inside this block, so they are destroyed before the context is
		// stopped. device_index doubles as the flow port id.
		steering rules{res.dev, static_cast<uint16_t>(device_index), std::move(steer_to)};
		for (kova_buf *buf : res.buffers) {
			kova_eth_rxq_task_recv *task = nullptr;
			EXPECT_EQ(kova_eth_rxq_task_recv_allocate_init(rxq, buf, kova_data{}, &task), KOVA_SUCCESS);
			posted.push_back(kova_eth_rxq_task_recv_as_kova_task(task));
			EXPECT_EQ(kova_task_submit(posted.back()), KOVA_SUCCESS);
		}
		// Raised only after every buffer is posted and the rules are in place.
		ready = true;
		auto last_frame = std::chrono::steady_clock::now();
		uint64_t seen = 0;
		kova_test_eth_counters counters{};
		char name[64] = {};
		kova_devinfo_get_iface_name(kova_dev_as_devinfo(res.dev), name, sizeof(name));
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
		// Progress runs on every turn, but the clock and the counters are read only on every 512th
		// turn, starting with turn 0.
		for (uint64_t turn = 0;; ++turn) {
			kova_pe_progress(res.pe);
			if (turn % 512 != 0)
				continue;
			auto const now = std::chrono::steady_clock::now();
			// Frames that were dropped count as arrivals too.
			kova_test_eth_get_counters(name, &counters);
			// For example, 5 received plus 2 too large gives 7. Any change from the last reading
			// restarts the 300 ms quiet window.
			uint64_t const arrived = result.received + counters.rx_dropped_too_large + counters.rx_dropped_no_match +
						 counters.rx_dropped_unknown_queue + counters.rx_dropped_by_rule;
			if (arrived != seen) {
				seen = arrived;
				last_frame = now;
			}
			// Ending needs both `stop` and 300 ms with no new arrival, so frames still arriving
			// after `stop` is raised are counted.
			if (stop && now - last_frame > std::chrono::milliseconds{300})
				break;
			if (now > deadline) {
				ADD_FAILURE() << "the receiver on queue " << queue_id << " was not told to stop within 120 s";
				break;
			}
		}
	}
	// Stop is retried up to 1000 times with progress in between. Only then are the posted tasks
	// freed and the queue destroyed.
	kova_error stopped = kova_ctx_stop(ctx);
	for (int i = 0; stopped == KOVA_ERROR_IN_PROGRESS && i < 1000; ++i) {
		kova_pe_progress(res.pe);
		stopped = kova_ctx_stop(ctx);
	}
	EXPECT_EQ(stopped, KOVA_SUCCESS);
	for (kova_task *task : posted)
		EXPECT_EQ(kova_task_free(task), KOVA_SUCCESS);
	EXPECT_EQ(kova_eth_rxq_destroy(rxq), KOVA_SUCCESS);
	return result;
}

} // namespace kova::sdk_eth_test

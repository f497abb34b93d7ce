// The GPU Ethernet queues of the GPU Ethernet steps, and the checks and event handler they share.
#pragma once

#include "dl/kova_dpdk_bridge_api.hpp"
#include "dl/kova_eth_api.hpp"
#include "dl/kova_flow_api.hpp"
#include "dl/kova_tessel_api.hpp"
#include "step/object.hpp"
#include "utility/dpdk_common.hpp"
#include "utility/eth_common.hpp"
#include "utility/tessel_common.hpp"

#include <kova/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kova::bench::utility {

// GPU Ethernet queues: one queue per GPU block whose data path is on the GPU; a kernel gets only the
// queues' GPU handles (and, to send, a buffer array of ready-made frames).
//
// The device's DPDK port is set up once per process for every GPU Ethernet user (stopped, configured
// with one queue pair per block, MTU 2048 and the IPv4/UDP/TCP transmit checksum offloads, an mbuf
// pool, started) and reference counted: the last user stops the port, then frees the pool. The flow
// library is the process's, shared with the Ethernet queues' steering; receive queue ids come from
// the same allocator.
class gpu_eth_base {
public:
	[[nodiscard]] uint32_t get_job_size() const noexcept { return m_job_size; }
	[[nodiscard]] kova_flow_port *get_df_port() const noexcept { return m_flow_port; }

	// The most GPU blocks (queue pairs) one port set-up takes: the DPDK queue count is 8 bits.
	static constexpr uint32_t max_blocks = 255;

protected:
	// With a null flow port the instance sets the DPDK port and the flow library up and starts its own
	// flow port on the device.
	gpu_eth_base(const dl::kova_eth_api *eth_api, const dl::kova_tessel_api *gpu_api, uint32_t job_size,
		     dpdk_context *dpdk, kova_flow_port *flow_port, uint32_t num_blocks, uint32_t threads_per_block,
		     kova_dev *dev, kova_gpu *gpu);
	~gpu_eth_base();
	gpu_eth_base(const gpu_eth_base &) = delete;
	gpu_eth_base &operator=(const gpu_eth_base &) = delete;

	const dl::kova_eth_api *m_eth_api;
	const dl::kova_tessel_api *m_gpu_api;
	const dl::kova_flow_api *m_flow_api;
	const dl::kova_dpdk_bridge_api *m_dpdk_api;
	uint32_t m_num_blocks;
	uint32_t m_threads_per_block;
	uint32_t m_job_size;
	kova_dev *m_dev;
	kova_gpu *m_gpu;
	kova_flow_port *m_flow_port = nullptr;
	bool m_owns_flow_port;

private:
	void init_kova_flow(uint16_t port_id, uint8_t nb_queues);
	void release() noexcept;

	uint16_t m_port_id = 0;
	bool m_port_held = false;
	bool m_library_held = false;
};

// Receive queues into GPU packet memory, and the flow pipes that spread the device's IPv4/UDP traffic
// over them.
class gpu_eth_rxq : public gpu_eth_base {
public:
	struct gpu_rxq {
		std::unique_ptr<eth_rxq> queue;
		kova_gpu_eth_rxq *handle = nullptr;
		kova_mmap *mmap = nullptr;
		gpu_memory memory;
		int32_t dmabuf_fd = -1;
		uint16_t queue_id = 0;
	};

	gpu_eth_rxq(const dl::kova_eth_api *eth_api, const dl::kova_tessel_api *gpu_api,
		    const step::object::attributes &attributes, dpdk_context *dpdk, kova_flow_port *flow_port,
		    unsigned num_blocks, unsigned threads_per_block, kova_pe *pe, kova_dev *dev, kova_gpu *gpu,
		    kova_data user);
	~gpu_eth_rxq();

	[[nodiscard]] const eth_rxq::configuration &get_eth_cfg() const noexcept { return m_cfg; }
	[[nodiscard]] kova_gpu_eth_rxq *const *get_gpu_rxq() const noexcept { return m_handles.data(); }
	[[nodiscard]] const std::vector<gpu_rxq> &queues() const noexcept { return m_queues; }
	// The queue list the RXQ pipe spreads the traffic over.
	[[nodiscard]] const std::vector<uint16_t> &queue_list() const noexcept { return m_queue_list; }

private:
	void create_queues(kova_data user, kova_pe *pe, dpdk_context *dpdk);
	void create_pipe();
	void create_root_pipe();
	void release() noexcept;

	eth_rxq::configuration m_cfg;
	std::vector<gpu_rxq> m_queues;
	std::vector<kova_gpu_eth_rxq *> m_handles;
	std::vector<uint16_t> m_queue_list;
	kova_flow_pipe *m_rxq_pipe = nullptr;
	kova_flow_pipe *m_root_pipe = nullptr;
	kova_flow_pipe_entry *m_root_entry = nullptr;
};

// Send queues and the GPU packet buffer of ready-made frames, one per GPU thread.
class gpu_eth_txq : public gpu_eth_base {
public:
	struct gpu_txq {
		std::unique_ptr<eth_txq> queue;
		kova_gpu_eth_txq *handle = nullptr;
	};

	gpu_eth_txq(const dl::kova_eth_api *eth_api, const dl::kova_tessel_api *gpu_api,
		    const step::object::attributes &attributes, dpdk_context *dpdk, kova_flow_port *flow_port,
		    unsigned num_blocks, unsigned threads_per_block, kova_pe *pe, kova_dev *dev, kova_gpu *gpu,
		    kova_data user);
	~gpu_eth_txq();

	[[nodiscard]] const eth_txq::configuration &get_eth_cfg() const noexcept { return m_cfg; }
	[[nodiscard]] kova_gpu_eth_txq *const *get_gpu_txq() const noexcept { return m_handles.data(); }
	[[nodiscard]] kova_gpu_buf_arr *get_buf_arr() const noexcept { return m_buf_arr_gpu; }
	[[nodiscard]] uint32_t get_packet_count() const noexcept { return m_packet_count; }
	// The frames as the host wrote them (packet count x job size bytes).
	[[nodiscard]] const uint8_t *packets_cpu() const noexcept
	{
		return static_cast<const uint8_t *>(m_packets.cpu_address());
	}
	// Sends of the kernel that failed, as the queues' error events reported them.
	[[nodiscard]] uint64_t send_errors() const noexcept { return m_send_errors.load(std::memory_order_acquire); }

private:
	void create_packet_buffer();
	void create_txq(kova_data user, kova_pe *pe);
	void populate_packets();
	void release() noexcept;

	eth_txq::configuration m_cfg{};
	std::vector<gpu_txq> m_queues;
	std::vector<kova_gpu_eth_txq *> m_handles;
	uint32_t m_packet_count = 0;
	kova_mmap *m_packets_mmap = nullptr;
	gpu_memory m_packets;
	kova_buf_arr *m_buf_arr = nullptr;
	kova_gpu_buf_arr *m_buf_arr_gpu = nullptr;
	std::atomic<uint64_t> m_send_errors{0};
};

// The frames of the GPU send queues: 2^ceil(log2(blocks x threads per block)) (1 -> 1, 3 -> 4, 33 -> 64).
uint32_t gpu_eth_packet_count(uint32_t blocks, uint32_t threads_per_block);

// The smallest job the GPU Ethernet queues and steps take: an Ethernet header.
inline constexpr uint32_t gpu_eth_min_job_size = 14;
// Throws eth_error_too_small_for_header "Job size is too small for ethernet header, job must be at least 14 bytes" below it.
void check_gpu_eth_job_size(uint32_t job_size);

// The longest frame the device's network interface sends: its MTU plus the 14-byte Ethernet header.
// Code 16 when the device has no interface in this network namespace.
uint32_t gpu_eth_max_send_size(kova_dev *dev);
// Throws 6, naming the size and the largest allowed, for a job the device's interface cannot send.
void check_gpu_eth_send_size(uint32_t job_size, kova_dev *dev);

// Exactly one of the words strto<bool> knows, nothing after it; else 6.
bool as_bool(const std::string &text);

// The GPU send queues' error event: counts the failed send in the counter user_data points to, which
// the step reports (it runs on the benchmark worker, which prints nothing per failure).
void on_task_error(kova_eth_txq_gpu_event_error_send_packet *event, kova_data user_data);

} // namespace kova::bench::utility

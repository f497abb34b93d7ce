// The GPU Ethernet queues and the process-wide set-up of the device's DPDK port they share.
#include "utility/tessel_common_eth.hpp"

#include "kova_exception.hpp"
#include "utility/eth_flow_ports.hpp"
#include "utility/string_utils.hpp"

#include <kova/buf_arr.h>
#include <kova/ctx.h>
#include <kova/dev.h>
#include <kova/error.h>
#include <kova/flow.h>
#include <kova/mmap.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace kova::bench::utility {
namespace {

// GPU memory of the receive and send packet buffers is allocated at this alignment.
constexpr uint64_t gpu_eth_alignment = 65536;
// Floor on the receive queues' packet size: a job output buffer of 2048 gives 16384, one of 32768
// stays 32768.
constexpr uint32_t rx_min_packet_size = 16384;
// Both the MTU the port must offer and the one written into its configuration.
constexpr uint16_t port_mtu = 2048;
// IPv4, UDP and TCP checksum offload.
constexpr uint64_t tx_offloads = 0xe;
// Descriptors of each receive and each send queue the port sets up.
constexpr uint16_t queue_descriptors = 2048;
// The mbuf pool's element count and per-mbuf data room; the pool backs every receive queue of the
// port.
constexpr unsigned pool_mbufs = 8192;
constexpr uint16_t pool_data_room = 8192;
// Messages the shared flow library reports when its set-up fails at each step.
constexpr flow_library_messages flow_messages{"Failed to create kova_flow_cfg", "Failed to set kova_flow_cfg pipe_queues",
					     "Failed to set kova_flow_cfg mode_args",
					     "Failed to set kova_flow_cfg nr_counters", "Failed to init kova flow"};

void throw_if_failed(kova_error err, const char *message)
{
	if (err != KOVA_SUCCESS)
		KOVA_THROW(err, message);
}

// memcpy reads a field at any byte offset of an opaque DPDK structure with no alignment or
// aliasing requirement; write_field is its counterpart.
template <typename T>
T read_field(const std::byte *base, std::size_t offset) noexcept
{
	T value;
	std::memcpy(&value, base + offset, sizeof(T));
	return value;
}

template <typename T>
void write_field(std::byte *base, std::size_t offset, T value) noexcept
{
	std::memcpy(base + offset, &value, sizeof(T));
}

// Zero-filled room for a DPDK structure this layer does not see.
template <std::size_t Size>
struct dpdk_room {
	// Aligned to 64 and zeroed, so every field not written reads as zero when DPDK takes the
	// structure.
	alignas(64) std::array<std::byte, Size> bytes{};
	template <typename T>
	T *as() noexcept
	{
		return reinterpret_cast<T *>(bytes.data());
	}
};

// DPDK's text for a negative result; one rte_strerror call per expression (one buffer per lcore).
std::string dpdk_text(const dl::kova_dpdk_bridge_api &api, int result)
{
	// DPDK results are negative error numbers, while rte_strerror takes the positive one; the text
	// is copied into the string at once.
	std::string text = api.rte_strerror(-result);
	return text;
}

[[noreturn]] void throw_dpdk(const dl::kova_dpdk_bridge_api &api, const char *prefix, int result)
{
	std::string const text = dpdk_text(api, result);
	// Every DPDK failure is reported as KOVA_ERROR_DRIVER with DPDK's text after the prefix.
	KOVA_THROW(KOVA_ERROR_DRIVER, prefix + text);
}

// The device's port as the GPU Ethernet queues set it up: once per process, counted by its users.
struct port_setup {
	// Guards every field; acquire_port and release_port hold it throughout, set-up and stop
	// included.
	std::mutex mutex;
	// Users of the port now. nb_queues is the queue pair count the port was configured with, and
	// pool is non-null only while the port is up.
	uint32_t users = 0;
	uint16_t port_id = 0;
	uint8_t nb_queues = 0;
	rte_mempool *pool = nullptr;
};

port_setup &the_port()
{
	// A function-local static: created on first use, with initialisation made thread-safe by the
	// language.
	static port_setup setup;
	return setup;
}

// The names the port lacks among the IPv4, UDP and TCP checksum offloads.
std::string missing_offloads(uint64_t offered)
{
	// Example: offered 0x2 yields "UDP checksum, TCP checksum".
	static constexpr std::array<std::pair<uint64_t, const char *>, 3> names{
		{{0x2, "IPv4 checksum"}, {0x4, "UDP checksum"}, {0x8, "TCP checksum"}}};
	std::string text;
	for (auto const &[bit, name] : names) {
		if ((offered & bit) == 0)
			text += (text.empty() ? "" : ", ") + std::string{name};
	}
	return text;
}

void stop_port(const dl::kova_dpdk_bridge_api &api, port_setup &setup) noexcept
{
	// A failed stop is printed, not thrown, so the pool is still freed and release paths go on.
	if (int const result = api.rte_eth_dev_stop(setup.port_id); result != 0) {
		std::string const text = dpdk_text(api, result);
		std::printf("dpdk rte eth dev stop failed: %s\n", text.c_str());
	}
	// The pool goes only once the port that takes mbufs from it has stopped.
	if (setup.pool != nullptr)
		api.rte_mempool_free(setup.pool);
	setup.pool = nullptr;
}

// Brings the port up with nb_queues queue pairs; a failure leaves the port stopped and no pool.
void set_up_port(const dl::kova_dpdk_bridge_api &api, port_setup &setup, uint16_t port_id, uint8_t nb_queues)
{
	dpdk_room<dpdk_eth_dev_info_room> info;
	if (int const result = api.rte_eth_dev_info_get(port_id, info.as<rte_eth_dev_info>()); result != 0)
		throw_dpdk(api, "dpdk eth dev info get failed: ", result);
	// All three capability checks run before the port is touched, so a refusal leaves it as it
	// was.
	const std::byte *fields = info.bytes.data();
	auto const max_rx = read_field<uint16_t>(fields, dpdk_layout::info_max_rx_queues);
	auto const max_tx = read_field<uint16_t>(fields, dpdk_layout::info_max_tx_queues);
	// Queue pairs are limited by the smaller side: 16 receive and 8 send queues allow 8, and 10
	// blocks would throw.
	uint16_t const max_queues = max_rx < max_tx ? max_rx : max_tx;
	if (nb_queues > max_queues)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Number of GPU blocks (" + std::to_string(nb_queues) +
							     ") exceeds the queue maximum of dpdk port " +
							     std::to_string(port_id) + " (" + std::to_string(max_queues) +
							     ")");
	auto const offered = read_field<uint64_t>(fields, dpdk_layout::info_tx_offload_capa);
	if ((offered & tx_offloads) != tx_offloads)
		KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, "dpdk port " + std::to_string(port_id) +
							     " does not offer the transmit offloads: " +
							     missing_offloads(offered));
	auto const max_mtu = read_field<uint16_t>(fields, dpdk_layout::info_max_mtu);
	if (max_mtu < port_mtu)
		KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, "dpdk port " + std::to_string(port_id) + " does not offer an MTU of " +
							     std::to_string(port_mtu) + " (at most " +
							     std::to_string(max_mtu) + ")");

	// The port is stopped before it is reconfigured.
	if (int const result = api.rte_eth_dev_stop(port_id); result != 0)
		throw_dpdk(api, "dpdk rte eth dev stop failed: ", result);

	dpdk_room<dpdk_eth_conf_room> conf;
	write_field<uint32_t>(conf.bytes.data(), dpdk_layout::conf_rxmode_mtu, port_mtu);
	write_field<uint64_t>(conf.bytes.data(), dpdk_layout::conf_txmode_offloads, tx_offloads);
	// The same count of receive and send queues: one pair per GPU block.
	if (int const result = api.rte_eth_dev_configure(port_id, nb_queues, nb_queues, conf.as<const rte_eth_conf>());
	    result != 0)
		throw_dpdk(api, "dpdk rte eth dev configure failed: ", result);

	// A name no other user of DPDK in this process or another picks.
	std::string const pool_name = "kova_gpu_eth_" + std::to_string(::getpid()) + "_" + std::to_string(port_id);
	// Pool elements have no per-core cache and no private area, and live on the port's socket.
	setup.pool = api.rte_pktmbuf_pool_create(pool_name.c_str(), pool_mbufs, 0, 0, pool_data_room,
						 api.rte_eth_dev_socket_id(port_id));
	if (setup.pool == nullptr) {
		// DPDK reports the pool failure through its errno, which is negated for dpdk_text like any
		// DPDK result.
		int const error = api.last_errno();
		std::string const text = dpdk_text(api, -error);
		KOVA_THROW(KOVA_ERROR_DRIVER, "dpdk rte pktmbuf pool create failed: " + text);
	}
	// Set before the queue set-up, so that on failure stop_port stops this port.
	setup.port_id = port_id;
	try {
		dpdk_room<dpdk_layout::txconf_size> txconf;
		// Send queues start from the port's default send configuration, with the three checksum
		// offloads added to whatever it already had.
		std::memcpy(txconf.bytes.data(), fields + dpdk_layout::info_default_txconf, dpdk_layout::txconf_size);
		uint64_t const offloads = read_field<uint64_t>(txconf.bytes.data(), dpdk_layout::txconf_offloads) | tx_offloads;
		write_field<uint64_t>(txconf.bytes.data(), dpdk_layout::txconf_offloads, offloads);
		// Queue index q gets one receive queue drawing mbufs from the pool and one send queue.
		for (uint16_t q = 0; q < nb_queues; ++q) {
			int result = api.rte_eth_rx_queue_setup(port_id, q, queue_descriptors,
								static_cast<unsigned>(api.rte_eth_dev_socket_id(port_id)),
								nullptr, setup.pool);
			if (result != 0)
				throw_dpdk(api, "dpdk rte eth rx queue setup failed: ", result);
			result = api.rte_eth_tx_queue_setup(port_id, q, queue_descriptors,
							    static_cast<unsigned>(api.rte_eth_dev_socket_id(port_id)),
							    txconf.as<const rte_eth_txconf>());
			if (result != 0)
				throw_dpdk(api, "dpdk rte eth tx queue setup failed: ", result);
		}
		if (int const result = api.rte_eth_dev_start(port_id); result != 0)
			throw_dpdk(api, "dpdk rte eth dev start failed: ", result);
	} catch (...) {
		// A failure from here leaves the port stopped and the pool freed; failures before the pool
		// existed free nothing.
		stop_port(api, setup);
		throw;
	}
	// nb_queues is set only once the port has started.
	setup.nb_queues = nb_queues;
}

void acquire_port(const dl::kova_dpdk_bridge_api &api, uint16_t port_id, uint8_t nb_queues)
{
	port_setup &setup = the_port();
	std::lock_guard const lock{setup.mutex};
	// A port already up is shared only if it is the same port with enough queue pairs. If it was
	// set up with 8, a user asking for 4 joins and one asking for 16 throws.
	if (setup.users != 0) {
		if (setup.port_id != port_id || nb_queues > setup.nb_queues)
			KOVA_THROW(KOVA_ERROR_BAD_STATE, "dpdk port " + std::to_string(setup.port_id) + " is in use with " +
								 std::to_string(setup.nb_queues) +
								 " queues; GPU Ethernet queues in use at once must not "
								 "need more");
		++setup.users;
		return;
	}
	set_up_port(api, setup, port_id, nb_queues);
	// Counted only after a successful set-up, so after a failure the next acquirer sets the port
	// up from scratch.
	setup.users = 1;
}

void release_port(const dl::kova_dpdk_bridge_api &api) noexcept
{
	port_setup &setup = the_port();
	std::lock_guard const lock{setup.mutex};
	// An extra release with no users does nothing; only the last user stops the port and frees the
	// pool.
	if (setup.users == 0 || --setup.users != 0)
		return;
	stop_port(api, setup);
	setup.nb_queues = 0;
}

void destroy_mmap(kova_mmap *&mmap) noexcept
{
	if (mmap == nullptr)
		return;
	// The caller's pointer is nulled, so a second release does not destroy the map again.
	if (kova_error const err = kova_mmap_destroy(mmap))
		std::printf("Failed to destroy mmap: %s\n", kova_error_get_name(err));
	mmap = nullptr;
}

// The monitor record the pipes take, zero except its byte 32 (the SDK header leaves the type incomplete).
struct monitor_record {
	alignas(8) std::array<std::byte, 64> bytes{};
	monitor_record() noexcept
	{
		uint32_t const two = 2;
		std::memcpy(bytes.data() + 32, &two, sizeof(two));
	}
	[[nodiscard]] const kova_flow_monitor *get() const noexcept
	{
		return reinterpret_cast<const kova_flow_monitor *>(bytes.data());
	}
};

// A zeroed flow record with 32-bit values at byte positions.
template <typename Record>
void set_u32(Record &record, std::size_t offset, uint32_t value) noexcept
{
	std::memcpy(reinterpret_cast<std::byte *>(&record) + offset, &value, sizeof(value));
}

} // namespace

uint32_t gpu_eth_packet_count(uint32_t blocks, uint32_t threads_per_block)
{
	uint32_t const threads = gpu_thread_count(blocks, threads_per_block);
	// Above 2^31, the next power of two would not fit in 32 bits.
	if (threads > (1U << 31))
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Too many GPU threads for the GPU send frames: " + std::to_string(threads));
	// Rounds up through doubles: 3 threads give log2 1.58, ceiling 2, so 4 frames; 64 stays 64.
	return static_cast<uint32_t>(std::pow(2.0, std::ceil(std::log2(static_cast<double>(threads)))));
}

void check_gpu_eth_job_size(uint32_t job_size)
{
	if (job_size < gpu_eth_min_job_size)
		KOVA_THROW(eth_error_too_small_for_header, "Job size is too small for ethernet header, job must be at least " +
				       std::to_string(gpu_eth_min_job_size) + " bytes");
}

bool as_bool(const std::string &text)
{
	auto const converted = strto<bool>(text);
	// The text must convert entirely; anything left after the word is rejected.
	if (!converted || converted->rest.has_value())
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unable to convert value\"" + text + "\" to a boolean");
	return converted->value;
}

uint32_t gpu_eth_max_send_size(kova_dev *dev)
{
	ifreq request{};
	// The interface name is written straight into the request that SIOCGIFMTU reads.
	if (kova_devinfo_get_iface_name(kova_dev_as_devinfo(dev), request.ifr_name, sizeof(request.ifr_name)) !=
	    KOVA_SUCCESS)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "The device has no network interface");
	// A datagram socket used only to issue the MTU ioctl, closed right after.
	int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	bool const read = fd >= 0 && ::ioctl(fd, SIOCGIFMTU, &request) == 0;
	// errno is saved before close, which may change it; when socket itself failed, it holds that
	// error.
	int const error = errno;
	if (fd >= 0)
		::close(fd);
	if (!read)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "Unable to read the MTU of network interface " +
							 std::string{request.ifr_name} + ": " + std::strerror(error));
	// An MTU of 1500 gives 1514.
	return static_cast<uint32_t>(request.ifr_mtu) + gpu_eth_min_job_size;
}

void check_gpu_eth_send_size(uint32_t job_size, kova_dev *dev)
{
	uint32_t const largest = gpu_eth_max_send_size(dev);
	// With 1514 allowed, a job of 1515 throws.
	if (job_size > largest)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Job size " + std::to_string(job_size) +
							     " is above the largest frame the device's interface sends: " +
							     std::to_string(largest) + " bytes (its MTU + 14)");
}

void on_task_error(kova_eth_txq_gpu_event_error_send_packet * /*event*/, kova_data user_data)
{
	// user_data.ptr is the send queues' m_send_errors counter that create_txq registered.
	static_cast<std::atomic<uint64_t> *>(user_data.ptr)->fetch_add(1, std::memory_order_acq_rel);
}

gpu_eth_base::gpu_eth_base(const dl::kova_eth_api *eth_api, const dl::kova_tessel_api *gpu_api, uint32_t job_size,
			   dpdk_context *dpdk, kova_flow_port *flow_port, uint32_t num_blocks,
			   uint32_t threads_per_block, kova_dev *dev, kova_gpu *gpu)
	: m_eth_api{eth_api},
	  m_gpu_api{gpu_api},
	  m_flow_api{dl::kova_flow_api::singleton()},
	  m_dpdk_api{nullptr},
	  m_num_blocks{num_blocks},
	  m_threads_per_block{threads_per_block},
	  m_job_size{job_size},
	  m_dev{dev},
	  m_gpu{gpu},
	  m_flow_port{flow_port},
	  m_owns_flow_port{flow_port == nullptr}
{
	// Each required library is checked before any device state is touched.
	if (m_flow_api == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_flow library is not installed");
	m_dpdk_api = dl::kova_dpdk_bridge_api::singleton();
	if (m_dpdk_api == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_dpdk_bridge library is not installed");
	if (eth_api == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_eth library is not installed");
	if (gpu_api == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_tessel library is not installed");
	if (dev == nullptr || gpu == nullptr)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "GPU Ethernet queues need a device and a GPU");
	// Called only for its checks of the geometry; the count itself is not needed here.
	static_cast<void>(gpu_thread_count(num_blocks, threads_per_block));
	// Checked before the narrowing to uint8_t below: 255 blocks fit, while 256 would wrap to 0.
	if (num_blocks > max_blocks)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Number of GPU blocks (" + std::to_string(num_blocks) +
							     ") is above " + std::to_string(max_blocks) +
							     ", the most queues of a dpdk port");
	// A flow port given by the caller is borrowed: the port is not set up here, and release never
	// stops it.
	if (!m_owns_flow_port)
		return;
	if (dpdk == nullptr)
		KOVA_THROW(KOVA_ERROR_BAD_STATE, "GPU Ethernet queues need the device's dpdk port");
	try {
		init_kova_flow(dpdk->get_dev_port_id(), static_cast<uint8_t>(num_blocks));
	} catch (...) {
		// The destructor does not run for a throwing constructor, so release undoes the
		// acquisitions made so far.
		release();
		throw;
	}
}

gpu_eth_base::~gpu_eth_base()
{
	release();
}

void gpu_eth_base::init_kova_flow(uint16_t port_id, uint8_t nb_queues)
{
	// Order: DPDK port, then the shared flow library, then this instance's flow port. Each held
	// flag is set right after its acquisition, so release undoes exactly those.
	acquire_port(*m_dpdk_api, port_id, nb_queues);
	m_port_id = port_id;
	m_port_held = true;

	eth_flow_ports::instance().acquire_library(flow_messages, nb_queues);
	m_library_held = true;

	kova_flow_port_cfg *port_cfg = nullptr;
	throw_if_failed(m_flow_api->kova_flow_port_cfg_create(&port_cfg), "Failed to create kova_flow_port_cfg");
	// Destroys the port configuration on both paths, once the flow port has started or failed to.
	auto destroy_cfg = [this, &port_cfg] {
		static_cast<void>(m_flow_api->kova_flow_port_cfg_destroy(port_cfg));
		port_cfg = nullptr;
	};
	try {
		// The device arguments are the DPDK port id as text.
		std::string const devargs = std::to_string(port_id);
		throw_if_failed(m_flow_api->kova_flow_port_cfg_set_devargs(port_cfg, devargs.c_str()),
				"Failed to set kova_flow_cfg dev_args");
		throw_if_failed(m_flow_api->kova_flow_port_cfg_set_port_id(port_cfg, port_id),
				"Failed to set kova_flow_cfg port_id");
		throw_if_failed(m_flow_api->kova_flow_port_cfg_set_dev(port_cfg, m_dev), "Failed to set kova_flow_cfg dev");
		throw_if_failed(m_flow_api->kova_flow_port_start(port_cfg, &m_flow_port), "Failed to start kova_flow_port");
	} catch (...) {
		destroy_cfg();
		throw;
	}
	destroy_cfg();
}

void gpu_eth_base::release() noexcept
{
	// Reverse of init_kova_flow: the flow port stops before the library and the DPDK port are
	// released.
	if (m_owns_flow_port && m_flow_port != nullptr) {
		if (kova_error const err = m_flow_api->kova_flow_port_stop(m_flow_port))
			std::printf("Failed to stop KOVA flow port, err: %s", kova_error_get_name(err));
		m_flow_port = nullptr;
	}
	if (m_library_held) {
		eth_flow_ports::instance().release_library();
		m_library_held = false;
	}
	if (m_port_held) {
		release_port(*m_dpdk_api);
		m_port_held = false;
	}
}

// The packet size is at least rx_min_packet_size, and the last value is rq_depth when set, else
// the job count. The base is fully built first, so its destructor still runs if the body throws,
// while release here undoes only the queues and pipes.
gpu_eth_rxq::gpu_eth_rxq(const dl::kova_eth_api *eth_api, const dl::kova_tessel_api *gpu_api,
			 const step::object::attributes &attributes, dpdk_context *dpdk, kova_flow_port *flow_port,
			 unsigned num_blocks, unsigned threads_per_block, kova_pe *pe, kova_dev *dev, kova_gpu *gpu,
			 kova_data user)
	: gpu_eth_base{eth_api, gpu_api, attributes.job_input_size, dpdk, flow_port, num_blocks, threads_per_block,
		       dev, gpu},
	  m_cfg{2, attributes.job_output_buffer_size > rx_min_packet_size ? attributes.job_output_buffer_size
									    : rx_min_packet_size,
		attributes.job_count, attributes.rq_depth ? *attributes.rq_depth : attributes.job_count}
{
	try {
		create_queues(user, pe, dpdk);
		// create_root_pipe forwards to the pipe that create_pipe made, so this order is required.
		create_pipe();
		create_root_pipe();
	} catch (...) {
		release();
		throw;
	}
}

gpu_eth_rxq::~gpu_eth_rxq()
{
	release();
}

void gpu_eth_rxq::release() noexcept
{
	// The pipes go first, while the queues they forward to still exist.
	if (m_rxq_pipe != nullptr)
		m_flow_api->kova_flow_pipe_destroy(m_rxq_pipe);
	if (m_root_pipe != nullptr)
		m_flow_api->kova_flow_pipe_destroy(m_root_pipe);
	m_rxq_pipe = nullptr;
	m_root_pipe = nullptr;
	m_root_entry = nullptr;
	// The queues stop before their packet memory goes; in reverse order of creation.
	for (auto it = m_queues.rbegin(); it != m_queues.rend(); ++it)
		it->queue.reset();
	for (auto it = m_queues.rbegin(); it != m_queues.rend(); ++it) {
		destroy_mmap(it->mmap);
		it->memory.reset();
		if (it->dmabuf_fd >= 0)
			::close(it->dmabuf_fd);
		// A queue id is recorded only after it was applied; 0 marks an entry that holds none.
		if (it->queue_id != 0)
			eth_queue_ids::give(it->queue_id);
	}
	m_queues.clear();
	m_handles.clear();
	m_queue_list.clear();
}

void gpu_eth_rxq::create_queues(kova_data user, kova_pe *pe, dpdk_context *dpdk)
{
	uint32_t size = 0;
	// One packet buffer size serves every queue; it is estimated from the configured packet and
	// burst sizes only.
	throw_if_failed(m_eth_api->kova_eth_rxq_estimate_packet_buf_size(0, 0, 0, m_cfg.max_packet_size,
									   m_cfg.max_burst_size, &size),
			"Failed to get eth_rxq cyclic buffer size");
	// Reserved so that emplace_back never moves the entries and `entry` stays valid within each
	// iteration.
	m_queues.reserve(m_num_blocks);
	m_handles.reserve(m_num_blocks);
	for (uint32_t i = 0; i < m_num_blocks; ++i) {
		// The entry is added before it is filled, so release also cleans up a queue whose set-up
		// failed halfway.
		gpu_rxq &entry = m_queues.emplace_back();
		entry.queue = std::make_unique<eth_rxq>(m_cfg, user, m_dev, pe, dpdk);
		throw_if_failed(kova_mmap_create(&entry.mmap), "Failed to create mmap");
		throw_if_failed(kova_mmap_add_dev(entry.mmap, m_dev), "Failed to add dev to mmap");
		// Allocated as type 0, so only its GPU address is used.
		entry.memory = gpu_memory{m_gpu_api, m_gpu, size, gpu_eth_alignment, 0, "Failed to  alloc gpu memory"};
		int fd = -1;
		// The dmabuf descriptor is optional: when the call fails, the map still works by address.
		if (m_gpu_api->kova_gpu_dmabuf_fd(m_gpu, entry.memory.gpu_address(), size, &fd) == KOVA_SUCCESS) {
			// The map takes the memory by address; the descriptor is kept until the memory goes.
			entry.dmabuf_fd = fd;
		}
		throw_if_failed(kova_mmap_set_memrange(entry.mmap, entry.memory.gpu_address(), size),
				"Failed to set memrange mmap");
		throw_if_failed(kova_mmap_set_permissions(entry.mmap, 1), "Failed to set permission mmap");
		throw_if_failed(kova_mmap_start(entry.mmap), "Failed to start mmap");
		kova_eth_rxq *queue = entry.queue->get_kova_obj();
		throw_if_failed(m_eth_api->kova_eth_rxq_set_pkt_buf(queue, entry.mmap, 0, size), "Failed to set cyclic buffer");
		kova_ctx *ctx = m_eth_api->kova_eth_rxq_as_kova_ctx(queue);
		if (ctx == nullptr)
			KOVA_THROW(KOVA_SUCCESS, "Failed to get eth as kova ctx");
		// The data path moves to the GPU before the context starts.
		throw_if_failed(kova_ctx_set_datapath_on_gpu(ctx, m_gpu), "Failed to set datapath gpu");
		throw_if_failed(kova_ctx_start(ctx), "Failed to start eth ctx");
		throw_if_failed(m_eth_api->kova_eth_rxq_get_gpu_handle(queue, &entry.handle), "Failed to get gpu handle");
		m_handles.push_back(entry.handle);
		uint16_t const queue_id = eth_queue_ids::take();
		// On failure the id is given back here, because entry.queue_id is still 0 and release
		// would skip it.
		if (kova_error const err = m_eth_api->kova_eth_rxq_apply_queue_id(queue, queue_id)) {
			eth_queue_ids::give(queue_id);
			KOVA_THROW(err, "Failed to apply queue_id");
		}
		entry.queue_id = queue_id;
	}
}

void gpu_eth_rxq::create_pipe()
{
	kova_flow_pipe_cfg *pc = nullptr;
	throw_if_failed(m_flow_api->kova_flow_pipe_cfg_create(&pc, m_flow_port), "Failed to create pipe_cfg");
	try {
		throw_if_failed(m_flow_api->kova_flow_pipe_cfg_set_name(pc, "GPU_RXQ_PIPE"), "Failed to set pipe_cfg name");
		throw_if_failed(m_flow_api->kova_flow_pipe_cfg_set_type(pc, 0), "Failed to set pipe_cfg type");
		throw_if_failed(m_flow_api->kova_flow_pipe_cfg_set_is_root(pc, 0), "Failed to set pipe_cfg root");
		kova_flow_match match{};
		set_u32(match, 56, 1);
		throw_if_failed(m_flow_api->kova_flow_pipe_cfg_set_match_v1(pc, &match, nullptr),
				"Failed to set pipe_cfg match");
		monitor_record const monitor;
		throw_if_failed(m_flow_api->kova_flow_pipe_cfg_set_monitor_v1(pc, monitor.get()),
				"Failed to set pipe_cfg monitor");
		m_queue_list.clear();
		// The ids are listed in the order the queues were created.
		for (gpu_rxq const &entry : m_queues)
			m_queue_list.push_back(entry.queue_id);
		kova_flow_fwd forward{};
		set_u32(forward, 0, 1);
		set_u32(forward, 8, 2);
		set_u32(forward, 16, 5);
		// The forward record holds a pointer into m_queue_list, not a copy. The list is therefore
		// filled first and left unchanged until release has destroyed the pipe.
		const uint16_t *list = m_queue_list.data();
		std::memcpy(reinterpret_cast<std::byte *>(&forward) + 24, &list, sizeof(list));
		set_u32(forward, 32, static_cast<uint32_t>(m_queue_list.size()));
		kova_flow_fwd miss{};
		set_u32(miss, 0, 4);
		throw_if_failed(m_flow_api->kova_flow_pipe_create_v1(pc, &forward, &miss, &m_rxq_pipe),
				"RxQ Pipe creation failed");
		// The configuration is destroyed as soon as the pipe exists, and pc is nulled so the catch
		// does not destroy it again.
		static_cast<void>(m_flow_api->kova_flow_pipe_cfg_destroy(pc));
		pc = nullptr;
		throw_if_failed(m_flow_api->kova_flow_pipe_add_entry_v1(0, m_rxq_pipe, &match, nullptr, nullptr, nullptr, 0,
									 nullptr, nullptr),
				"RxQ Pipe entry creation failed ");
		// The added entry is processed at once on the flow port.
		throw_if_failed(m_flow_api->kova_flow_entries_process(m_flow_port, 0, 0, 0), "RxQ Pipe process creation failed");
	} catch (...) {
		if (pc != nullptr)
			static_cast<void>(m_flow_api->kova_flow_pipe_cfg_destroy(pc));
		throw;
	}
}

void gpu_eth_rxq::create_root_pipe()
{
	kova_flow_pipe_cfg *pc = nullptr;
	throw_if_failed(m_flow_api->kova_flow_pipe_cfg_create(&pc, m_flow_port), "Failed to create kova_flow_pipe_cfg");
	try {
		throw_if_failed(m_flow_api->kova_flow_pipe_cfg_set_name(pc, "GPU_ROOT_PIPE"),
				"Failed to set kova_flow_pipe_cfg name");
		throw_if_failed(m_flow_api->kova_flow_pipe_cfg_set_type(pc, 1), "Failed to set kova_flow_pipe_cfg type");
		throw_if_failed(m_flow_api->kova_flow_pipe_cfg_set_is_root(pc, 1),
				"Failed to set kova_flow_pipe_cfg is root");
		monitor_record const monitor;
		throw_if_failed(m_flow_api->kova_flow_pipe_cfg_set_monitor_v1(pc, monitor.get()),
				"Failed to set kova_flow_pipe_cfg monitor");
		throw_if_failed(m_flow_api->kova_flow_pipe_create_v1(pc, nullptr, nullptr, &m_root_pipe),
				"Failed to create kova_flow_pipe");
	} catch (...) {
		static_cast<void>(m_flow_api->kova_flow_pipe_cfg_destroy(pc));
		throw;
	}
	static_cast<void>(m_flow_api->kova_flow_pipe_cfg_destroy(pc));
	kova_flow_match match{};
	auto *bytes = reinterpret_cast<uint8_t *>(&match);
	bytes[100] = 0x08;
	bytes[101] = 0x00;
	set_u32(match, 108, 1);
	bytes[128] = 0x11;
	kova_flow_fwd forward{};
	set_u32(forward, 0, 3);
	// The root entry forwards matched traffic to the receive pipe by its handle, which must
	// already exist.
	std::memcpy(reinterpret_cast<std::byte *>(&forward) + 8, &m_rxq_pipe, sizeof(m_rxq_pipe));
	throw_if_failed(m_flow_api->kova_flow_pipe_control_add_entry_v1(0, 0, m_root_pipe, &match, nullptr, nullptr,
									 nullptr, nullptr, nullptr, &forward, nullptr,
									 &m_root_entry),
			"Failed to create pipe entry");
	throw_if_failed(m_flow_api->kova_flow_entries_process(m_flow_port, 0, 0, 0), "Root pipe entry process failed");
}

gpu_eth_txq::gpu_eth_txq(const dl::kova_eth_api *eth_api, const dl::kova_tessel_api *gpu_api,
			 const step::object::attributes &attributes, dpdk_context *dpdk, kova_flow_port *flow_port,
			 unsigned num_blocks, unsigned threads_per_block, kova_pe *pe, kova_dev *dev, kova_gpu *gpu,
			 kova_data user)
	: gpu_eth_base{eth_api, gpu_api, attributes.job_input_size, dpdk, flow_port, num_blocks, threads_per_block,
		       dev, gpu}
{
	// The send configuration comes from the attributes: sq_depth when given, else the job count.
	m_cfg.memory_model = 0;
	m_cfg.max_packet_size = attributes.job_output_buffer_size;
	m_cfg.num_tasks = attributes.job_count;
	m_cfg.max_burst_size = attributes.sq_depth ? *attributes.sq_depth : attributes.job_count;
	auto const &map = attributes.attribute_map;
	// The checksum offload settings change only when their attribute is present; text that is not
	// a boolean throws before anything is allocated.
	if (auto const found = map.find("kova_eth.l3-chksum-offload"); found != map.end())
		m_cfg.l3_chksum_offload = as_bool(found->second) ? 1 : 0;
	if (auto const found = map.find("kova_eth.l4-chksum-offload"); found != map.end())
		m_cfg.l4_chksum_offload = as_bool(found->second) ? 1 : 0;
	try {
		// Checked before anything is allocated: the frames hold at least a header.
		check_gpu_eth_job_size(m_job_size);
		create_packet_buffer();
		create_txq(user, pe);
		populate_packets();
	} catch (...) {
		// As with the receive queues, release undoes this object's part and the base destructor
		// handles the port.
		release();
		throw;
	}
}

gpu_eth_txq::~gpu_eth_txq()
{
	release();
}

void gpu_eth_txq::release() noexcept
{
	// The queues stop first, so that nothing reads the frames any more.
	for (auto it = m_queues.rbegin(); it != m_queues.rend(); ++it)
		it->queue.reset();
	m_queues.clear();
	m_handles.clear();
	m_buf_arr_gpu = nullptr;
	// The buffer array goes first, then its map, then the memory the map lies on.
	if (m_buf_arr != nullptr) {
		if (kova_error const err = kova_buf_arr_destroy(m_buf_arr))
			std::printf("Failed to destroy buf_array: %s\n", kova_error_get_name(err));
		m_buf_arr = nullptr;
	}
	destroy_mmap(m_packets_mmap);
	m_packets.reset();
}

void gpu_eth_txq::create_packet_buffer()
{
	m_packet_count = gpu_eth_packet_count(m_num_blocks, m_threads_per_block);
	// 64 frames of 1514 bytes make 96896 bytes; the size is computed in 64 bits so an overflow is
	// caught below.
	uint64_t const size = uint64_t{m_packet_count} * m_job_size;
	if (size > UINT32_MAX)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "GPU send frames of " + std::to_string(size) +
							     " bytes: at most 4294967295");
	// Type 1 memory has a CPU address, through which populate_packets writes the frames.
	m_packets = gpu_memory{m_gpu_api, m_gpu, size, gpu_eth_alignment, 1, "Unable to allocate GPU memory"};
	create_mmap_gpu(&m_packets_mmap, m_packets.gpu_address(), size, m_dev);
	// One element per frame, each job-size bytes of the map, published to the GPU through its
	// handle.
	throw_if_failed(kova_buf_arr_create(m_packet_count, &m_buf_arr), "Failed to create buf_array");
	throw_if_failed(kova_buf_arr_set_params(m_buf_arr, m_packets_mmap, m_job_size, 0), "Failed to set buf_array params");
	throw_if_failed(kova_buf_arr_set_target_gpu(m_buf_arr, m_gpu), "Failed to set buf_array target gpu");
	throw_if_failed(kova_buf_arr_start(m_buf_arr), "Failed to start buf_array");
	throw_if_failed(kova_buf_arr_get_gpu_handle(m_buf_arr, &m_buf_arr_gpu), "Failed to get buf_array handle");
}

void gpu_eth_txq::create_txq(kova_data /*user*/, kova_pe *pe)
{
	m_queues.reserve(m_num_blocks);
	m_handles.reserve(m_num_blocks);
	// The counter's address travels as user data for both each queue's context and its error
	// event, so the counter must outlive the queues.
	kova_data errors{};
	errors.ptr = &m_send_errors;
	for (uint32_t i = 0; i < m_num_blocks; ++i) {
		gpu_txq &entry = m_queues.emplace_back();
		// The queue's context carries the error counter: its events record failed sends for the step.
		entry.queue = std::make_unique<eth_txq>(m_cfg, errors, m_dev, pe);
		kova_eth_txq *queue = entry.queue->get_kova_obj();
		throw_if_failed(m_eth_api->kova_eth_txq_gpu_event_error_send_packet_register(queue, on_task_error, errors),
				"Failed to set gpu error callback");
		kova_ctx *ctx = m_eth_api->kova_eth_txq_as_kova_ctx(queue);
		throw_if_failed(kova_ctx_set_datapath_on_gpu(ctx, m_gpu), "Failed to set gpu datapath");
		throw_if_failed(kova_ctx_start(ctx), "Failed to start txq context");
		throw_if_failed(m_eth_api->kova_eth_txq_get_gpu_handle(queue, &entry.handle), "Failed to get txq gpu handle");
		m_handles.push_back(entry.handle);
	}
}

void gpu_eth_txq::populate_packets()
{
	// Checked again so that the length m_job_size - 14 below cannot wrap.
	check_gpu_eth_job_size(m_job_size);
	static constexpr uint8_t header[14] = {'F', 'F', 'F', 'F', 'F', 'F', '0', '1', '2', '2', '3', '3', 0x08, 0x00};
	auto *cpu = static_cast<uint8_t *>(m_packets.cpu_address());
	// Only blocks × threads frames are written: with 3 threads, 4 frames exist and the fourth is
	// left as allocated.
	uint64_t const frames = uint64_t{m_num_blocks} * m_threads_per_block;
	for (uint64_t k = 0; k < frames; ++k) {
		uint8_t *packet = cpu + k * m_job_size;
		std::memcpy(packet, header, sizeof(header));
		// The payload after the header is filled with 0x11.
		std::memset(packet + sizeof(header), 0x11, m_job_size - sizeof(header));
	}
}

} // namespace kova::bench::utility

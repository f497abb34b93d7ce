/*
 * Maps a worker type name to a function that builds that worker from an attribute map and the
 * runtime state. shipped_worker_types holds one table of such rows, and create_worker walks a
 * table in order, calling the builder of the first row whose name matches or throwing
 * KOVA_ERROR_INVALID_VALUE. The builders take the first device the runtime state lists, and the
 * library-dependent types first check that their dynamically loaded API is present. The receiving
 * and bidirectional Ethernet types prepare the DPDK context before handing it to the worker.
 */
#include "companion/worker/factory.hpp"

#include "companion/runtime_state.hpp"
#include "companion/worker/comch_worker.hpp"
#include "companion/worker/rdma_gpu_worker.hpp"
#include "companion/worker/rdma_worker.hpp"
#include "companion/worker/eth_worker.hpp"
#include "kova_exception.hpp"
#include "utility/escape_non_printable.hpp"

#include <vector>

namespace kova::bench::companion::worker {

namespace {

// Picks the first device the runtime state lists and throws KOVA_ERROR_NOT_FOUND when none is
// open, so each builder using it fails before any worker constructor runs.
kova_dev *device_of(const runtime_state &state)
{
	auto const devices = state.get_devices();
	if (devices.empty())
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "No device is open");
	return devices[0];
}

std::unique_ptr<worker> make_rdma_recv(uint32_t id, const attribute_map &attributes, runtime_state &state)
{
	return create_rdma_recv_worker(id, attributes, device_of(state));
}

std::unique_ptr<worker> make_rdma_send(uint32_t id, const attribute_map &attributes, runtime_state &state)
{
	return create_rdma_send_worker(id, attributes, device_of(state));
}

// Only where the GPU libraries are installed.
std::unique_ptr<worker> make_rdma_gpu_send(uint32_t id, const attribute_map &attributes, runtime_state &state)
{
	// A null singleton means the library could not be loaded; checking here makes the error name
	// the missing library instead of failing inside the worker.
	if (dl::kova_tessel_api::singleton() == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_tessel library is not installed");
	return create_rdma_gpu_worker(id, attributes, device_of(state), state.get_gpu_device());
}

std::unique_ptr<worker> make_comch_consumer(uint32_t id, const attribute_map &attributes, runtime_state &state)
{
	// Both comch types need the same library, so each repeats this check before using the
	// representor.
	if (dl::kova_comch_api::singleton() == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_comch library is not installed");
	return create_comch_consumer_worker(id, attributes, device_of(state), state.get_representor());
}

std::unique_ptr<worker> make_comch_producer(uint32_t id, const attribute_map &attributes, runtime_state &state)
{
	if (dl::kova_comch_api::singleton() == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_comch library is not installed");
	return create_comch_producer_worker(id, attributes, device_of(state), state.get_representor());
}

} // namespace

// The table is a function-local static built on the first call and kept for the program's life, so
// the returned span stays valid.
utility::span<const worker_type> shipped_worker_types()
{
	// One row per type: {"<type name>", <function building it>}.
	static const std::vector<worker_type> types{
		{"rdma_recv", make_rdma_recv},
		{"rdma_send", make_rdma_send},
		{"rdma_gpu_send", make_rdma_gpu_send},
		{"comch_consumer", make_comch_consumer},
		{"comch_producer", make_comch_producer},
		{"eth_recv",
		 [](uint32_t id, const attribute_map &attributes, runtime_state &state) {
			 // prepare_dpdk_ctx runs before get_dpdk_ctx so the context handed to the worker has
			 // been set up; eth_send takes no DPDK context.
			 state.prepare_dpdk_ctx();
			 return create_eth_recv_worker(id, attributes, state.get_devices()[0], state.get_dpdk_ctx());
		 }},
		{"eth_send",
		 [](uint32_t id, const attribute_map &attributes, runtime_state &state) {
			 return create_eth_send_worker(id, attributes, state.get_devices()[0]);
		 }},
		{"eth_bidir",
		 [](uint32_t id, const attribute_map &attributes, runtime_state &state) {
			 state.prepare_dpdk_ctx();
			 return create_eth_bidir_worker(id, attributes, state.get_devices()[0], state.get_dpdk_ctx());
		 }},
	};
	return types;
}

std::unique_ptr<worker> create_worker(utility::span<const worker_type> types, const std::string &type, uint32_t id,
				      const attribute_map &attributes, runtime_state &state)
{
	// Rows are checked in order and the first match wins, so a later row with the same name is
	// never reached.
	for (worker_type const &row : types) {
		if (row.name == type)
			return row.create(id, attributes, state);
	}
	// The requested name is escaped so control bytes in it print readably in the error message.
	KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unknown worker type: \"" + utility::escape_non_printable(type) + "\"");
}

std::unique_ptr<worker> create_worker(const std::string &type, uint32_t id, const attribute_map &attributes,
				      runtime_state &state)
{
	// Same lookup against the shipped table only.
	return create_worker(shipped_worker_types(), type, id, attributes, state);
}

} // namespace kova::bench::companion::worker

/*
 * Holds the devices, representor, GPU, DPDK context, companion connection and remote memory
 * definitions of one run, and opens or releases them through the KOVA SDK and the loaded GPU
 * library. A device is found by matching a devinfo list against one address, opened and appended;
 * a representor is then looked up among the last opened device's representors. The DPDK context is
 * built from device 0 and open_gpu_device creates it before asking for the GPU, so a GPU needs an
 * opened device. The destructor closes the SDK handles itself, and member destruction then
 * releases the owned companion objects.
 */
#include "runtime_state.hpp"

#include "companion/api/async_context.hpp"
#include "companion/api/connection.hpp"
#include "companion/remote_control.hpp"
#include "dl/kova_tessel_api.hpp"
#include "kova_exception.hpp"
#include "utility/dpdk_common.hpp"
#include "utility/kova_utils.hpp"

#include <kova/dev.h>
#include <kova/error.h>

#include <cstring>
#include <utility>

namespace kova::bench {
namespace {

// The getter fills a zeroed buffer of KOVA_DEVINFO_NAME_SIZE bytes and the result is compared as a
// NUL-terminated string; a failing getter counts as no match rather than an error.
bool has_name(const kova_devinfo *devinfo, const std::string &name,
	      kova_error (*query)(const kova_devinfo *, char *, uint32_t))
{
	char text[KOVA_DEVINFO_NAME_SIZE] = {};
	if (query(devinfo, text, sizeof(text)) != KOVA_SUCCESS)
		return false;
	return name == text;
}

bool matches_address(const kova_devinfo *devinfo, const std::string &address)
{
	uint8_t equal = 0;
	// The PCI address is tried first; when that comparison fails or differs, the same text is
	// tried as an InfiniBand name and then as an interface name, so one argument accepts any of
	// the three forms.
	if (kova_devinfo_is_equal_pci_addr(devinfo, address.c_str(), &equal) == KOVA_SUCCESS && equal != 0)
		return true;
	return has_name(devinfo, address, &kova_devinfo_get_ibdev_name) ||
	       has_name(devinfo, address, &kova_devinfo_get_iface_name);
}

bool can_filter_net_representors(const kova_devinfo *devinfo)
{
	uint8_t supported = 0;
	// A failed capability query counts as unsupported.
	return kova_devinfo_rep_cap_is_filter_net_supported(devinfo, &supported) == KOVA_SUCCESS && supported != 0;
}

const utility::remote_mmap_definition &definition_at(const std::vector<utility::remote_mmap_definition> &definitions,
						      uint32_t index, const char *empty_message)
{
	if (definitions.empty())
		KOVA_THROW(KOVA_ERROR_BAD_STATE, empty_message);
	// With 3 definitions, index 4 gives entry 1 and index 3 gives entry 0, so callers may pass
	// indices larger than the list.
	return definitions[index % definitions.size()];
}

} // namespace

// It is m_gpu_deleter's initial value, so the deleter pointer is never null.
kova_error runtime_state::empty_deleter(kova_gpu * /*gpu*/) noexcept
{
	return KOVA_SUCCESS;
}

runtime_state::runtime_state() = default;

runtime_state::~runtime_state()
{
	// The representor, found through the last opened device, is closed before the devices; return
	// codes are ignored so the destructor carries on with every handle.
	if (m_representor != nullptr) {
		static_cast<void>(kova_dev_rep_close(m_representor));
		m_representor = nullptr;
	}
	for (kova_dev *dev : m_devices)
		static_cast<void>(kova_dev_close(dev));
	m_devices.clear();

	// The GPU is released through the deleter recorded when it was opened.
	if (m_gpu != nullptr)
		static_cast<void>(m_gpu_deleter(m_gpu));
	// Members go in reverse order of declaration: DPDK context, request context, connection, then
	// the remote companion, which ends the remote process only once the connection is closed.
}

utility::span<kova_dev *> runtime_state::get_devices() const
{
	// The handles are shared with every reader; only the list itself is the state's own.
	return {const_cast<kova_dev **>(m_devices.data()), m_devices.size()};
}

void runtime_state::open_device_and_representor(const std::string &address,
						 const kova::optional<std::string> &representor)
{
	auto devices = utility::make_devinfo_list();
	const kova_devinfo *found = nullptr;
	for (kova_devinfo *devinfo : devices) {
		// When a representor is asked for, devices that cannot filter network representors are
		// skipped even if their address matches; the first match in list order wins.
		if (representor.has_value() && !can_filter_net_representors(devinfo))
			continue;
		if (matches_address(devinfo, address)) {
			found = devinfo;
			break;
		}
	}
	if (found == nullptr)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "No suitable device found matching address: " + address);

	// Reserving before the open means push_back cannot throw once the device is open, so an opened
	// handle always reaches m_devices and is closed by the destructor.
	m_devices.reserve(m_devices.size() + 1);
	kova_dev *dev = nullptr;
	// A nonzero kova_error is a failure, and the SDK's own code is thrown.
	if (kova_error const err = kova_dev_open(found, &dev))
		KOVA_THROW(err, "Failed to open kova device");
	m_devices.push_back(dev);

	if (representor.has_value())
		open_representor(*representor);
}

void runtime_state::open_representor(const std::string &address)
{
	// The last opened device is the one open_device_and_representor has just appended.
	kova_dev *dev = m_devices.empty() ? nullptr : m_devices.back();
	auto representors = utility::make_devinfo_rep_list_from_dev(dev);
	const kova_devinfo_rep *found = nullptr;
	for (kova_devinfo_rep *rep : representors) {
		uint8_t equal = 0;
		if (kova_devinfo_rep_is_equal_pci_addr(rep, address.c_str(), &equal) == KOVA_SUCCESS && equal != 0) {
			found = rep;
			break;
		}
	}
	if (found == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "No suitable representor found");

	kova_dev_rep *opened = nullptr;
	if (kova_error const err = kova_dev_rep_open(found, &opened))
		KOVA_THROW(err, "Unable to open device rep");
	// The new representor is opened before the previous one is closed, so a failed open leaves the
	// current representor in place.
	if (m_representor != nullptr)
		static_cast<void>(kova_dev_rep_close(m_representor));
	m_representor = opened;
}

void runtime_state::open_representor(kova_dev *dev)
{
	kova_devinfo_rep **list = nullptr;
	uint32_t count = 0;
	// KOVA_DEVINFO_REP_FILTER_ALL lists representors of every kind, and the first listed is the
	// one opened.
	if (kova_error const err = kova_devinfo_rep_create_list(dev, KOVA_DEVINFO_REP_FILTER_ALL, &list, &count))
		KOVA_THROW(err, "Unable to create representor dev list");
	utility::devinfo_rep_list const representors{list, count};
	if (representors.size() == 0)
		KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, "Unable to find representor dev");

	kova_dev_rep *opened = nullptr;
	if (kova_error const err = kova_dev_rep_open(*representors.begin(), &opened))
		KOVA_THROW(err, "Unable to open representor dev");
	// As above, the previous representor is closed only after the new one opened.
	if (m_representor != nullptr)
		static_cast<void>(kova_dev_rep_close(m_representor));
	m_representor = opened;
}

kova_dev_rep *runtime_state::get_representor() const noexcept
{
	return m_representor;
}

void runtime_state::set_input_remote_mmap_definitions(std::vector<utility::remote_mmap_definition> definitions)
{
	m_input_remote_mmaps = std::move(definitions);
}

void runtime_state::set_output_remote_mmap_definitions(std::vector<utility::remote_mmap_definition> definitions)
{
	m_output_remote_mmaps = std::move(definitions);
}

const std::vector<utility::remote_mmap_definition> &runtime_state::get_input_remote_mmap_definitions() const
{
	return m_input_remote_mmaps;
}

const std::vector<utility::remote_mmap_definition> &runtime_state::get_output_remote_mmap_definitions() const
{
	return m_output_remote_mmaps;
}

const utility::remote_mmap_definition &runtime_state::get_input_remote_mmap_definition(uint32_t index) const
{
	return definition_at(m_input_remote_mmaps, index,
			     "Tried to use an input remote mmap but no input mmaps have been created");
}

const utility::remote_mmap_definition &runtime_state::get_output_remote_mmap_definition(uint32_t index) const
{
	return definition_at(m_output_remote_mmaps, index,
			     "Tried to use an output remote mmap but no output mmaps have been created");
}

void runtime_state::add_output_remote_mmap_definition(utility::remote_mmap_definition definition)
{
	m_output_remote_mmaps.push_back(std::move(definition));
}

void runtime_state::add_output_remote_mmap_definitions(std::vector<utility::remote_mmap_definition> definitions)
{
	for (auto &definition : definitions)
		m_output_remote_mmaps.push_back(std::move(definition));
}

void runtime_state::set_remote_companion_lifetime_control(
	std::unique_ptr<companion::remote_control::remote_companion> companion)
{
	m_remote_companion = std::move(companion);
}

void runtime_state::set_companion_connection(std::unique_ptr<companion::api::connection> connection,
					     std::chrono::seconds silence_limit)
{
	// The previous connection outlives the previous context, which refers to it.
	auto previous = std::move(m_connection);
	m_connection = std::move(connection);
	m_connection_async = std::make_unique<companion::api::async::context>(m_connection.get(), silence_limit);
	previous.reset();
}

companion::api::connection *runtime_state::get_companion_connection() const noexcept
{
	return m_connection.get();
}

companion::api::async::context *runtime_state::get_companion_connection_async() const noexcept
{
	return m_connection_async.get();
}

uint64_t runtime_state::get_next_api_message_seq_num() const noexcept
{
	// fetch_add returns the old value, hence the + 1: a counter at 0 yields 1, then 2. The member
	// is mutable so this const method can advance it.
	return m_message_seq_num.fetch_add(1, std::memory_order_relaxed) + 1;
}

void runtime_state::prepare_dpdk_ctx()
{
	// Once the context exists, later calls return at once, so open_gpu_device can call this on
	// every GPU open.
	if (m_dpdk_ctx)
		return;
	if (m_devices.empty())
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unable to create dpdk context, no devices are created");
	auto context = utility::create_dpdk_context(m_devices.front());
	m_dpdk_ctx = std::move(context);
	m_dpdk_ctx->start_dev_port();
}

utility::dpdk_context *runtime_state::get_dpdk_ctx() const noexcept
{
	return m_dpdk_ctx.get();
}

void runtime_state::open_gpu_device(const std::string &address)
{
	// The DPDK context comes first, so without an opened device this throws
	// KOVA_ERROR_INVALID_VALUE before the GPU library is consulted.
	prepare_dpdk_ctx();

	const dl::kova_tessel_api *api = dl::kova_tessel_api::singleton();
	if (api == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_tessel library is not installed");

	kova_gpu *gpu = nullptr;
	if (kova_error const err = api->kova_gpu_create(address.c_str(), &gpu))
		KOVA_THROW(err, "Unable to get GPU handle");

	// The previous GPU is released only after the new handle was created, so a failed create keeps
	// the current GPU.
	if (m_gpu != nullptr)
		static_cast<void>(m_gpu_deleter(m_gpu));
	m_gpu = gpu;
	// The deleter comes from the same library that created the handle, replacing empty_deleter.
	m_gpu_deleter = api->kova_gpu_destroy;
}

kova_gpu *runtime_state::get_gpu_device() const noexcept
{
	return m_gpu;
}

} // namespace kova::bench

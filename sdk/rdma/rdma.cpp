// RDMA library, control path: instances, connection, settings and capabilities.
#include "rdma_details.hpp"
#include "rdma_internal.hpp"
#include "rdma_link.hpp"

#include <kova_internal/capability.hpp>
#include <kova_internal/ctx_kernel.hpp>

#include <kova/ctx.h>
#include <kova/dev.h>
#include <kova/error.h>
#include <kova/mtu.h>
#include <kova/rdma.h>

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <type_traits>

using kova::sdk::capability_answer;
using kova::sdk::capability_value;
using kova::sdk::control_call;
namespace rdma = kova::sdk::rdma;

// instance_of casts a kova_ctx pointer straight to kova_rdma. That cast is only valid if ctx is
// the first member of a standard-layout kova_rdma, and the tasks rely on the same layout when they
// use offsetof.
static_assert(std::is_standard_layout_v<kova_rdma>, "the tasks find their instance with offsetof");

namespace {

// Leaving the context in STARTING matters because kova_rdma_connect accepts no other state.
kova_error on_start(kova_ctx * /*ctx*/)
{
	// Running once the connection is established (rdma_link.cpp).
	return KOVA_ERROR_IN_PROGRESS;
}

// The callbacks below are given a ctx that kova_rdma_create registered with these ops. That ctx is
// the first member of its kova_rdma, so the cast recovers the owning instance.
kova_rdma *instance_of(kova_ctx *ctx) noexcept
{
	return reinterpret_cast<kova_rdma *>(ctx);
}

// The link exists only once kova_rdma_export has run, so an instance that was never exported has
// nothing to close. Stopping closes the link but keeps the object; only kova_rdma_destroy deletes
// it.
void on_stop(kova_ctx *ctx)
{
	if (kova_rdma *owner = instance_of(ctx); owner->link != nullptr)
		owner->link->close();
}

// Without a link no task can complete, so this reports 0. Otherwise the link's own poll result is
// returned.
uint8_t poll(kova_ctx *ctx)
{
	kova_rdma *owner = instance_of(ctx);
	if (owner->link == nullptr)
		return 0;
	return owner->link->poll();
}

// Arming fails while there is no link. Otherwise the link arms itself on the engine the context is
// attached to (ctx->pe).
bool arm(kova_ctx *ctx)
{
	kova_rdma *owner = instance_of(ctx);
	return owner->link != nullptr && owner->link->arm(ctx->pe);
}

// The ops are the name, start, stop, an empty third slot and arm. The async ops add poll as the
// progress hook.
constexpr kova::sdk::ctx_ops rdma_ops{"kova_rdma", on_start, on_stop, nullptr, arm};
constexpr kova::sdk::ctx_async_ops rdma_async_ops{poll};

// A setting is taken while the context is idle: KOVA_ERROR_INVALID_VALUE for null or out of range,
// KOVA_ERROR_BAD_STATE otherwise.
kova_error check_setting(const kova_rdma *rdma, bool valid)
{
	// Null and range are checked before state. An out-of-range value on a running instance
	// therefore yields KOVA_ERROR_INVALID_VALUE, not KOVA_ERROR_BAD_STATE.
	if (rdma == nullptr || !valid)
		return KOVA_ERROR_INVALID_VALUE;
	if (rdma->ctx.state != KOVA_CTX_STATE_IDLE)
		return KOVA_ERROR_BAD_STATE;
	return KOVA_SUCCESS;
}

// Stores the setting when check_setting accepts it.
template <typename T>
kova_error set_setting(kova_rdma *rdma, T kova_rdma::*field, T value, bool valid)
{
	// The field, given as a pointer to member, is written only after both checks pass. A refused
	// call leaves the previous value in place.
	if (kova_error const err = check_setting(rdma, valid))
		return err;
	rdma->*field = value;
	return KOVA_SUCCESS;
}

// Getters have no state check, so they can read while the context runs. On null they return
// KOVA_ERROR_INVALID_VALUE and leave *out untouched.
template <typename T>
kova_error get_setting(const kova_rdma *rdma, T kova_rdma::*field, T *out)
{
	if (rdma == nullptr || out == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	*out = rdma->*field;
	return KOVA_SUCCESS;
}

// A path MTU of enum kova_mtu_size; the raw Ethernet frame size is no RDMA path MTU.
bool valid_mtu(uint32_t mtu)
{
	// Only an upper bound is checked, against the largest path MTU value of the enum.
	return mtu <= KOVA_MTU_SIZE_4K_BYTES;
}

} // namespace

// Arguments are checked before the forced result, so kova_test_force_result affects only
// well-formed calls. A forced result returns before anything is allocated. The link is not created
// here but on the first export.
KOVA_EXPORT kova_error kova_rdma_create(kova_dev *dev, kova_rdma **rdma)
{
	if (dev == nullptr || rdma == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_rdma_create"))
		return forced;
	// The {} value-initialises the object, so fields not set below (link, grh_enabled, gid_index,
	// sl) start zero or null unless the type gives them defaults.
	auto *created = new (std::nothrow) kova_rdma{};
	if (created == nullptr)
		return KOVA_ERROR_NO_MEMORY;
	kova::sdk::ctx_init(&created->ctx, &rdma_ops, dev);
	kova::sdk::ctx_set_async(&created->ctx, &rdma_async_ops);
	kova::sdk::task_kind_init<kova_rdma_task_receive>(&created->receive, &created->ctx, "receive",
							  rdma::execute_receive, 0);
	kova::sdk::task_kind_init<kova_rdma_task_send>(&created->send, &created->ctx, "send", rdma::execute_send, 0);
	// The embedded connection points back to its instance, and kova_rdma_connect accepts no other
	// connection object.
	created->connection.owner = created;
	created->send_queue_size = rdma::default_queue_size;
	created->recv_queue_size = rdma::default_queue_size;
	created->max_send_buf_list_len = 1;
	created->dst_buf_list_len = 1;
	created->transport_type = KOVA_RDMA_TRANSPORT_TYPE_RC;
	created->mtu = KOVA_MTU_SIZE_1K_BYTES;
	created->permissions = KOVA_RDMA_PERMISSION_LOCAL_READ_WRITE;
	// Relaxed stores are enough here because the object is not reachable by anyone until *rdma is
	// written.
	created->gpu_handle.fd.store(-1, std::memory_order_relaxed);
	created->gpu_handle.lost.store(0, std::memory_order_relaxed);
	*rdma = created;
	return KOVA_SUCCESS;
}

// If ctx_release refuses, for example while tasks are in flight, nothing is freed and the error is
// returned. The link is deleted before the instance that holds the pointer to it.
KOVA_EXPORT kova_error kova_rdma_destroy(kova_rdma *rdma)
{
	if (rdma == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_rdma_destroy"))
		return forced;
	if (kova_error const err = kova::sdk::ctx_release(&rdma->ctx))
		return err;
	delete rdma->link;
	delete rdma;
	return KOVA_SUCCESS;
}

// Null maps to null, so a chained call fails on its own null check.
KOVA_EXPORT kova_ctx *kova_rdma_as_ctx(kova_rdma *rdma)
{
	return rdma == nullptr ? nullptr : &rdma->ctx;
}

// Export is allowed both before and after start. The link is created once and reused, so repeated
// exports call export_details on the same link. The returned details point into the link's storage
// and stay valid until kova_rdma_destroy. The outputs are written only on success.
KOVA_EXPORT kova_error kova_rdma_export(kova_rdma *rdma, const void **local_details, size_t *local_details_size,
					kova_rdma_connection **connection)
{
	if (rdma == nullptr || local_details == nullptr || local_details_size == nullptr || connection == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_rdma_export"))
		return forced;
	if (rdma->ctx.state != KOVA_CTX_STATE_IDLE && rdma->ctx.state != KOVA_CTX_STATE_STARTING)
		return KOVA_ERROR_BAD_STATE;
	if (rdma->link == nullptr) {
		rdma->link = new (std::nothrow) rdma::link{rdma};
		if (rdma->link == nullptr)
			return KOVA_ERROR_NO_MEMORY;
	}
	if (kova_error const err = rdma->link->export_details(kova_dev_as_devinfo(rdma->ctx.dev)))
		return err;
	*local_details = rdma->link->local_bytes().data();
	*local_details_size = rdma->link->local_bytes().size();
	*connection = &rdma->connection;
	return KOVA_SUCCESS;
}

// The remote details are decoded before the state is checked, so malformed details give
// KOVA_ERROR_INVALID_VALUE in any state. A connect then needs STARTING and a link on which export
// has succeeded.
KOVA_EXPORT kova_error kova_rdma_connect(kova_rdma *rdma, const void *remote_details, size_t remote_details_size,
					 kova_rdma_connection *connection)
{
	if (rdma == nullptr || remote_details == nullptr || connection != &rdma->connection)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_rdma_connect"))
		return forced;
	rdma::details remote{};
	if (!rdma::decode_details(remote_details, remote_details_size, remote))
		return KOVA_ERROR_INVALID_VALUE;
	if (rdma->ctx.state != KOVA_CTX_STATE_STARTING || rdma->link == nullptr || !rdma->link->exported())
		return KOVA_ERROR_BAD_STATE;
	return rdma->link->connect(remote);
}

// Each query passes its own function name with the built-in constant, so
// kova_test_override_capability can replace the answer per query. Both queue-size queries share
// rdma::max_queue_size, the same bound the queue-size setters enforce.
KOVA_EXPORT kova_error kova_rdma_cap_get_max_recv_queue_size(const kova_devinfo *devinfo, uint32_t *max_recv_queue_size)
{
	return kova::sdk::query_value(devinfo, "kova_rdma_cap_get_max_recv_queue_size", rdma::max_queue_size,
				      max_recv_queue_size);
}

KOVA_EXPORT kova_error kova_rdma_cap_get_max_send_queue_size(const kova_devinfo *devinfo, uint32_t *max_send_queue_size)
{
	return kova::sdk::query_value(devinfo, "kova_rdma_cap_get_max_send_queue_size", rdma::max_queue_size,
				      max_send_queue_size);
}

KOVA_EXPORT kova_error kova_rdma_cap_get_max_send_buf_list_len(const kova_devinfo *devinfo,
							       uint32_t *max_send_buf_list_len)
{
	return kova::sdk::query_value(devinfo, "kova_rdma_cap_get_max_send_buf_list_len", rdma::max_buf_list_len,
				      max_send_buf_list_len);
}

KOVA_EXPORT kova_error kova_rdma_cap_get_max_message_size(const kova_devinfo *devinfo, uint32_t *max_message_size)
{
	return kova::sdk::query_value(devinfo, "kova_rdma_cap_get_max_message_size", rdma::max_message_size,
				      max_message_size);
}

KOVA_EXPORT kova_error kova_rdma_cap_get_gid_table_size(const kova_devinfo *devinfo, uint32_t *gid_table_size)
{
	return kova::sdk::query_value(devinfo, "kova_rdma_cap_get_gid_table_size", rdma::gid_table_size,
				      gid_table_size);
}

KOVA_EXPORT kova_error kova_rdma_cap_get_gid(const kova_devinfo *devinfo, uint32_t start_index, uint32_t num_entries,
					     struct kova_rdma_gid *gid_array)
{
	// The table size comes from the overridable query, so an overridden size also bounds which
	// entries can be read.
	uint32_t table_size = 0;
	if (gid_array == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const err = kova_rdma_cap_get_gid_table_size(devinfo, &table_size))
		return err;
	// The test compares against table_size - start_index so that start_index + num_entries cannot
	// overflow. For example, with a table of 4, start 2 and count 3, 3 > 2 is rejected, while
	// start 2 and count 2 passes.
	if (num_entries == 0 || start_index >= table_size || num_entries > table_size - start_index)
		return KOVA_ERROR_INVALID_VALUE;
	// Every requested entry gets the same gid in the IPv4-mapped IPv6 form: ten zero bytes, two
	// 0xff bytes, then the four listen-address bytes as they lie in memory.
	uint32_t const address = rdma::listen_address(devinfo);
	for (uint32_t i = 0; i < num_entries; ++i) {
		kova_rdma_gid gid{};
		gid.raw[10] = 0xff;
		gid.raw[11] = 0xff;
		std::memcpy(gid.raw + 12, &address, sizeof(address));
		gid_array[i] = gid;
	}
	return KOVA_SUCCESS;
}

// RC is supported and DC is not, and each is answered under its own name so a test can override
// one without the other. Any other type is invalid.
KOVA_EXPORT kova_error kova_rdma_cap_transport_type_is_supported(const kova_devinfo *devinfo, uint32_t transport_type)
{
	if (devinfo == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (transport_type == KOVA_RDMA_TRANSPORT_TYPE_RC)
		return capability_answer("kova_rdma_cap_transport_type_is_supported(RC)", KOVA_SUCCESS);
	if (transport_type == KOVA_RDMA_TRANSPORT_TYPE_DC)
		return capability_answer("kova_rdma_cap_transport_type_is_supported(DC)", KOVA_ERROR_NOT_SUPPORTED);
	return KOVA_ERROR_INVALID_VALUE;
}

// The forced result is consulted before rdma is checked for null, so an injected result is
// returned even for a null instance. The accepted range is 1 to rdma::max_queue_size.
KOVA_EXPORT kova_error kova_rdma_set_send_queue_size(kova_rdma *rdma, uint32_t send_queue_size)
{
	if (kova_error const forced = control_call("kova_rdma_set_send_queue_size", true, send_queue_size))
		return forced;
	return set_setting(rdma, &kova_rdma::send_queue_size, send_queue_size,
			   send_queue_size >= 1 && send_queue_size <= rdma::max_queue_size);
}

KOVA_EXPORT kova_error kova_rdma_set_recv_queue_size(kova_rdma *rdma, uint32_t recv_queue_size)
{
	if (kova_error const forced = control_call("kova_rdma_set_recv_queue_size", true, recv_queue_size))
		return forced;
	return set_setting(rdma, &kova_rdma::recv_queue_size, recv_queue_size,
			   recv_queue_size >= 1 && recv_queue_size <= rdma::max_queue_size);
}

// This setter, like those for grh_enabled and sl, makes no control_call, so a forced result never
// applies to it.
KOVA_EXPORT kova_error kova_rdma_set_max_send_buf_list_len(kova_rdma *rdma, uint32_t max_send_buf_list_len)
{
	return set_setting(rdma, &kova_rdma::max_send_buf_list_len, max_send_buf_list_len,
			   max_send_buf_list_len >= 1 && max_send_buf_list_len <= rdma::max_buf_list_len);
}

// The range check admits RC and DC, but the capability answer then refuses DC with
// KOVA_ERROR_NOT_SUPPORTED unless it is overridden. check_setting runs first, so rdma->ctx is
// never read through a null rdma.
KOVA_EXPORT kova_error kova_rdma_set_transport_type(kova_rdma *rdma, uint32_t transport_type)
{
	if (kova_error const forced = control_call("kova_rdma_set_transport_type", true, transport_type))
		return forced;
	if (kova_error const err = check_setting(rdma, transport_type <= KOVA_RDMA_TRANSPORT_TYPE_DC))
		return err;
	if (kova_error const supported =
		    kova_rdma_cap_transport_type_is_supported(kova_dev_as_devinfo(rdma->ctx.dev), transport_type))
		return supported;
	rdma->transport_type = transport_type;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_rdma_set_mtu(kova_rdma *rdma, uint32_t mtu)
{
	if (kova_error const forced = control_call("kova_rdma_set_mtu", true, mtu))
		return forced;
	return set_setting(rdma, &kova_rdma::mtu, mtu, valid_mtu(mtu));
}

KOVA_EXPORT kova_error kova_rdma_set_permissions(kova_rdma *rdma, uint32_t permissions)
{
	if (kova_error const forced = control_call("kova_rdma_set_permissions", true, permissions))
		return forced;
	// Only the low four bits may be set. For example, 0x3 passes but 0x10 is refused.
	return set_setting(rdma, &kova_rdma::permissions, permissions, (permissions & ~0xFU) == 0);
}

KOVA_EXPORT kova_error kova_rdma_set_grh_enabled(kova_rdma *rdma, uint8_t grh_enabled)
{
	return set_setting(rdma, &kova_rdma::grh_enabled, grh_enabled, grh_enabled <= 1);
}

KOVA_EXPORT kova_error kova_rdma_set_gid_index(kova_rdma *rdma, uint32_t gid_index)
{
	if (kova_error const forced = control_call("kova_rdma_set_gid_index", true, gid_index))
		return forced;
	// A null instance or a failed size query leaves table_size at 0, so every index fails the
	// check. With a table of 4, only indices 0 to 3 are accepted.
	uint32_t table_size = 0;
	if (rdma != nullptr &&
	    kova_rdma_cap_get_gid_table_size(kova_dev_as_devinfo(rdma->ctx.dev), &table_size) != KOVA_SUCCESS)
		table_size = 0;
	return set_setting(rdma, &kova_rdma::gid_index, gid_index, gid_index < table_size);
}

KOVA_EXPORT kova_error kova_rdma_set_sl(kova_rdma *rdma, uint32_t sl)
{
	// The service level accepts 0 to 15, the values that fit in four bits.
	return set_setting(rdma, &kova_rdma::sl, sl, sl <= 15);
}

KOVA_EXPORT kova_error kova_rdma_get_send_queue_size(const kova_rdma *rdma, uint32_t *send_queue_size)
{
	return get_setting(rdma, &kova_rdma::send_queue_size, send_queue_size);
}

KOVA_EXPORT kova_error kova_rdma_get_recv_queue_size(const kova_rdma *rdma, uint32_t *recv_queue_size)
{
	return get_setting(rdma, &kova_rdma::recv_queue_size, recv_queue_size);
}

KOVA_EXPORT kova_error kova_rdma_get_max_send_buf_list_len(const kova_rdma *rdma, uint32_t *max_send_buf_list_len)
{
	return get_setting(rdma, &kova_rdma::max_send_buf_list_len, max_send_buf_list_len);
}

KOVA_EXPORT kova_error kova_rdma_get_transport_type(const kova_rdma *rdma, uint32_t *transport_type)
{
	return get_setting(rdma, &kova_rdma::transport_type, transport_type);
}

KOVA_EXPORT kova_error kova_rdma_get_mtu(const kova_rdma *rdma, uint32_t *mtu)
{
	return get_setting(rdma, &kova_rdma::mtu, mtu);
}

KOVA_EXPORT kova_error kova_rdma_get_permissions(const kova_rdma *rdma, uint32_t *permissions)
{
	return get_setting(rdma, &kova_rdma::permissions, permissions);
}

KOVA_EXPORT kova_error kova_rdma_get_grh_enabled(const kova_rdma *rdma, uint8_t *grh_enabled)
{
	return get_setting(rdma, &kova_rdma::grh_enabled, grh_enabled);
}

KOVA_EXPORT kova_error kova_rdma_get_gid_index(const kova_rdma *rdma, uint32_t *gid_index)
{
	return get_setting(rdma, &kova_rdma::gid_index, gid_index);
}

KOVA_EXPORT kova_error kova_rdma_get_sl(const kova_rdma *rdma, uint32_t *sl)
{
	return get_setting(rdma, &kova_rdma::sl, sl);
}

// The returned handle is embedded in the instance, so it lives exactly as long as the instance
// does.
KOVA_EXPORT kova_error kova_rdma_get_gpu_handle(kova_rdma *rdma, kova_gpu_dev_rdma **gpu_rdma)
{
	if (rdma == nullptr || gpu_rdma == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_rdma_get_gpu_handle"))
		return forced;
	// Only an instance whose data path is on a GPU has a GPU handle.
	if (rdma->ctx.gpu_datapath == nullptr)
		return KOVA_ERROR_BAD_STATE;
	*gpu_rdma = &rdma->gpu_handle;
	return KOVA_SUCCESS;
}

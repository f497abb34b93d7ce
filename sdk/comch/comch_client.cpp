// Comch clients: a context that connects to the server of its name when it starts (starting the
// server when none runs), runs once the server welcomed it, and from then on, inside
// kova_pe_progress of its engine, reads the server's announcements and messages and sends its
// own messages (send tasks). It goes idle, with its state-change callback, when the server ends
// its channel.
#include "comch_internal.hpp"

#include <kova_internal/capability.hpp>
#include <kova_internal/error_reason.hpp>

#include <kova/ctx.h>
#include <kova/dev.h>
#include <kova/error.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

using kova::sdk::control_call;
namespace comch = kova::sdk::comch;

namespace kova::sdk::comch {

// Sends one packet of the given kind over the server channel, passing any descriptors along with
// it. It returns false when the channel is already closed (fd below zero) or when send_packet
// fails, so callers need not check the connection first.
bool client_send(kova_comch_client *client, op kind, uint32_t id, const void *payload, uint32_t len, const int *fds,
		 int num_fds) noexcept
{
	return client->fd >= 0 && send_packet(client->fd, kind, id, payload, len, fds, num_fds);
}

// Each call must be matched by one client_drop_user. While users remain, kova_comch_client_destroy
// only marks the client destroyed and leaves the freeing to the last drop.
void client_add_user(kova_comch_client *client) noexcept
{
	std::lock_guard const lock{client->users_mutex};
	++client->users;
}

namespace {

// Unmaps each announced ring and closes both of its bell descriptors, then deletes the client.
// Only slots below num_remotes are touched, because on_announce fills the slots in order and never
// reuses one.
void free_client(kova_comch_client *client) noexcept
{
	for (uint32_t i = 0; i < client->num_remotes; ++i) {
		::munmap(client->remotes[i].ring, comch::ring_bytes);
		::close(client->remotes[i].consumer_bell);
		::close(client->remotes[i].producer_bell);
	}
	delete client;
}

} // namespace

// The decision is made under users_mutex, but free_client runs after the lock is released, because
// freeing deletes the client and the mutex with it.
void client_drop_user(kova_comch_client *client) noexcept
{
	bool last = false;
	{
		std::lock_guard const lock{client->users_mutex};
		// Example: users 1 and destroyed true gives last = true, so this call frees the client.
		// Users 1 and destroyed false leaves users at 0, and destroy will then see zero users and
		// free the client itself.
		last = --client->users == 0 && client->destroyed;
	}
	if (last)
		free_client(client);
}

// Slots that have expired still match their id. The acquire load pairs with the release store in
// on_announce, so a slot found here already has its ring and bells set. An id of zero never
// matches.
remote_consumer *find_remote(kova_comch_client *client, uint32_t consumer_id) noexcept
{
	if (consumer_id == 0)
		return nullptr;
	for (remote_consumer &remote : client->remotes) {
		if (remote.id.load(std::memory_order_acquire) == consumer_id)
			return &remote;
	}
	return nullptr;
}

} // namespace kova::sdk::comch

namespace {

// Every context handed to these ops was created by kova_comch_client_create, so it is taken as the
// client that embeds it.
kova_comch_client *client_of(kova_ctx *ctx) noexcept
{
	return reinterpret_cast<kova_comch_client *>(ctx);
}

// Closes the channel at most once. An fd of -1 is the disconnected mark, and client_send,
// read_channel, poll_client and run_send all test for it.
void close_channel(kova_comch_client *client) noexcept
{
	if (client->fd >= 0) {
		::close(client->fd);
		client->fd = -1;
	}
}

// Waits (bounded) for the server's welcome; false when the channel closed first.
bool await_welcome(kova_comch_client *client) noexcept
{
	// Waits up to five seconds. A timeout or a poll error fails at once. A hangup makes poll
	// return 1, but the recv below then reads short and fails.
	pollfd p{client->fd, POLLIN, 0};
	if (::poll(&p, 1, 5000) != 1)
		return false;
	comch::packet_header header{};
	// The welcome is a bare header read without blocking. A short read or any other kind counts as
	// no welcome, and the header's id becomes client_id.
	ssize_t const n = ::recv(client->fd, &header, sizeof(header), MSG_DONTWAIT);
	if (n != static_cast<ssize_t>(sizeof(header)) || header.kind != comch::op::welcome)
		return false;
	client->client_id = header.id;
	return true;
}

// A connect that fails returns IO_FAILED at once; only a missing welcome is retried, up to three
// times. IN_PROGRESS leaves the context starting, and poll_client finishes the start because fd is
// then open.
kova_error start_client(kova_ctx *ctx)
{
	kova_comch_client *client = client_of(ctx);
	// A server that is ending may take the connection and close it: join the next one.
	for (int attempt = 0; attempt < 3; ++attempt) {
		client->fd = comch::connect_to_server(client->name);
		if (client->fd < 0)
			return KOVA_ERROR_IO_FAILED;
		if (await_welcome(client))
			return KOVA_ERROR_IN_PROGRESS; // running from the next progress on
		close_channel(client);
	}
	return KOVA_ERROR_IO_FAILED;
}

// Only the channel is closed here. Queued sends are failed by poll_client while the context is
// stopping.
void stop_client(kova_ctx *ctx)
{
	close_channel(client_of(ctx));
}

// Completes queued sends oldest first. out_tail is cleared once the list empties, so a send that
// run_send adds from a completion callback starts a fresh list.
void fail_outgoing(kova_comch_client *client, kova_error status)
{
	while (kova_comch_task_send *task = client->out_head) {
		client->out_head = task->next_out;
		if (client->out_head == nullptr)
			client->out_tail = nullptr;
		kova::sdk::task_complete(&task->task, status);
	}
}

// The ring descriptor is closed right after mmap, since the mapping outlives it. When mapping
// fails or all max_remote_consumers slots are in use, the bell descriptors are closed too and the
// announcement is dropped without a callback.
void on_announce(kova_comch_client *client, uint32_t id, const int *fds)
{
	void *ring = ::mmap(nullptr, comch::ring_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[comch::fd_ring], 0);
	::close(fds[comch::fd_ring]);
	if (ring == MAP_FAILED || client->num_remotes == comch::max_remote_consumers) {
		if (ring != MAP_FAILED)
			::munmap(ring, comch::ring_bytes);
		::close(fds[comch::fd_consumer_bell]);
		::close(fds[comch::fd_producer_bell]);
		return;
	}
	comch::remote_consumer &slot = client->remotes[client->num_remotes++];
	slot.ring = ring;
	slot.consumer_bell = fds[comch::fd_consumer_bell];
	slot.producer_bell = fds[comch::fd_producer_bell];
	slot.expired = false;
	// The id is stored last, with release order, so a lookup on another thread can match it only
	// after the ring and bells are visible.
	slot.id.store(id, std::memory_order_release);
	if (client->new_consumer_cb != nullptr)
		client->new_consumer_cb(reinterpret_cast<kova_comch_event_consumer *>(client), &client->connection, id);
}

// Marks the first unexpired slot with this id as expired and calls the callback once. A repeated
// or unknown id does nothing. The relaxed load is enough because ids are stored by on_announce on
// this same progress path.
void on_expired(kova_comch_client *client, uint32_t id)
{
	for (uint32_t i = 0; i < client->num_remotes; ++i) {
		comch::remote_consumer &slot = client->remotes[i];
		if (slot.id.load(std::memory_order_relaxed) != id || slot.expired)
			continue;
		slot.expired = true;
		if (client->expired_consumer_cb != nullptr)
			client->expired_consumer_cb(reinterpret_cast<kova_comch_event_consumer *>(client),
						    &client->connection, id);
		return;
	}
}

// The server ended the channel: the client is no longer connected.
void on_disconnected(kova_comch_client *client)
{
	// Queued sends fail with CONNECTION_ABORTED. The context goes idle here only when no task is
	// in flight; otherwise poll_client does it once num_inflight reaches zero.
	close_channel(client);
	fail_outgoing(client, KOVA_ERROR_CONNECTION_ABORTED);
	if (client->ctx.state != KOVA_CTX_STATE_IDLE && client->ctx.num_inflight == 0)
		kova::sdk::ctx_set_state(&client->ctx, KOVA_CTX_STATE_IDLE);
}

// Reads what the server sent; 1 when anything arrived.
uint8_t read_channel(kova_comch_client *client)
{
	uint8_t did = 0;
	alignas(comch::packet_header) std::byte buffer[comch::max_packet];
	// At most 64 packets per call, so a busy server cannot keep one progress call from returning.
	for (int i = 0; i < 64 && client->fd >= 0; ++i) {
		iovec iov{buffer, sizeof(buffer)};
		alignas(cmsghdr) char control[comch::fds_control_size];
		msghdr msg{};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		// MSG_CMSG_CLOEXEC keeps passed descriptors from surviving an exec. EAGAIN and EINTR end
		// the read with nothing lost. Any other error, or a return of 0 when the server closes,
		// falls through as a packet shorter than a header.
		ssize_t const n = ::recvmsg(client->fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return did;
		did = 1;
		int passed[comch::num_ring_fds];
		// Descriptors are collected before the kind is looked at, so any that an announce does not
		// keep are closed below, whatever the packet was.
		int const num_passed = n >= 0 ? comch::take_fds(msg, passed) : 0;
		comch::packet_header header{};
		if (n >= static_cast<ssize_t>(sizeof(header)))
			std::memcpy(&header, buffer, sizeof(header));
		// An announce is honoured only with exactly num_ring_fds descriptors. One with fewer
		// reaches the switch and is ignored after its descriptors are closed.
		if (header.kind == comch::op::consumer_announce && num_passed == comch::num_ring_fds) {
			on_announce(client, header.id, passed);
			continue;
		}
		for (int i = 0; i < num_passed; ++i)
			::close(passed[i]);
		// A read shorter than a header, including end of stream and errors, means the server ended
		// the channel.
		if (n < static_cast<ssize_t>(sizeof(comch::packet_header))) {
			on_disconnected(client);
			return did;
		}
		switch (header.kind) {
		case comch::op::consumer_announce:
			break;
		case comch::op::consumer_expired:
			on_expired(client, header.id);
			break;
		// The payload follows the header in this stack buffer, so the pointer given to msg_recv_cb
		// is valid only during the call.
		case comch::op::message:
			client->live_counters[KOVA_COMCH_COUNTER_RECEIVED_MESSAGES].fetch_add(1, std::memory_order_relaxed);
			client->live_counters[KOVA_COMCH_COUNTER_RECEIVED_BYTES].fetch_add(header.len,
											   std::memory_order_relaxed);
			if (client->msg_recv_cb != nullptr)
				client->msg_recv_cb(reinterpret_cast<kova_comch_event_msg_recv *>(client),
						    reinterpret_cast<uint8_t *>(buffer + sizeof(header)), header.len,
						    &client->connection);
			break;
		default:
			break;
		}
	}
	return did;
}

// Per progress call, in order: finish a pending start, fail everything while stopping, send queued
// messages in order, read the channel, then go idle if disconnected with nothing in flight.
uint8_t poll_client(kova_ctx *ctx)
{
	kova_comch_client *client = client_of(ctx);
	uint8_t did = 0;
	// start_client left fd open after the welcome, so the first progress moves the context to
	// running.
	if (ctx->state == KOVA_CTX_STATE_STARTING && client->fd >= 0) {
		kova::sdk::ctx_set_state(ctx, KOVA_CTX_STATE_RUNNING);
		did = 1;
	}
	// While stopping, nothing is sent or read. Each queued send completes with SHUTDOWN, and 1 is
	// returned on every such call.
	if (ctx->state == KOVA_CTX_STATE_STOPPING) {
		fail_outgoing(client, KOVA_ERROR_SHUTDOWN);
		return 1;
	}
	while (kova_comch_task_send *task = client->out_head) {
		client->out_head = task->next_out;
		if (client->out_head == nullptr)
			client->out_tail = nullptr;
		// Each send is unlinked before it completes, so its callback may resubmit it onto the
		// list. Once the channel is closed, client_send fails, and every remaining send completes
		// with IO_FAILED.
		bool const sent = comch::client_send(client, comch::op::message, 0, task->msg, task->len);
		if (sent) {
			client->live_counters[KOVA_COMCH_COUNTER_SENT_MESSAGES].fetch_add(1, std::memory_order_relaxed);
			client->live_counters[KOVA_COMCH_COUNTER_SENT_BYTES].fetch_add(task->len, std::memory_order_relaxed);
		}
		kova::sdk::task_complete(&task->task, sent ? KOVA_SUCCESS : KOVA_ERROR_IO_FAILED);
		did = 1;
	}
	if (client->fd >= 0)
		did |= read_channel(client);
	// Disconnected while sends were still on their way: idle once they are all delivered.
	if (client->fd < 0 && ctx->state == KOVA_CTX_STATE_RUNNING && ctx->num_inflight == 0) {
		kova::sdk::ctx_set_state(ctx, KOVA_CTX_STATE_IDLE);
		did = 1;
	}
	return did;
}

// A send task goes out with the next progress.
kova_error run_send(kova_task *task)
{
	// Refused unless the context is running and connected. Otherwise the task joins the tail of
	// the queue, and IN_PROGRESS means its completion comes from poll_client.
	auto *send = kova::sdk::task_cast<kova_comch_task_send>(task);
	kova_comch_client *client = client_of(task->kind->ctx);
	if (client->ctx.state != KOVA_CTX_STATE_RUNNING || client->fd < 0)
		return KOVA_ERROR_NOT_CONNECTED;
	send->next_out = nullptr;
	if (client->out_tail != nullptr)
		client->out_tail->next_out = send;
	else
		client->out_head = send;
	client->out_tail = send;
	return KOVA_ERROR_IN_PROGRESS;
}

constexpr kova::sdk::ctx_ops client_ops{"kova_comch_client", start_client, stop_client};
constexpr kova::sdk::ctx_async_ops client_async_ops{poll_client, true};

} // namespace

KOVA_EXPORT kova_error kova_comch_connection_set_user_data(kova_comch_connection *connection, kova_data user_data)
{
	if (connection == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	connection->user_data = user_data;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_data kova_comch_connection_get_user_data(const kova_comch_connection *connection)
{
	return connection != nullptr ? connection->user_data : kova_data{};
}

KOVA_EXPORT kova_comch_client *kova_comch_client_get_client_ctx(const kova_comch_connection *connection)
{
	return connection != nullptr ? connection->client : nullptr;
}

// control_call may force an error before any other check. The name is truncated to fit, and its
// last byte stays zero from the value-initialised client. An fd of -1 starts the client
// disconnected, and connection.client is the back pointer used by the connection getters.
KOVA_EXPORT kova_error kova_comch_client_create(kova_dev *dev, const char *server_name, kova_comch_client **client)
{
	kova::sdk::clear_error_reason();
	if (dev == nullptr || server_name == nullptr || client == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_comch_client_create"))
		return forced;
	// The meeting place is the start's to check: it may change until then.
	if (!comch::valid_name(server_name))
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_comch_cap_client_is_supported(kova_dev_as_devinfo(dev)) != KOVA_SUCCESS)
		return KOVA_ERROR_NOT_SUPPORTED;
	auto *created = new (std::nothrow) kova_comch_client{};
	if (created == nullptr)
		return KOVA_ERROR_NO_MEMORY;
	kova::sdk::ctx_init(&created->ctx, &client_ops, dev);
	kova::sdk::ctx_set_async(&created->ctx, &client_async_ops);
	kova::sdk::task_kind_init<kova_comch_task_send>(&created->send_kind, &created->ctx, "send", run_send, 0);
	created->dev = dev;
	std::strncpy(created->name, server_name, sizeof(created->name) - 1);
	created->max_msg_size = comch::max_msg_size;
	created->recv_queue_size = comch::default_recv_queue_size;
	created->fd = -1;
	created->connection.client = created;
	*client = created;
	return KOVA_SUCCESS;
}

// When ctx_release fails, its error is returned and the client is left untouched. destroyed is set
// under users_mutex, so a concurrent client_drop_user either sees it and frees the client, or
// leaves freeing to this call.
KOVA_EXPORT kova_error kova_comch_client_destroy(kova_comch_client *client)
{
	if (client == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_comch_client_destroy"))
		return forced;
	if (kova_error const err = kova::sdk::ctx_release(&client->ctx))
		return err;
	close_channel(client);
	{
		std::lock_guard const lock{client->users_mutex};
		client->destroyed = true;
		// Freed by the last producer or consumer destroyed (comch_internal.hpp).
		if (client->users != 0)
			return KOVA_SUCCESS;
	}
	comch::free_client(client);
	return KOVA_SUCCESS;
}

// Allowed only while idle, within 1 to comch::max_msg_size. kova_comch_client_task_send_alloc_init
// checks each message against this size.
KOVA_EXPORT kova_error kova_comch_client_set_max_msg_size(kova_comch_client *client, uint32_t max_msg_size)
{
	if (client == nullptr || max_msg_size == 0 || max_msg_size > comch::max_msg_size)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_comch_client_set_max_msg_size", true, max_msg_size))
		return forced;
	if (client->ctx.state != KOVA_CTX_STATE_IDLE)
		return KOVA_ERROR_BAD_STATE;
	client->max_msg_size = max_msg_size;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_comch_client_get_max_msg_size(const kova_comch_client *client, uint32_t *max_msg_size)
{
	if (client == nullptr || max_msg_size == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	*max_msg_size = client->max_msg_size;
	return KOVA_SUCCESS;
}

// Allowed only while idle, within 1 to comch::max_recv_queue_size.
KOVA_EXPORT kova_error kova_comch_client_set_recv_queue_size(kova_comch_client *client, uint32_t recv_queue_size)
{
	if (client == nullptr || recv_queue_size == 0 || recv_queue_size > comch::max_recv_queue_size)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_comch_client_set_recv_queue_size", true, recv_queue_size))
		return forced;
	if (client->ctx.state != KOVA_CTX_STATE_IDLE)
		return KOVA_ERROR_BAD_STATE;
	client->recv_queue_size = recv_queue_size;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_comch_client_get_recv_queue_size(const kova_comch_client *client,
							     uint32_t *recv_queue_size)
{
	if (client == nullptr || recv_queue_size == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	*recv_queue_size = client->recv_queue_size;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_comch_client_get_device(const kova_comch_client *client, kova_dev **dev)
{
	if (client == nullptr || dev == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	*dev = client->dev;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_ctx *kova_comch_client_as_ctx(kova_comch_client *client)
{
	return client != nullptr ? &client->ctx : nullptr;
}

KOVA_EXPORT kova_error kova_comch_client_get_connection(const kova_comch_client *client,
							kova_comch_connection **connection)
{
	if (client == nullptr || connection == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	// The connection exists to callers only while running, as its counters and callbacks belong to
	// a live channel.
	if (client->ctx.state != KOVA_CTX_STATE_RUNNING)
		return KOVA_ERROR_BAD_STATE;
	*connection = const_cast<kova_comch_connection *>(&client->connection);
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_comch_client_task_send_set_conf(kova_comch_client *client,
							    kova_task_completion_cb_t success_cb,
							    kova_task_completion_cb_t error_cb, uint32_t num_tasks)
{
	if (client == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_comch_client_task_send_set_conf", true, num_tasks))
		return forced;
	// The limit is checked after control_call, so a forced error is returned even for an oversized
	// count.
	if (num_tasks > comch::max_send_tasks)
		return KOVA_ERROR_INVALID_VALUE;
	return kova::sdk::task_kind_configure(&client->send_kind, success_cb, error_cb, num_tasks);
}

KOVA_EXPORT kova_error kova_comch_client_task_send_alloc_init(kova_comch_client *client,
							      kova_comch_connection *connection, const void *msg,
							      uint32_t msg_len, kova_comch_task_send **task)
{
	// Only the client's own connection is accepted. A null msg is allowed only with length 0, and
	// the bytes are copied into the task here, so the caller's buffer may be reused at once.
	if (client == nullptr || connection != &client->connection || task == nullptr ||
	    (msg == nullptr && msg_len != 0) || msg_len > client->max_msg_size)
		return KOVA_ERROR_INVALID_VALUE;
	kova_task *taken = nullptr;
	if (kova_error const err = kova::sdk::task_alloc(&client->send_kind, kova_data{}, nullptr, nullptr, &taken))
		return err;
	auto *send = kova::sdk::task_cast<kova_comch_task_send>(taken);
	send->len = msg_len;
	if (msg_len != 0)
		std::memcpy(send->msg, msg, msg_len);
	*task = send;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_task *kova_comch_task_send_as_task(kova_comch_task_send *task)
{
	return task != nullptr ? &task->task : nullptr;
}

KOVA_EXPORT kova_error kova_comch_client_event_msg_recv_register(kova_comch_client *client,
								 kova_comch_event_msg_recv_cb_t recv_cb)
{
	if (client == nullptr || recv_cb == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_comch_client_event_msg_recv_register"))
		return forced;
	if (client->ctx.state != KOVA_CTX_STATE_IDLE)
		return KOVA_ERROR_BAD_STATE;
	client->msg_recv_cb = recv_cb;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_comch_client_event_consumer_register(kova_comch_client *client,
								 kova_comch_event_consumer_cb_t new_consumer_cb,
								 kova_comch_event_consumer_cb_t expired_consumer_cb)
{
	if (client == nullptr || new_consumer_cb == nullptr || expired_consumer_cb == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_comch_client_event_consumer_register"))
		return forced;
	if (client->ctx.state != KOVA_CTX_STATE_IDLE)
		return KOVA_ERROR_BAD_STATE;
	client->new_consumer_cb = new_consumer_cb;
	client->expired_consumer_cb = expired_consumer_cb;
	return KOVA_SUCCESS;
}

// Copies a snapshot of the four live counters. get_counter reads this snapshot, so its values
// change only after another update_info call.
KOVA_EXPORT kova_error kova_comch_connection_update_info(kova_comch_connection *connection)
{
	if (connection == nullptr || connection->client == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	for (int i = 0; i < 4; ++i)
		connection->counters[i] = connection->client->live_counters[i].load(std::memory_order_relaxed);
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_comch_connection_get_counter(const kova_comch_connection *connection, uint32_t counter,
							 uint64_t *value)
{
	// Indexes above KOVA_COMCH_COUNTER_RECEIVED_BYTES are refused.
	if (connection == nullptr || value == nullptr || counter > KOVA_COMCH_COUNTER_RECEIVED_BYTES)
		return KOVA_ERROR_INVALID_VALUE;
	*value = connection->counters[counter];
	return KOVA_SUCCESS;
}

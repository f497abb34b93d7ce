// The doorbells of consumers and producers, and their arm hooks.
#include "comch_wake.hpp"

#include "comch_internal.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kova::sdk::comch {
namespace {

constexpr uint32_t bell_events = EPOLLIN | EPOLLET;

bool producer_can_progress(const kova_comch_producer *producer) noexcept
{
	const kova_comch_producer_task_send *oldest = producer->sent_head;
	const producer_lane *lane = oldest->lane;
	const lane_control &control = lane->header->lanes[lane->index];
	if (lane->header->alive.load(std::memory_order_acquire) == 0)
		return true;
	if (oldest != producer->unwritten && control.head.load(std::memory_order_acquire) >= oldest->record_end)
		return true;
	// A record waiting for room: the consumer has freed some since the producer last looked.
	const kova_comch_producer_task_send *waiting = producer->unwritten;
	if (waiting == nullptr)
		return false;
	const producer_lane *room = waiting->lane;
	return room->header->alive.load(std::memory_order_acquire) == 0 ||
	       room->header->lanes[room->index].head.load(std::memory_order_acquire) != room->head;
}

} // namespace

bool make_bells(int *consumer_bell, int *producer_bell) noexcept
{
	*consumer_bell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	*producer_bell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (*consumer_bell >= 0 && *producer_bell >= 0)
		return true;
	for (int *fd : {consumer_bell, producer_bell}) {
		if (*fd >= 0)
			::close(*fd);
		*fd = -1;
	}
	return false;
}

void wake_unchecked(kova_comch_producer *producer) noexcept
{
	for (uint32_t i = 0; i < producer->num_lanes; ++i) {
		producer_lane &lane = producer->lanes[i];
		if (lane.unchecked) {
			lane.unchecked = false;
			wake_consumer(*lane.header, lane.consumer_bell);
		}
	}
}

void wake_unchecked(kova_comch_consumer *consumer) noexcept
{
	for (uint32_t lanes = consumer->unchecked_lanes; lanes != 0; lanes &= lanes - 1)
		wake_producer(consumer->header->lanes[__builtin_ctz(lanes)], consumer->producer_bell);
	consumer->unchecked_lanes = 0;
}

void ring_bell(int fd) noexcept
{
	uint64_t const one = 1;
	// A full counter (never in practice) still leaves the edges that woke the waiters.
	ssize_t const written = ::write(fd, &one, sizeof(one));
	(void)written;
}

bool arm_consumer(kova_ctx *ctx)
{
	auto *consumer = reinterpret_cast<kova_comch_consumer *>(ctx);
	ring_header &header = *consumer->header;
	if (ctx->state == KOVA_CTX_STATE_STOPPING)
		return consumer->posted_head != nullptr;
	// A producer asleep on a head the polls may have missed is woken before this side sleeps.
	wake_unchecked(consumer);
	// Only a posted receive takes records: without one there is nothing to wait for.
	if (ctx->state == KOVA_CTX_STATE_RUNNING && consumer->posted_head == nullptr)
		return false;
	if (!consumer->bell_watch.set(ctx->pe, consumer->consumer_bell, bell_events))
		return true;
	header.consumer_waiting.exchange(1, std::memory_order_acq_rel);
	bool ready = false;
	if (ctx->state == KOVA_CTX_STATE_STARTING) {
		ready = header.id.load(std::memory_order_acquire) != 0;
	} else {
		for (uint32_t lane = 0; lane < max_lanes && !ready; ++lane) {
			const lane_control &control = header.lanes[lane];
			if (control.owner.load(std::memory_order_acquire) == 0)
				break;
			ready = control.tail.load(std::memory_order_acquire) != consumer->heads[lane];
		}
	}
	// Not going to sleep: producers need not ring.
	if (ready)
		header.consumer_waiting.store(0, std::memory_order_relaxed);
	return ready;
}

bool arm_producer(kova_ctx *ctx)
{
	auto *producer = reinterpret_cast<kova_comch_producer *>(ctx);
	if (producer->sent_head == nullptr)
		return false;
	if (ctx->state == KOVA_CTX_STATE_STOPPING)
		return true;
	// A consumer asleep on records the polls may have missed is woken before this side sleeps.
	wake_unchecked(producer);
	for (uint32_t i = 0; i < producer->num_lanes; ++i) {
		producer_lane &lane = producer->lanes[i];
		if (lane.producer_bell < 0 || !lane.bell_watch.set(ctx->pe, lane.producer_bell, bell_events))
			return true;
		lane.header->lanes[lane.index].producer_waiting.exchange(1, std::memory_order_acq_rel);
	}
	bool const ready = producer_can_progress(producer);
	if (ready) {
		for (uint32_t i = 0; i < producer->num_lanes; ++i) {
			producer_lane &lane = producer->lanes[i];
			lane.header->lanes[lane.index].producer_waiting.store(0, std::memory_order_relaxed);
		}
	}
	return ready;
}

} // namespace kova::sdk::comch

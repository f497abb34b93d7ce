// Doorbells between a consumer and its producers, which may live in other processes. The side that
// is about to wait sets its flag in the ring and sleeps on an eventfd (its engine watches it); the
// other side, after publishing, takes the flag back with one exchange and rings only when it was
// set. Nobody reads a doorbell: each ring is an edge for the edge-triggered watches of the engines
// that wait on it (pe_wake.hpp).
#pragma once

#include "comch_shared.hpp"

#include <kova/types.h>

#include <atomic>

namespace kova::sdk::comch {

// The two doorbells of a new consumer's ring; false when the system refused.
bool make_bells(int *consumer_bell, int *producer_bell) noexcept;

void ring_bell(int fd) noexcept;

// After a producer published records: wakes the consumer when it waits.
inline void wake_consumer(ring_header &header, int bell) noexcept
{
	if (header.consumer_waiting.exchange(0, std::memory_order_acq_rel) != 0)
		ring_bell(bell);
}

// After the consumer moved a lane's head (or went away): wakes the lane's producer when it waits.
inline void wake_producer(lane_control &lane, int bell) noexcept
{
	if (lane.producer_waiting.exchange(0, std::memory_order_acq_rel) != 0)
		ring_bell(bell);
}

// The arm hooks (ctx_ops::arm) of consumers and producers.
bool arm_consumer(kova_ctx *ctx);
bool arm_producer(kova_ctx *ctx);

} // namespace kova::sdk::comch

// Doorbells between a consumer and its producers, which may live in other processes. The side that
// is about to wait sets its flag in the ring and sleeps on an eventfd (its engine watches it); the
// other side, after publishing, takes the flag back with one exchange and rings only when it was
// set. Nobody reads a doorbell: each ring is an edge for the edge-triggered watches of the engines
// that wait on it (pe_wake.hpp).
//
// Neither side pays that exchange (a full fence, which waits for the copies and the contended head or
// tail line to drain) per message: after publishing, a side reads the peer's flag plainly, and keeps
// reading it at each poll until it sees it set, so a peer that went to sleep on an older head or
// tail is seen a poll later; before the side itself waits or stops, it takes the flag with the
// exchange. A side that stops polling without waiting or stopping may leave its peer asleep.
#pragma once

#include "comch_shared.hpp"

#include <kova/types.h>

#include <atomic>

struct kova_comch_consumer;
struct kova_comch_producer;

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

// Whether the consumer may be asleep: a plain read, for the producer's poll.
inline bool consumer_may_wait(const ring_header &header) noexcept
{
	return header.consumer_waiting.load(std::memory_order_relaxed) != 0;
}

// Before a producer waits or stops: the fenced wake for every lane it wrote since the last one.
void wake_unchecked(kova_comch_producer *producer) noexcept;

// Whether the lane's producer may be asleep: a plain read, for the consumer's poll.
inline bool producer_may_wait(const lane_control &lane) noexcept
{
	return lane.producer_waiting.load(std::memory_order_relaxed) != 0;
}

// Before a consumer waits: the fenced wake for every lane whose head it moved since the last one.
void wake_unchecked(kova_comch_consumer *consumer) noexcept;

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

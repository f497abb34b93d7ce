// Waking a waiting engine from outside the process.
//
// An engine's notification handle is an epoll descriptor. It holds the engine's own eventfd
// (flushed tasks) and the descriptors its contexts wait on, as a device's completion interrupt
// would raise it: a context whose tasks complete on a peer's action gives ctx_ops::arm, which
// kova_pe_request_notification calls before the caller waits. The hook watches what it waits for
// through a pe_watch and answers whether it could make progress at once (the engine then signals
// without sleeping). Edge-triggered watches suit doorbells that nobody reads; the engine takes
// their edges off the handle when it is cleared.
#pragma once

#include <kova_internal/export.hpp>

#include <kova/types.h>

#include <cstdint>

namespace kova::sdk {

// One descriptor watched through an engine's notification handle. Set it from the arm hook and
// clear it before the descriptor is closed and when the context stops; destroying the engine
// first ends the watch.
class KOVA_SDK_INTERNAL pe_watch {
public:
	pe_watch() noexcept = default;
	~pe_watch() { clear(); }
	pe_watch(const pe_watch &) = delete;
	pe_watch &operator=(const pe_watch &) = delete;

	// Watches fd for the epoll events on pe's handle; a system call only when something changed.
	// False when epoll_ctl refused.
	bool set(kova_pe *pe, int fd, uint32_t events) noexcept;
	void clear() noexcept;
	// The watched descriptor, or -1.
	[[nodiscard]] int fd() const noexcept { return m_pe != nullptr ? m_fd : -1; }

	// Ends the watch without a system call: the engine's handle is closed next.
	void detach() noexcept;

private:
	kova_pe *m_pe = nullptr;
	int m_fd = -1;
	uint32_t m_events = 0;
	pe_watch *m_next = nullptr; // the engine's watches
	pe_watch *m_prev = nullptr;
};

} // namespace kova::sdk

// The engine's notification handle: an epoll descriptor over the engine's eventfd and the
// descriptors its contexts watch (pe_wake.hpp).
#include "pe_wake_engine.hpp"

#include "engine.hpp"

#include <kova_internal/pe_wake.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace kova::sdk {

bool pe_watch::set(kova_pe *pe, int fd, uint32_t events) noexcept
{
	if (events == 0) {
		// Even an empty mask reports hang-ups: a descriptor waited on for nothing is taken off.
		clear();
		return true;
	}
	if (pe == m_pe && fd == m_fd && events == m_events)
		return true;
	if (m_pe != nullptr && (pe != m_pe || fd != m_fd))
		clear();
	epoll_event event{};
	event.events = events;
	event.data.fd = fd;
	int op = m_pe == nullptr ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
	int result = ::epoll_ctl(pe->wake_fd, op, fd, &event);
	// A descriptor closed behind the watch left the set; one added behind it is there already.
	if (result != 0 && (errno == ENOENT || errno == EEXIST)) {
		op = errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
		result = ::epoll_ctl(pe->wake_fd, op, fd, &event);
	}
	if (result != 0) {
		if (m_pe != nullptr)
			detach();
		return false;
	}
	if (m_pe == nullptr) {
		m_pe = pe;
		m_next = pe->watches;
		m_prev = nullptr;
		if (m_next != nullptr)
			m_next->m_prev = this;
		pe->watches = this;
	}
	m_fd = fd;
	m_events = events;
	return true;
}

void pe_watch::clear() noexcept
{
	if (m_pe == nullptr)
		return;
	::epoll_ctl(m_pe->wake_fd, EPOLL_CTL_DEL, m_fd, nullptr);
	detach();
}

void pe_watch::detach() noexcept
{
	if (m_pe == nullptr)
		return;
	if (m_prev != nullptr)
		m_prev->m_next = m_next;
	else
		m_pe->watches = m_next;
	if (m_next != nullptr)
		m_next->m_prev = m_prev;
	m_pe = nullptr;
	m_next = nullptr;
	m_prev = nullptr;
	m_fd = -1;
	m_events = 0;
}

bool pe_wake_open(kova_pe *pe) noexcept
{
	pe->watches = nullptr;
	pe->wake_fd = ::epoll_create1(EPOLL_CLOEXEC);
	if (pe->wake_fd < 0)
		return false;
	// Nobody reads the eventfd: each signal is one edge, taken off when the handle is cleared.
	epoll_event event{};
	event.events = EPOLLIN | EPOLLET;
	event.data.fd = pe->event_fd;
	if (::epoll_ctl(pe->wake_fd, EPOLL_CTL_ADD, pe->event_fd, &event) != 0) {
		::close(pe->wake_fd);
		pe->wake_fd = -1;
		return false;
	}
	return true;
}

void pe_wake_close(kova_pe *pe) noexcept
{
	while (pe->watches != nullptr)
		pe->watches->detach();
	if (pe->wake_fd >= 0)
		::close(pe->wake_fd);
	pe->wake_fd = -1;
}

bool pe_wake_arm_contexts(kova_pe *pe) noexcept
{
	for (kova_ctx *ctx = pe->contexts; ctx != nullptr; ctx = ctx->pe_next) {
		if (ctx->ops != nullptr && ctx->ops->arm != nullptr && ctx->state != KOVA_CTX_STATE_IDLE &&
		    ctx->ops->arm(ctx))
			return true;
	}
	return false;
}

bool pe_wake_clear(kova_pe *pe) noexcept
{
	// Level-triggered watches stay ready until their context takes what is there, and come back
	// in every round: a few rounds take the edges off however many watches there are.
	epoll_event events[64];
	for (int round = 0; round < 4; ++round) {
		int const ready = ::epoll_wait(pe->wake_fd, events, 64, 0);
		if (ready < 0 && errno != EINTR)
			return false;
		if (ready >= 0 && ready < 64)
			break;
	}
	return true;
}

} // namespace kova::sdk

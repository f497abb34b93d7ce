// What a waiting engine wakes on for the queue pair: its socket, readable when the peer sent
// records or bytes, writable when output waits for room.
#include "rdma_link.hpp"

#include <sys/epoll.h>
#include <unistd.h>

namespace kova::sdk::rdma {
namespace {

constexpr uint32_t readable = EPOLLIN;
constexpr uint32_t writable = EPOLLOUT;

} // namespace

bool link::holds_tasks() const noexcept
{
	return !m_receives.empty() || !m_sends.empty() || !m_announced.empty() || m_filling != nullptr ||
	       m_num_pulls != 0 || (m_peer_on_gpu && m_streaming != nullptr);
}

bool link::arm(kova_pe *pe) noexcept
{
	// Poll fails what it holds at once.
	if (m_owner->ctx.state == KOVA_CTX_STATE_STOPPING || m_state == state::broken)
		return holds_tasks();
	uint32_t events = 0;
	int fd = m_fd;
	if (m_state == state::handshake) {
		if (fd < 0)
			fd = m_listener;
		events = readable | (m_out_end != m_out_start ? writable : 0);
	} else if (m_state == state::established) {
		// An input buffer full of frames waiting for a receive reads nothing more.
		bool const can_read = m_in_end != buffer_capacity || m_in_start != 0;
		events = (can_read ? readable : 0) | (m_out_end != m_out_start ? writable : 0);
	}
	// Idle, or on a GPU whose kernels own the stream: nothing to watch.
	if (fd < 0 || events == 0) {
		m_watch.clear();
		return false;
	}
	// Without a watch the engine would sleep through arrivals: progress instead.
	return !m_watch.set(pe, fd, events);
}

void link::close_socket(int &fd) noexcept
{
	if (fd < 0)
		return;
	if (m_watch.fd() == fd)
		m_watch.clear();
	::close(fd);
	fd = -1;
}

} // namespace kova::sdk::rdma

#include "impl/shell_process_own_groups.hpp"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/wait.h>

namespace kova::bench::impl {
namespace {

// Constant-initialised: a signal handler may use it before or after any constructor ran.
constinit own_group_table table;

} // namespace

int own_group_table::reserve() noexcept
{
	// Counted before the look at m_closed: a closing end_all either sees the count or is seen.
	m_filling.fetch_add(1);
	if (!m_closed.load()) {
		for (std::size_t slot = 0; slot < capacity; ++slot) {
			pid_t free = 0;
			if (m_leaders[slot].compare_exchange_strong(free, reserved))
				return static_cast<int>(slot);
		}
	}
	m_filling.fetch_sub(1);
	return -1;
}

void own_group_table::fill(int slot, pid_t leader) noexcept
{
	m_leaders[static_cast<std::size_t>(slot)].store(leader);
	m_filling.fetch_sub(1);
}

void own_group_table::forget(pid_t leader) noexcept
{
	for (auto &slot : m_leaders) {
		pid_t expected = leader;
		if (slot.compare_exchange_strong(expected, 0))
			return;
	}
}

void own_group_table::end_all() noexcept
{
	m_closed.store(true);
	// A child being started is a fork away from its slot.
	while (m_filling.load() != 0) {
		timespec pause{0, 100'000};
		::nanosleep(&pause, nullptr);
	}
	for (auto &slot : m_leaders) {
		if (pid_t const leader = slot.load(); leader > 0)
			::kill(-leader, SIGKILL);
	}
	// Killed, each leader ends at once; one that its owner reaps meanwhile gives ECHILD.
	for (auto &slot : m_leaders) {
		pid_t const leader = slot.exchange(0);
		if (leader <= 0)
			continue;
		while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
		}
	}
}

own_group_table &running_own_groups() noexcept
{
	return table;
}

termination_signals_held::termination_signals_held() noexcept
{
	sigset_t held;
	::sigemptyset(&held);
	for (int const signal_number : termination_signals)
		::sigaddset(&held, signal_number);
	::pthread_sigmask(SIG_BLOCK, &held, &m_previous);
}

termination_signals_held::~termination_signals_held()
{
	::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

void default_termination_signals() noexcept
{
	for (int const signal_number : termination_signals) {
		struct sigaction current {};
		if (::sigaction(signal_number, nullptr, &current) != 0)
			continue;
		if ((current.sa_flags & SA_SIGINFO) == 0 && (current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL))
			continue;
		struct sigaction fallback {};
		fallback.sa_handler = SIG_DFL;
		::sigemptyset(&fallback.sa_mask);
		::sigaction(signal_number, &fallback, nullptr);
	}
}

} // namespace kova::bench::impl

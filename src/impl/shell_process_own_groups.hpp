// The children that lead a process group of their own and have not been reaped, so that a program
// about to end at once can end their groups first: from a thread, or from a signal handler, which
// may take no lock and allocate nothing.
#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <sys/types.h>

namespace kova::bench::impl {

// The signals that end the program at once and end the groups first. They are held on a thread
// that starts a child, until the child has set their default action.
inline constexpr std::array<int, 3> termination_signals{SIGINT, SIGTERM, SIGHUP};

class own_group_table {
public:
	// At most this many such children run at a time; a further one is not started.
	static constexpr std::size_t capacity = 64;

	constexpr own_group_table() noexcept = default;

	// A slot for a child about to be started; -1 when the table is closed or full. The caller
	// holds the termination signals until it has filled the slot.
	int reserve() noexcept;
	// Records the started child in the reserved slot; 0 frees the slot (no child was started).
	void fill(int slot, pid_t leader) noexcept;
	// Frees the slot of a child about to be reaped.
	void forget(pid_t leader) noexcept;
	// Closes the table, waits until the slots being reserved are filled, kills the group of every
	// child in it and reaps the children. Async-signal-safe; a thread that holds a reserved slot
	// must not call it.
	void end_all() noexcept;

private:
	static constexpr pid_t reserved = -1;

	std::array<std::atomic<pid_t>, capacity> m_leaders{}; // 0: free
	std::atomic<int> m_filling{0};			      // slots reserved and not yet filled
	std::atomic<bool> m_closed{false};
};

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
		      std::atomic<bool>::is_always_lock_free,
	      "a signal handler reads the table");

// The table of this process.
own_group_table &running_own_groups() noexcept;

// Holds the termination signals on the calling thread while it lives.
class termination_signals_held {
public:
	termination_signals_held() noexcept;
	~termination_signals_held();
	termination_signals_held(const termination_signals_held &) = delete;
	termination_signals_held &operator=(const termination_signals_held &) = delete;

private:
	sigset_t m_previous{};
};

// In a child before exec: the termination signals that the program catches get their default
// action, as exec would give them (ignored ones stay ignored). Async-signal-safe.
void default_termination_signals() noexcept;

} // namespace kova::bench::impl

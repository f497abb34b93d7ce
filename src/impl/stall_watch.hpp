// How every worker loop notices a stuck engine: a deadline that each sign of progress moves on by
// the stall limit. The loops look at it when they read the clock and choose what a stall does.
#pragma once

#include <cstdint>

namespace kova::bench::impl {

class stall_watch {
public:
	// The first deadline is `now_ns` plus the limit.
	stall_watch(int64_t now_ns, int64_t limit_ns) noexcept : m_limit_ns{limit_ns}, m_deadline_ns{now_ns + limit_ns}
	{
	}

	// True when `now_ns` is past the deadline and there was no progress; progress moves the
	// deadline to `now_ns` plus the limit.
	[[nodiscard]] bool stalled(bool progressed, int64_t now_ns) noexcept
	{
		if (progressed) {
			m_deadline_ns = now_ns + m_limit_ns;
			return false;
		}
		return now_ns > m_deadline_ns;
	}

	// The same with a counter standing for progress: any change since the last look (the first
	// look compares with 0) is progress.
	[[nodiscard]] bool stalled_unless_changed(uint64_t count, int64_t now_ns) noexcept
	{
		bool const progressed = count != m_last_count;
		m_last_count = count;
		return stalled(progressed, now_ns);
	}

private:
	int64_t m_limit_ns;
	int64_t m_deadline_ns;
	uint64_t m_last_count = 0;
};

} // namespace kova::bench::impl

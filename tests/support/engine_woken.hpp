// Waiting on a progress engine's notification handle, as a blocking-mode worker does.
#pragma once

#include <kova/error.h>
#include <kova/pe.h>

#include <poll.h>

namespace kova::test {

// Arms the engine and waits on its handle; true when it was signalled within the limit.
inline bool engine_woken(kova_pe *pe, int limit_ms)
{
	int fd = -1;
	if (kova_pe_get_notification_handle(pe, &fd) != KOVA_SUCCESS || kova_pe_request_notification(pe) != KOVA_SUCCESS)
		return false;
	pollfd entry{fd, POLLIN, 0};
	if (::poll(&entry, 1, limit_ms) != 1)
		return false;
	return kova_pe_clear_notification(pe, 0) == KOVA_SUCCESS;
}

} // namespace kova::test

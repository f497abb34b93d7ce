// The engine's side of its notification handle (pe_wake.cpp), for pe.cpp.
#pragma once

#include <kova/types.h>

namespace kova::sdk {

// Makes the engine's epoll handle over its eventfd; false when the system refused.
bool pe_wake_open(kova_pe *pe) noexcept;
// Ends the watches and closes the handle.
void pe_wake_close(kova_pe *pe) noexcept;
// Calls the arm hooks of the engine's running contexts; true when one can make progress now.
bool pe_wake_arm_contexts(kova_pe *pe) noexcept;
// Takes the signalled edges off the handle; false when epoll_wait failed.
bool pe_wake_clear(kova_pe *pe) noexcept;

} // namespace kova::sdk

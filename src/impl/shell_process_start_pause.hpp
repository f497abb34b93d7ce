// A pause between a child's slot in the table of own groups and its fork, where a test makes happen
// what races with the start (a signal on the launching thread, the end of the groups on another).
// Only a test program defines it: in the programs the weak reference is null and nothing is called.
#pragma once

namespace kova::bench::impl {

[[gnu::weak]] void pause_between_slot_and_fork() noexcept;

} // namespace kova::bench::impl

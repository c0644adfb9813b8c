// The memory of the running process as the system counts it: the resident size (the working set)
// and handing free memory back. The process allocator is linked only into the release build;
// main() registers its collect function as the trim hook there (build definition
// QOR_WITH_MIMALLOC), and without a hook the C library's heap is trimmed instead.
#pragma once

#include <cstdint>
#include <optional>

namespace qor::platform {

// Bytes of the process resident in memory; none when the system cannot tell.
std::optional<std::uint64_t> resident_bytes();

// Gives free memory of the allocator back to the system.
void trim_memory();

// The allocator's own way to give free memory back, used by trim_memory(). Set once at start.
void set_memory_trim_hook(void (*hook)());

}  // namespace qor::platform

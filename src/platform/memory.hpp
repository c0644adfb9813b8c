// The memory of the running process as the system counts it: the resident size (the working set),
// handing free memory back, and the hint for large pages. The process allocator is linked only
// into the release build; main() registers its collect function as the trim hook there (build
// definition QOR_WITH_MIMALLOC), and without a hook the C library's heap is trimmed instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shared/error.hpp"

namespace qor::platform {

// Bytes of the process resident in memory; none when the system cannot tell.
std::optional<std::uint64_t> resident_bytes();

// The most bytes the process has had resident (its peak working set) since it began or since the
// last reset_peak_resident(); none when the system cannot tell.
std::optional<std::uint64_t> peak_resident_bytes();
// Starts the peak again from the resident size of now; false where the system keeps its peak for
// the process's whole life (Windows), which the peak then still counts.
bool reset_peak_resident();

// Gives free memory of the allocator back to the system and, where the system keeps one (Windows),
// empties the working set; fails with the system's reason when the working set cannot be emptied.
Status trim_memory();

// Asks the system to back the whole 2 MiB pieces of [data, data + bytes) with large pages when
// they are first touched: one fault instead of 512 for memory that is about to be filled (a
// start-up's key index). A hint only; nothing fails, and a system without them ignores it.
void prefer_large_pages(void* data, std::size_t bytes);

// The allocator's own way to give free memory back, used by trim_memory(). Set once at start.
void set_memory_trim_hook(void (*hook)());

}  // namespace qor::platform

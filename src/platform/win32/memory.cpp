// Win32 implementation of platform/memory.hpp: the working set from GetProcessMemoryInfo, and a
// trim that hands the heap's free memory back and then empties the working set
// (K32EmptyWorkingSet), so that the figure a manager program watches drops at once.
#include "platform/memory.hpp"

#include <malloc.h>

#include <atomic>

#include "platform/win32/text.hpp"
// psapi.h needs the types of windows.h first.
#include <psapi.h>

namespace qor::platform {
namespace {

std::atomic<void (*)()> trim_hook{nullptr};

}  // namespace

std::optional<std::uint64_t> resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

std::optional<std::uint64_t> peak_resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(counters.PeakWorkingSetSize);
}

// Windows keeps the peak working set for the process's whole life.
bool reset_peak_resident() { return false; }

Status trim_memory() {
  if (auto hook = trim_hook.load()) {
    hook();
  } else {
    ::_heapmin();
  }
  if (!::K32EmptyWorkingSet(::GetCurrentProcess())) {
    return fail(win32::error_text(::GetLastError()), ErrorKind::kIo);
  }
  return {};
}

void set_memory_trim_hook(void (*hook)()) { trim_hook.store(hook); }

// Large pages need a privilege a service seldom holds, and VirtualAlloc takes them only for
// memory allocated so: the hint is ignored here.
void prefer_large_pages(void*, std::size_t) {}

}  // namespace qor::platform

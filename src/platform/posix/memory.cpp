// POSIX (Linux) implementation of platform/memory.hpp.
#include "platform/memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fault_seam.hpp"

namespace qor::platform {
namespace {

std::atomic<void (*)()> trim_hook{nullptr};

}  // namespace

std::optional<std::uint64_t> resident_bytes() {
  // Asked after every request: the file is opened once and read again from its start, which
  // gives the figures of that moment, one system call instead of four.
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 128> text{};
  const ssize_t got = ::pread(fd, text.data(), text.size() - 1, 0);
  if (got <= 0) return std::nullopt;
  // The second field of statm is the resident set in pages.
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::sscanf(text.data(), "%llu %llu", &size, &resident);
  static const long page = ::sysconf(_SC_PAGESIZE);
  if (read != 2 || page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> peak_resident_bytes() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 4096> text{};
  const ssize_t got = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  // "VmHWM:   123456 kB": the high-water mark of the resident set.
  const char* line = std::strstr(text.data(), "VmHWM:");
  unsigned long long kilobytes = 0;
  if (line == nullptr || std::sscanf(line, "VmHWM: %llu", &kilobytes) != 1) return std::nullopt;
  return static_cast<std::uint64_t>(kilobytes) * 1024;
}

bool reset_peak_resident() {
  // Writing 5 to clear_refs sets the high-water mark back to the resident size of now.
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

Status trim_memory() {
  // Linux keeps no working set to empty: handing the heap back cannot fail but through the seam.
  if (const int e = fault_point(FaultCall::kTrim, "working-set"); e != 0) {
    return fail(std::strerror(e), ErrorKind::kIo);
  }
  if (auto hook = trim_hook.load()) {
    hook();
  } else {
    ::malloc_trim(0);
  }
  return {};
}

void prefer_large_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kLargePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void set_memory_trim_hook(void (*hook)()) { trim_hook.store(hook); }

}  // namespace qor::platform

// What a settled request hands back of the process's memory: the allocator's free memory goes
// back to the system when the process stands well above its mark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/memory.hpp"

namespace qor {

// How far above its mark a settled request may leave the process before the allocator's free
// memory is handed back.
inline constexpr std::uint64_t kGiveBackAfterGrowth = std::uint64_t{32} << 20;

// Hands the allocator's free memory back to the system (platform::trim_memory) when a request
// is settled and the process stands more than kGiveBackAfterGrowth above its mark: the resident
// size before the first request, after the last hand-back, or the lowest seen after a request
// since. What a client's large program took (its lines, the compiled program, its arrays and
// texts) is free once the request is settled, but the allocator would keep it for the server's
// life, and requests that each grow a little would add up. A look at the resident size costs
// some microseconds a request; the trim, a few milliseconds over a large heap, is made only
// after such growth. A trim that fails changes nothing and is not reported.
class MemoryGiveBack {
 public:
  explicit MemoryGiveBack(std::uint64_t& mark) : mark_(mark) {
    if (mark_ == 0) mark_ = platform::resident_bytes().value_or(0);
  }
  ~MemoryGiveBack() {
    const std::optional<std::uint64_t> now = platform::resident_bytes();
    if (!now) return;
    if (*now <= mark_ + kGiveBackAfterGrowth) {
      mark_ = std::min(mark_, *now);
      return;
    }
    (void)platform::trim_memory();
    mark_ = platform::resident_bytes().value_or(*now);
  }
  MemoryGiveBack(const MemoryGiveBack&) = delete;
  MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;

 private:
  std::uint64_t& mark_;
};

}  // namespace qor

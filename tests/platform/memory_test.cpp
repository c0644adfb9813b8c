#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace qor::platform {
namespace {

TEST(Memory, ResidentSizeFollowsTouchedMemory) {
  const auto before = resident_bytes();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(*before, 1u << 20);
  constexpr std::size_t kSize = 64u << 20;
  auto block = std::make_unique<char[]>(kSize);
  std::memset(block.get(), 1, kSize);
  const auto after = resident_bytes();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after, *before + kSize / 2);
  EXPECT_EQ(block[kSize - 1], 1);
}

// The peak counts memory held and let go since it began again (or since the process began).
TEST(Memory, PeakResidentSizeKeepsWhatWasHeld) {
  const bool reset = reset_peak_resident();
  const auto start = peak_resident_bytes();
  ASSERT_TRUE(start.has_value());
  constexpr std::size_t kSize = 64u << 20;
  {
    auto block = std::make_unique<char[]>(kSize);
    std::memset(block.get(), 1, kSize);
    EXPECT_EQ(block[kSize - 1], 1);
  }
  const auto peak = peak_resident_bytes();
  ASSERT_TRUE(peak.has_value());
  const auto now = resident_bytes();
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(*peak, *now);
  if (reset) {
    EXPECT_GE(*peak, *start + kSize / 2);
  }
}

// The hint must never cost what the memory holds, wherever the range starts and ends: only
// whole large pieces inside it are advised, the rest of the block is left alone.
TEST(Memory, LargePageHintKeepsEveryByte) {
  constexpr std::size_t kSize = 9u << 20;
  auto block = std::make_unique<unsigned char[]>(kSize);
  for (std::size_t i = 0; i < kSize; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
  const struct {
    std::size_t offset;
    std::size_t bytes;
  } ranges[] = {{0, kSize}, {1, kSize - 1}, {4097, 3u << 20}, {100, 10}, {0, 0}};
  for (const auto& r : ranges) prefer_large_pages(block.get() + r.offset, r.bytes);
  prefer_large_pages(nullptr, 0);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kSize; ++i) {
    if (block[i] != static_cast<unsigned char>(i * 7 + 1)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

int hook_calls = 0;

TEST(Memory, TrimUsesTheAllocatorHookOnceSet) {
  EXPECT_TRUE(trim_memory());  // the C library's heap: nothing to see but no failure
  set_memory_trim_hook([] { ++hook_calls; });
  EXPECT_TRUE(trim_memory());
  EXPECT_TRUE(trim_memory());
  EXPECT_EQ(hook_calls, 2);
  set_memory_trim_hook(nullptr);
  EXPECT_TRUE(trim_memory());
  EXPECT_EQ(hook_calls, 2);
}

}  // namespace
}  // namespace qor::platform

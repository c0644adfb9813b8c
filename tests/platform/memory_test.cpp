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

int hook_calls = 0;

TEST(Memory, TrimUsesTheAllocatorHookOnceSet) {
  trim_memory();  // the C library's heap: nothing to see but no failure
  set_memory_trim_hook([] { ++hook_calls; });
  trim_memory();
  trim_memory();
  EXPECT_EQ(hook_calls, 2);
  set_memory_trim_hook(nullptr);
  trim_memory();
  EXPECT_EQ(hook_calls, 2);
}

}  // namespace
}  // namespace qor::platform

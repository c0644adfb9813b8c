// The memory of whole kind paths gives a kind only to a record whose first levels are, byte for
// byte, a remembered path, whatever the levels after it hold, and stays right once it is full.
#include "shared/posting/kind_paths.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/base/records/journal_record.hpp"

namespace qor {
namespace {

JournalRecord with_levels(const std::vector<std::string>& levels) {
  JournalRecord r;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    r.store_cas_level(static_cast<int>(i + 1), levels[i]);
  }
  return r;
}

std::optional<std::uint32_t> node_of(const KindPathMemory& memory,
                                     const std::vector<std::string>& levels) {
  const auto reached = memory.find(with_levels(levels));
  if (!reached) return std::nullopt;
  return reached->node;
}

TEST(KindPathMemory, FindsOnlyTheWholeRememberedPath) {
  KindPathMemory memory;
  EXPECT_EQ(node_of(memory, {"K"}), std::nullopt);
  memory.remember(with_levels({"K", "after"}), 1, {3, 2});
  memory.remember(with_levels({"G", "X"}), 2, {7, 3});
  struct Case {
    std::vector<std::string> levels;
    std::optional<std::uint32_t> node;
  };
  const std::vector<Case> cases = {
      {{"K"}, 3},
      {{"K", "an answer", "more"}, 3},  // what follows the path is no part of it
      {{"k"}, std::nullopt},            // another spelling is another key
      {{"K "}, std::nullopt},
      {{"G", "X"}, 7},
      {{"G", "X", "Z"}, 7},
      {{"G"}, std::nullopt},
      {{"G", "Y"}, std::nullopt},
      {{"G", "XX"}, std::nullopt},
      {{"GX"}, std::nullopt},  // the length bytes keep the levels apart
      {{"", "GX"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_of(memory, c.levels), c.node) << fmt::format("{}", fmt::join(c.levels, "/"));
  }
  EXPECT_EQ(memory.find(with_levels({"G", "X"}))->next_level, 3u);
}

TEST(KindPathMemory, StaysRightWhenFull) {
  KindPathMemory memory;
  // A root that ends the walk at once: the path of no levels.
  KindPathMemory root;
  root.remember(with_levels({}), 0, {0, 1});
  EXPECT_EQ(node_of(root, {"anything"}), 0u);

  const int paths = static_cast<int>(KindPathMemory::kMaxPaths) + 10;
  for (int i = 0; i < paths; ++i) {
    memory.remember(with_levels({"G", fmt::format("K{}", i)}), 2,
                    {static_cast<std::uint32_t>(i), 3});
    ASSERT_LE(memory.size(), KindPathMemory::kMaxPaths);
  }
  for (int i = 0; i < paths; ++i) {
    const auto node = node_of(memory, {"G", fmt::format("K{}", i)});
    if (node) {
      EXPECT_EQ(*node, static_cast<std::uint32_t>(i));
    }
  }
  // The last paths remembered are there after the memory started afresh.
  EXPECT_EQ(node_of(memory, {"G", fmt::format("K{}", paths - 1)}),
            static_cast<std::uint32_t>(paths - 1));
  EXPECT_EQ(node_of(memory, {"G", "K-1"}), std::nullopt);
}

}  // namespace
}  // namespace qor

#include "core/transport/foreign_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/encoding.hpp"

namespace qor {
namespace {

TEST(ForeignRequest, WhatALineOfNoKnownUserHoldsInstead) {
  struct Case {
    std::string name;
    Bytes line;
    std::optional<std::string_view> finding;
  };
  const auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  const auto joined = [](Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const std::vector<Case> cases = {
      // Written as a request is: a wrong name or key is nothing to tell.
      {"cp866", to_cp866_bytes("ADMIN·K9·h·V"), std::nullopt},
      {"cp866 cyrillic", to_cp866_bytes("ИВАН·КЛЮЧ·h·J"), std::nullopt},
      {"one separator", to_cp866_bytes("ADMIN·K1"), std::nullopt},
      {"empty", {}, std::nullopt},
      // The text of this file is UTF-8: "·" is C2 B7 here.
      {"utf-8 separators", bytes("ADMIN·K1·h·V"), "байты UTF-8"},
      {"utf-8 name between 0xFA", joined(bytes("ИВАН"), to_cp866_bytes("·K1·h·V")), "байты UTF-8"},
      {"blanks", bytes("ADMIN K1 h V"), "нет разделителей"},
      {"tabs", bytes("ADMIN\tK1\th\tV"), "нет разделителей"},
      {"cp866 cyrillic without separators", to_cp866_bytes("ИВАН КЛЮЧ"), "нет разделителей"},
  };
  for (const Case& c : cases) EXPECT_EQ(foreign_request_finding(c.line), c.finding) << c.name;
}

}  // namespace
}  // namespace qor

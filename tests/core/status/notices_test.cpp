#include "core/status/notices.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecond = 1'000'000'000;

platform::FileStamp stamp(std::uint64_t file, std::uint64_t size, std::int64_t written_s) {
  return platform::FileStamp{{7, file}, size, {written_s, 5}};
}

// A request's notices are held back per request name, file read and kind of notice: the same
// file is told once in the window whatever its notice's figures, another file under the name
// (another number, or the same file written since) and another name are told again.
TEST(Notices, ARequestsNoticesAreHeldBackPerFileAndKind) {
  std::vector<std::string> told;
  const Notices sink = [&](const std::string& n) { told.push_back(n); };
  const auto limiter = std::make_shared<NoticeLimiter>();
  const std::string moved = "Транспорт: запрос /box/A.IN перемещён в /box/A.BAD — разбор вручную";
  const std::string failed =
      "Транспорт: не удалось создать /box/A.ANS: нет места — запрос /box/A.IN "
      "уходит в карантин";
  struct Step {
    const char* what;
    fs::path request;
    std::optional<platform::FileStamp> read;
    std::string notice;
    std::int64_t at_s;
    bool told;
  };
  const std::vector<Step> steps = {
      {"first", "/box/A.IN", stamp(1, 10, 100), moved, 100, true},
      {"the same file again", "/box/A.IN", stamp(1, 10, 100), moved, 200, false},
      {"another kind of it", "/box/A.IN", stamp(1, 10, 100), failed, 200, true},
      {"a new file under the name", "/box/A.IN", stamp(2, 10, 100), moved, 201, true},
      {"the file written since", "/box/A.IN", stamp(2, 11, 100), moved, 202, true},
      {"rewritten at another time", "/box/A.IN", stamp(2, 11, 101), moved, 203, true},
      {"another name, the same stamp", "/box/B.IN", stamp(1, 10, 100), moved, 204, true},
      {"no file read", "/box/A.IN", std::nullopt, moved, 205, true},
      {"no file read again", "/box/A.IN", std::nullopt, moved, 206, false},
      {"the first file, 600 s on", "/box/A.IN", stamp(1, 10, 100), moved, 700, true},
  };
  std::size_t expected = 0;
  for (const Step& step : steps) {
    sink.about(limiter, step.request, step.read).tell_at(step.notice, step.at_s * kSecond);
    expected += step.told ? 1 : 0;
    ASSERT_EQ(told.size(), expected) << step.what;
  }
}

// Plain notices let everything through; limited ones hold a text to once in the window, apart
// from the same text about a request, and without a sink still take their time.
TEST(Notices, PlainAndLimitedNotices) {
  std::vector<std::string> told;
  const Notices sink = [&](const std::string& n) { told.push_back(n); };
  EXPECT_TRUE(sink);
  EXPECT_FALSE(Notices());
  sink("A");
  sink("A");
  EXPECT_EQ(told.size(), 2u);

  const auto limiter = std::make_shared<NoticeLimiter>();
  const Notices walk = sink.limited(limiter);
  walk.tell_at("A", 100 * kSecond);
  walk.tell_at("A", 699 * kSecond);
  sink.about(limiter, "/box/A.IN", stamp(1, 1, 1)).tell_at("A", 699 * kSecond);
  walk.tell_at("A", 700 * kSecond);
  EXPECT_EQ(told, (std::vector<std::string>{"A", "A", "A", "A", "A"}));

  Notices().limited(limiter).tell_at("C", 0);
  walk.tell_at("C", 10 * kSecond);
  EXPECT_EQ(told.size(), 5u);
}

}  // namespace
}  // namespace qor

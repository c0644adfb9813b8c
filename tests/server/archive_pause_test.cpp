/*
 * Pins when a pause file holds and when it lets go. Two tables feed text to the deadline parser
 * and to the UTF-8 check; the last test puts files on disk and asks for the verdict at a time it
 * passes in, so no real clock is involved. Content that cannot be read as text keeps the pause,
 * while readable text without a usable deadline counts as expired.
 */
#include "server/archive_pause.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

using qor::testing::TempFolder;

TEST(PauseDeadline, UntilLinesInRfc3339Form) {
  // 2025-03-01 15:30:00 UTC
  constexpr std::int64_t kBase = 1740843000;
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
    std::int32_t nanos = 0;
  };
  // Blanks around the whole line are trimmed, but one after the equals sign belongs to the stamp
  // and spoils it. A bad until line does not end the search: the third of three lines still gives
  // the deadline.
  const std::vector<Case> cases = {
      {"until=2025-03-01T18:30:00+03:00", kBase},
      {"until=2025-03-01t15:30:00z", kBase},
      {"until=2025-03-01 15:30:00Z", kBase},
      {"until=2025-03-01T10:00:00-05:30", kBase},
      {"until=2025-03-01T15:30:00.25Z", kBase, 250'000'000},
      {"  until=2025-03-01T15:30:00Z \r\nnext", kBase},             // trimmed, CR dropped
      {"owner=mgr\nuntil=bad\nuntil=2025-03-01T15:30:00Z", kBase},  // bad line skipped
      {"until=2025-03-01T15:30:00", std::nullopt},                  // no offset
      {"UNTIL=2025-03-01T15:30:00Z", std::nullopt},                 // lower case only
      {"until= 2025-03-01T15:30:00Z", std::nullopt},
      {"until=2025-02-30T15:30:00Z", std::nullopt},  // no such day
      {"until=2025-03-01T24:00:00Z", std::nullopt},
      {"until=2025-03-01T15:30:00.Z", std::nullopt},
      {"until=2025-03-01T15:30:00Zx", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto deadline = parse_pause_deadline(c.text);
    // This must be an ASSERT and come first: the lines below dereference both optionals, which is
    // undefined when either is empty.
    ASSERT_EQ(deadline.has_value(), c.seconds.has_value()) << c.text;
    if (!deadline) continue;
    EXPECT_EQ(deadline->seconds, *c.seconds) << c.text;
    EXPECT_EQ(deadline->nanoseconds, c.nanos) << c.text;
  }
}

TEST(PauseDeadline, Utf8Validity) {
  // The refused texts are a byte UTF-8 never uses, two overlong forms, a surrogate, a lead byte
  // with nothing after it, and a code point above U+10FFFF.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"until=x", true},       {"Пауза", true},     {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},         {"\xC0\xAF", false}, {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false}, {"\xD0", false},     {"\xF4\x90\x80\x80", false},
      {"\xEF\xBF\xBD", true},  // U+FFFD itself is valid text
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

// 2025-03-01 15:30:00 UTC, the deadline of the files below.
constexpr std::int64_t kDeadline = 1740843000;

TEST(PauseFile, WhatALookFinds) {
  TempFolder folder;
  const auto path = folder.path() / "_ARCPAUSE_.QOR";
  // The last nanosecond before the deadline and the deadline itself pin the comparison: a pause
  // holds only while now is strictly earlier. With a deadline of .5 s, the same second at 0 ns
  // still holds.
  const platform::UtcTime before{kDeadline - 1, 999'999'999};
  const platform::UtcTime at{kDeadline, 0};
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    platform::UtcTime now;
    PauseCheck found;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, before, PauseCheck::kNoFile},
      {"before the deadline", "until=2025-03-01T15:30:00Z\n", before, PauseCheck::kHolds},
      {"at the deadline", "until=2025-03-01T15:30:00Z\n", at, PauseCheck::kExpired},
      {"half a second left", "until=2025-03-01T15:30:00.5Z", at, PauseCheck::kHolds},
      {"no deadline", "manager=1\n", before, PauseCheck::kExpired},
      {"empty", "", before, PauseCheck::kExpired},
      // Not UTF-8: the pause holds, even past a deadline the text names.
      {"not UTF-8", "until=2025-03-01T15:30:00Z\n\xFF", at, PauseCheck::kUnreadable},
  };
  for (const Case& c : cases) {
    // The file of the previous case must go, or a case without content would find it. A path that
    // does not exist is no error here.
    std::filesystem::remove_all(path);
    if (c.content) {
      ASSERT_TRUE(platform::write_file(path, *c.content)) << c.name;
    }
    EXPECT_EQ(check_pause_file(path, c.now), c.found) << c.name;
  }
  // A folder in the file's place cannot be read: the pause holds.
  std::filesystem::remove_all(path);
  // The result is asserted because without the folder the check would find no file, a different
  // verdict.
  ASSERT_TRUE(platform::create_directories(path));
  EXPECT_EQ(check_pause_file(path, before), PauseCheck::kUnreadable);
}

}  // namespace
}  // namespace qor

#include "server/server_log.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/disk_space.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/file_text.hpp"

namespace qor {
namespace {

using qor::testing::TempFolder;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

TEST(ServerLog, FolderAndPrefixFromTheLogOption) {
  TempFolder folder;
  const auto existing = folder.path() / "logs.d";
  ASSERT_TRUE(platform::create_directories(existing));
  struct Case {
    std::optional<std::filesystem::path> log;
    std::filesystem::path folder;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/data", "QorServer"},
      {existing, existing, "QorServer"},
      {folder.path() / "server.txt", folder.path(), "server"},
      {folder.path() / "missing" / "srv.log.txt", folder.path() / "missing", "srv.log"},
      {folder.path() / "noext", folder.path(), "noext"},
      {std::filesystem::path("srv.txt"), "", "srv"},  // the current folder
      {std::filesystem::path(""), "/data", ""},       // no parent at all
  };
  for (const Case& c : cases) {
    const ServerLog log = make_server_log(c.log, "/data");
    EXPECT_EQ(log.folder, c.folder) << c.log.value_or("(none)");
    EXPECT_EQ(log.prefix, c.prefix) << c.log.value_or("(none)");
  }
}

// The only file of the folder, which must be named "<prefix>-YYYY-MM-DD.log".
std::string only_log_file(const std::filesystem::path& folder, const std::string& prefix) {
  const auto entries = platform::list_directory(folder);
  EXPECT_TRUE(entries.has_value());
  if (!entries || entries->size() != 1) {
    ADD_FAILURE() << "expected one file in " << folder;
    return {};
  }
  const std::string& name = (*entries)[0].name;
  EXPECT_TRUE(std::regex_match(name, std::regex(prefix + R"(-\d{4}-\d{2}-\d{2}\.log)"))) << name;
  const auto bytes = platform::read_file(folder / name);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string cp866(std::string_view text) {
  const Bytes bytes = to_cp866_bytes(text);
  return std::string(bytes.begin(), bytes.end());
}

TEST(ServerLog, StampedLinesInCp866WithCrLfAndUtf8OnTheConsole) {
  TempFolder folder;
  const ServerLog log = make_server_log(std::nullopt, folder.path());
  const std::string notice = "=== Основа · тест € — сеанс";
  CaptureStdout();
  log_line(log, notice);
  EXPECT_EQ(GetCapturedStdout(), notice + "\n");
  CaptureStderr();
  log_error_line(log, "ошибка");
  EXPECT_EQ(GetCapturedStderr(), "ошибка\n");
  open_log(log, "как есть");

  // Every character that Cp866 lacks (the euro sign, the dash) is written as "?".
  const std::string content = only_log_file(folder.path(), "QorServer");
  const std::vector<std::string> expected = {cp866("=== Основа · тест ? ? сеанс"), cp866("ошибка")};
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  std::size_t pos = 0;
  for (const std::string& text : expected) {
    ASSERT_TRUE(std::regex_match(content.substr(pos, 20), stamp)) << content.substr(pos);
    EXPECT_EQ(content.substr(pos + 20, text.size() + 2), text + "\r\n");
    pos += 20 + text.size() + 2;
  }
  EXPECT_EQ(content.substr(pos), cp866("как есть") + "\r\n");
  EXPECT_EQ(cp866("·"), "\xFA");
}

// The lines' numbers are written by hand; each must read as the pattern the log always had.
TEST(ServerLog, NumbersAsTheirPatternsWriteThem) {
  struct Case {
    std::int64_t value;
    std::size_t width;
    char fill;
  };
  const Case cases[] = {{0, 2, '0'},   {7, 2, '0'},         {59, 2, '0'},       {123, 2, '0'},
                        {-1, 4, '0'},  {-12345, 4, '0'},    {2026, 4, '0'},     {12026, 4, '0'},
                        {0, 7, ' '},   {5, 7, ' '},         {1234567, 7, ' '},  {123456789, 7, ' '},
                        {-42, 7, ' '}, {INT64_MIN, 2, '0'}, {INT64_MAX, 7, ' '}};
  for (const Case& c : cases) {
    std::string made = "x";
    append_number(made, c.value, c.width, c.fill);
    const std::string want = c.fill == '0' ? fmt::format("x{:0{}}", c.value, c.width)
                                           : fmt::format("x{:>{}}", c.value, c.width);
    EXPECT_EQ(made, want) << c.value << " " << c.width;
  }
  std::string large;
  append_number(large, UINT64_MAX, 7, ' ');
  EXPECT_EQ(large, fmt::format("{:>7}", UINT64_MAX));
}

// The day's file is kept from line to line: a new date, another folder or another prefix under
// the same bound each name their own file, and a line stamped at the turn of a year reads so.
TEST(ServerLog, EachLineGoesToTheFileOfItsDayFolderAndPrefix) {
  TempFolder folder;
  ASSERT_TRUE(platform::create_directories(folder.path() / "a"));
  ASSERT_TRUE(platform::create_directories(folder.path() / "b"));
  ServerLog log = make_server_log(folder.path() / "a", "/unused");
  LocalDateTime now{2026, 12, 31, 23, 59, 59};
  log.budget->now = [&now] { return now; };
  CaptureStdout();
  log_line(log, "one");
  now = LocalDateTime{2027, 1, 1, 0, 0, 1};
  log_line(log, "two");
  log.folder = folder.path() / "b";
  log_line(log, "three");
  log.prefix = "other";
  log_line(log, "four");
  (void)GetCapturedStdout();
  const auto text = [&](const std::filesystem::path& path) {
    auto bytes = platform::read_file(path);
    return bytes ? std::string(as_chars(*bytes)) : std::string("(none)");
  };
  EXPECT_EQ(text(folder.path() / "a" / "QorServer-2026-12-31.log"), "2026-12-31 23:59:59 one\r\n");
  EXPECT_EQ(text(folder.path() / "a" / "QorServer-2027-01-01.log"), "2027-01-01 00:00:01 two\r\n");
  EXPECT_EQ(text(folder.path() / "b" / "QorServer-2027-01-01.log"),
            "2027-01-01 00:00:01 three\r\n");
  EXPECT_EQ(text(folder.path() / "b" / "other-2027-01-01.log"), "2027-01-01 00:00:01 four\r\n");
}

// The day's file is kept open between lines where the system allows: one its operator moves
// away or replaces keeps the lines it had, and the next line goes where the name leads now.
TEST(ServerLog, AMovedOrReplacedFileKeepsItsLinesAndTheNameTakesTheNext) {
  TempFolder folder;
  const ServerLog log = make_server_log(folder.path() / "server.txt", "/unused");
  CaptureStdout();
  log_line(log, "one");
  const std::filesystem::path day = log_file_path(log);
  ASSERT_TRUE(platform::rename(day, folder.path() / "moved.log"));
  log_line(log, "two");
  ASSERT_TRUE(platform::write_file(folder.path() / "other.log", std::string_view("other\r\n")));
  ASSERT_TRUE(platform::rename(folder.path() / "other.log", day));
  log_line(log, "three");
  (void)GetCapturedStdout();
  const auto text = [](const std::filesystem::path& path) {
    auto bytes = platform::read_file(path);
    return bytes ? std::string(as_chars(*bytes)) : std::string("(none)");
  };
  const std::string moved = text(folder.path() / "moved.log");
  const std::string now = text(day);
  EXPECT_TRUE(moved.ends_with(" one\r\n") && moved.find("two") == std::string::npos) << moved;
  EXPECT_TRUE(now.starts_with("other\r\n") && now.ends_with(" three\r\n")) << now;
  EXPECT_EQ(now.find("two"), std::string::npos) << now;
}

TEST(ServerLog, FileOptionNamesTheFilesAndARemovedFileComesBack) {
  TempFolder folder;
  const ServerLog log = make_server_log(folder.path() / "server.txt", "/unused");
  CaptureStdout();
  log_line(log, "one");
  const std::string first = only_log_file(folder.path(), "server");
  ASSERT_TRUE(platform::remove_file(log_file_path(log)));
  log_line(log, "two");
  (void)GetCapturedStdout();
  const std::string second = only_log_file(folder.path(), "server");
  EXPECT_TRUE(first.ends_with(" one\r\n")) << first;
  EXPECT_TRUE(second.ends_with(" two\r\n")) << second;
  EXPECT_EQ(second.find("one"), std::string::npos);
}

TEST(ServerLog, UnwritableLogCostsAMessageForEveryLine) {
  TempFolder folder;
  const ServerLog log = make_server_log(std::nullopt, folder.path() / "missing");
  const std::string path = log_file_path(log).string();
  CaptureStdout();
  CaptureStderr();
  log_line(log, "первая");
  log_line(log, "вторая");
  EXPECT_EQ(GetCapturedStdout(), "первая\nвторая\n");
  const std::string errors = GetCapturedStderr();
  const std::string head = "Журнал недоступен (" + path + "): ";
  const std::string tail = " — работа без файла журнала.\n";
  ASSERT_EQ(errors.find(head), 0u) << errors;
  EXPECT_NE(errors.find(head, 1), std::string::npos) << errors;
  EXPECT_TRUE(errors.ends_with(tail)) << errors;
  EXPECT_FALSE(platform::exists(folder.path() / "missing"));
}

std::size_t count_of(const std::string& content, std::string_view text) {
  const std::string needle = cp866(text);
  std::size_t count = 0;
  for (std::size_t at = content.find(needle); at != std::string::npos;
       at = content.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::uint64_t bytes_in(const std::filesystem::path& folder) {
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) bytes += entry.file_size();
  return bytes;
}

// A disk that has `room` bytes besides what the log wrote, and counts how often it is asked.
struct SmallDisk {
  std::filesystem::path folder;
  std::uint64_t room = 0;
  int asks = 0;

  void serve(ServerLog& log) {
    log.budget->disk_space = [this](const std::filesystem::path&) -> Result<platform::DiskSpace> {
      ++asks;
      const std::uint64_t written = bytes_in(folder);
      return platform::DiskSpace{room > written ? room - written : 0, std::uint64_t{32} << 20};
    };
  }
};

constexpr std::string_view kReading = "12:00:00 CLERK |       0 | J ALL 3";
constexpr std::string_view kChange = "12:00:01 ADMIN |       1 | O 50 01 100 | AAA-001";
constexpr std::string_view kReserveLine = "Журнал: на диске журнала свободно";
constexpr std::string_view kDayBoundLine =
    "Журнал: достигнут предел суток 0.00390625 Мбайт (--log-day-mb) — строки читающих";

// At the disk's reserve every request's line is counted, a change's too; the server's own lines
// are still written.
TEST(ServerLogBound, AtTheDisksReserveRequestLinesAreCountedAndEventsStillWritten) {
  TempFolder folder;
  constexpr std::uint64_t kReserve = std::uint64_t{1} << 20;
  ServerLog log = make_server_log(std::nullopt, folder.path(), {.disk_reserve = kReserve});
  SmallDisk disk{folder.path(), kReserve + kLogDiskAskBytes + (32 << 10)};
  disk.serve(log);
  std::int64_t monotonic = 1;
  log.budget->monotonic_ns = [&] { return monotonic; };
  constexpr int kLines = 5000;
  CaptureStdout();
  for (int i = 0; i < kLines; ++i) log_request_line(log, kReading, false);
  log_request_line(log, kChange, true);
  log_line(log, "Образ базы сохранён.");
  const std::string echoed = GetCapturedStdout();
  const std::string held = only_log_file(folder.path(), "QorServer");

  // The reading lines stop within one look at the disk of its reserve, with one line saying so;
  // the change is counted with them, and the server's event comes after it all the same.
  const std::size_t written = count_of(held, kReading);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, static_cast<std::size_t>(kLines));
  EXPECT_GE(disk.room - bytes_in(folder.path()), kReserve);
  EXPECT_EQ(count_of(held, kReserveLine), 1u) << held;
  EXPECT_EQ(count_of(held, kChange), 0u) << held;
  EXPECT_EQ(count_of(held, "Образ базы сохранён."), 1u);
  EXPECT_EQ(std::ranges::count(echoed, '\n'), static_cast<std::ptrdiff_t>(written + 2));
  // The disk is asked once in so many bytes, not at every line.
  EXPECT_LE(disk.asks, static_cast<int>(bytes_in(folder.path()) / kLogDiskAskBytes) + 2);

  // Room again: the next look lets reading lines through, with the count of those held back.
  disk.room += std::uint64_t{64} << 20;
  monotonic += kLogDiskAskNs;
  CaptureStdout();
  log_request_line(log, kReading, false);
  (void)GetCapturedStdout();
  const std::string resumed = only_log_file(folder.path(), "QorServer");
  EXPECT_EQ(count_of(resumed, fmt::format("не записано строк: {}.", kLines - written + 1)), 1u)
      << resumed.substr(held.size());
  EXPECT_EQ(count_of(resumed, kReading), written + 1);
  EXPECT_TRUE(resumed.ends_with(cp866(kReading) + "\r\n"));
}

// Past the day's bound the reading lines are counted (a refused change's among them: it changed
// nothing), and a change by a right is still written.
TEST(ServerLogBound, PastTheDaysBoundReadingLinesWaitForTheNextDay) {
  TempFolder folder;
  LocalDateTime now{.year = 2025, .month = 1, .day = 31, .hour = 12};
  const auto make = [&] {
    ServerLog log = make_server_log(std::nullopt, folder.path(), {.day_bytes = 4096});
    log.budget->now = [&] { return now; };
    log.budget->disk_space = [](const std::filesystem::path&) -> Result<platform::DiskSpace> {
      return platform::DiskSpace{std::uint64_t{1} << 40, std::uint64_t{1} << 41};
    };
    return log;
  };
  const std::filesystem::path first_day = folder.path() / "QorServer-2025-01-31.log";
  const std::filesystem::path next_day = folder.path() / "QorServer-2025-02-01.log";
  ServerLog log = make();
  constexpr int kLines = 300;
  CaptureStdout();
  for (int i = 0; i < kLines; ++i) log_request_line(log, kReading, false);
  log_request_line(log, kChange, true);
  log_request_line(log, "12:00:02 CLERK |       0 | O 50 01 100 | E-03", false);
  const std::string day = testing::read_text_or_missing(first_day);
  EXPECT_EQ(count_of(day, "E-03"), 0u) << day;
  const std::size_t written = count_of(day, kReading);
  EXPECT_LE(written * (kReading.size() + 2), 4096u);
  EXPECT_GT((written + 1) * (kReading.size() + 2), 4096u);
  EXPECT_EQ(count_of(day, kDayBoundLine), 1u) << day;
  EXPECT_TRUE(day.ends_with(cp866(kChange) + "\r\n"));

  // A restart within the day goes on from what the day's file holds.
  ServerLog again = make();
  log_request_line(again, kReading, false);
  EXPECT_EQ(count_of(testing::read_text_or_missing(first_day), kReading), written);

  // At the day's turn the count starts again, in the new day's file, after the old day's count.
  now = LocalDateTime{.year = 2025, .month = 2, .day = 1, .second = 1};
  log_request_line(log, kReading, false);
  (void)GetCapturedStdout();
  const std::string turned = testing::read_text_or_missing(next_day);
  EXPECT_EQ(turned, cp866(fmt::format("2025-02-01 00:00:01 Журнал: за 2025-01-31 не записано строк "
                                      "запросов и уведомлений: {}.\r\n{}\r\n",
                                      kLines - written + 1, kReading)));
}

}  // namespace
}  // namespace qor

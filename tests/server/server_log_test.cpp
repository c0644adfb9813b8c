#include "server/server_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"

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

}  // namespace
}  // namespace qor

/*
 * Checks how the status file gets from a map of keys to text on disk, working in temporary
 * folders. The map is written as sorted key=value lines to a neighbouring ".tmp" name, which is
 * then moved over the real one, so the tests look both at the final text and at whether the
 * temporary is gone. The later tests cover the maps and time texts that feed such a write.
 */
#include "core/status/status_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "support/file_text.hpp"

namespace qor {
namespace {

using testing::TempFolder;

// A status file that is not there reads so, and matches no expected text.
const auto read_text = testing::read_text_or_missing;

TEST(StatusFile, LinesInByteOrderOfKeysWithLfOnly) {
  TempFolder folder;
  const auto path = folder.path() / kStatusFileName;
  StatusMap map;
  // Byte order is neither alphabetical nor numeric: "Zeta" comes first because capitals precede
  // small letters, "uc10" precedes "uc2" because '1' is below '2', and "rebuild_pct" precedes
  // "rebuilding" because '_' is below 'i'.
  for (const char* key : {"state", "start_time", "rebuilding", "rebuild_phase", "rebuild_pct",
                          "uc2", "uc10", "label", "la0.3", "Zeta"}) {
    map[key] = key;
  }
  map["empty"] = "";
  map["label"] = "Склад №1";  // set again: replaced, and written as UTF-8
  ASSERT_TRUE(write_status_file(path, map));
  EXPECT_EQ(read_text(path),
            "Zeta=Zeta\n"
            "empty=\n"
            "la0.3=la0.3\n"
            "label=Склад №1\n"
            "rebuild_pct=rebuild_pct\n"
            "rebuild_phase=rebuild_phase\n"
            "rebuilding=rebuilding\n"
            "start_time=start_time\n"
            "state=state\n"
            "uc10=uc10\n"
            "uc2=uc2\n");
  EXPECT_FALSE(platform::exists(folder.path() / "_STATUS_.QOR.tmp"));
}

TEST(StatusFile, LeftoverTemporaryIsReusedAndTheOldFileReplaced) {
  TempFolder folder;
  const auto path = folder.path() / kStatusFileName;
  folder.write("_STATUS_.QOR", "old=1\nlonger=content of an earlier run\n");
  // Far longer than the 14 bytes written next, so a temporary opened without truncation would
  // leave a tail of x in the result.
  folder.write("_STATUS_.QOR.tmp", std::string(4096, 'x'));
  ASSERT_TRUE(write_status_file(path, StatusMap{{"state", "serving"}}));
  EXPECT_EQ(read_text(path), "state=serving\n");
  EXPECT_FALSE(platform::exists(folder.path() / "_STATUS_.QOR.tmp"));
}

TEST(StatusFile, FailuresReturnTheErrorAndKeepThePreviousFile) {
  TempFolder folder;
  // No folder for the temporary.
  EXPECT_FALSE(write_status_file(folder.path() / "missing" / kStatusFileName, {{"a", "b"}}));
  // A folder in the place of the status file: the move fails and the temporary goes.
  const auto blocked = folder.path() / "blocked";
  // The inner folder makes the target non-empty, so no plain rename or remove can replace it, and
  // its survival shows that the failed write left the target alone.
  ASSERT_TRUE(platform::create_directories(blocked / kStatusFileName / "inside"));
  EXPECT_FALSE(write_status_file(blocked / kStatusFileName, {{"a", "b"}}));
  EXPECT_FALSE(platform::exists(blocked / "_STATUS_.QOR.tmp"));
  EXPECT_TRUE(platform::is_directory(blocked / kStatusFileName / "inside"));
}

TEST(StatusFile, BaseKeySet) {
  const platform::DateTime start{
      .year = 2025, .month = 1, .day = 31, .hour = 7, .minute = 5, .second = 9};
  // 62'999 ms must give "62": whole seconds are cut off, not rounded up to 63.
  const StatusMap body =
      status_file_body("/data/Основа", "/box", start, std::chrono::milliseconds(62'999));
  EXPECT_EQ(body, (StatusMap{{"boxdir", "/box"},
                             {"datadir", "/data/Основа"},
                             {"start_time", "2025-01-31 07:05:09"},
                             {"uptime_sec", "62"},
                             {"version", std::string(kServerBanner)}}));
}

TEST(StatusFile, HeartbeatWriteAddsTimeAndMemoryThenTheSnapshot) {
  TempFolder folder;
  // Both clashes matter: "label" must yield to the snapshot, and the old "memory_mb" to the value
  // set by the write.
  StatusMap state{{"state", "serving"}, {"label", "from state"}, {"memory_mb", "stale"}};
  const StatusMap snapshot{{"label", "from snapshot"}, {"ops", "0,0,0,0,0,0,0,0,0,0,0,0"}};
  write_heartbeat_status(folder.path(), state, snapshot);
  const std::string text = read_text(folder.path() / kStatusFileName);
  EXPECT_NE(text.find("label=from snapshot\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ops=0,0,0,0,0,0,0,0,0,0,0,0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("state=serving\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("stale"), std::string::npos) << text;
  const auto memory = text.find("memory_mb=");
  ASSERT_NE(memory, std::string::npos);
  // "memory_mb=" is 10 characters long, so this is the first character of the value; a newline
  // there would mean an empty one.
  EXPECT_NE(text[memory + 10], '\n');
  const auto time = text.find("server_time=");
  ASSERT_NE(time, std::string::npos);
  // The clock's value varies from run to run, so only the length of the line is compared.
  EXPECT_EQ(text.find('\n', time) - time, std::string("server_time=2025-01-31 07:05:09").size());
}

TEST(StatusFile, TimeTexts) {
  const platform::DateTime time{
      .year = 987, .month = 12, .day = 3, .hour = 23, .minute = 0, .second = 59};
  EXPECT_EQ(format_date_time(time), "0987-12-03 23:00:59");
  EXPECT_EQ(format_date(time), "0987-12-03");
}

}  // namespace
}  // namespace qor

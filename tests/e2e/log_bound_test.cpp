// The server's log past its day's bound, as the server runs: the lines of a flood of reading
// directives stop at the bound with one line saying so, and a changing directive's line and the
// server's own lines are still written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base_builder/base_builder.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

using qor::testing::ServerProcess;
using ::testing::HasSubstr;

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

TEST(LogBoundProcess, AFloodOfReadingLinesStopsAtTheDaysBoundAndAChangeIsStillLogged) {
  qor::testing::TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  const std::filesystem::path box = folder.path() / "box";
  TestBase base;
  base.users = {{"CLERK", "K1", {"U", "P", "T ·ALL·", "E"}}};
  base.accounts = {{"50", "Касса", 100.0, {}}, {"51", "Банк", 0.0, {}}};
  base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
  ASSERT_TRUE(write_test_base(base, data));
  // 10 KB a day; one request of 600 V lines writes some 20 KB of request lines.
  ServerProcess server({data.string(), box.string(), "--log-day-mb", "0.009765625"},
                       folder.path() / "run");
  ASSERT_TRUE(qor::testing::wait_for_state(data, "serving")) << server.err();
  Bytes flood;
  constexpr int kLines = 600;
  for (int i = 0; i < kLines; ++i) flood += qor::testing::request_line("CLERK", "K1", "V");
  flood += qor::testing::request_line("CLERK", "K1", "O 5 ·Sales·Cash···flood·");
  const auto answer = qor::testing::ask_box(box, "FLOOD", flood);
  ASSERT_TRUE(answer.has_value()) << server.err();
  EXPECT_THAT(std::string(as_chars(*answer)), HasSubstr("AAA-001")) << as_chars(*answer);
  server.interrupt();
  EXPECT_EQ(server.wait(qor::testing::kServerWait), 0) << server.err();

  const std::string log = qor::testing::read_logs(data);
  const std::size_t written = count_of(log, " CLERK |");
  EXPECT_EQ(count_of(log, "Журнал: достигнут предел суток 0.00976562 Мбайт (--log-day-mb)"), 1u)
      << log;
  // The reading lines stop short of the bound; the O's line, with its key, comes after.
  EXPECT_LT(written, 400u);
  EXPECT_GT(written, 100u);
  const std::size_t change = log.rfind("| O 5 ·Sales·Cash···flood· | ");
  ASSERT_NE(change, std::string::npos) << log;
  EXPECT_GT(change, log.find("Журнал: достигнут предел суток"));
  EXPECT_THAT(log.substr(change), HasSubstr("AAA-001"));
  // The base image of the stop is the server's own line, written past the bound.
  EXPECT_GT(log.rfind("Образ базы записан ("), change);
  EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace qor

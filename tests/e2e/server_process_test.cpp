// The built qor-server as a process: a refused command line writes only its message and a line
// end on standard error and ends with code 1; in console mode an interrupt (SIGINT or SIGTERM)
// only sets the stop request, so the engine finishes its pass, shuts down in order and ends with
// its own code.
#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "base_builder/base_builder.hpp"

namespace qor {
namespace {

using qor::testing::ServerProcess;
using qor::testing::TempFolder;

const std::string kUsage =
    "Использование: qor-server <datadir> <boxdir> [--servername S] [--date YYYY-MM-DD] "
    "[--factmonths m1 m2] [--once] [--log <каталог|файл>] [--idle-exit-min N] "
    "[--no-base-image]";

TEST(CommandLine, RefusedCommandLinesEndWithCodeOne) {
  TempFolder folder;
  const std::string data = (folder.path() / "data").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, kUsage + "\n"},
      {{data}, kUsage + "\n"},
      {{data, "B", "--ONCE"}, "Неизвестный аргумент: --ONCE\n" + kUsage + "\n"},
      {{data, "B", "--log"}, "Нет значения для --log\n"},
      {{data, "B", "--factmonths", "3"}, "Нет значения для --factmonths\n"},
      {{data, "B", "--date", "2024-02-30"},
       "Неправильное значение --date: 2024-02-30 (нужно YYYY-MM-DD)\n"},
  };
  for (const Case& c : cases) {
    ServerProcess server(c.args, folder.path() / "run");
    EXPECT_EQ(server.wait(), 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(server.err(), c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(server.out(), "") << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(platform::exists(folder.path() / "data"));
}

class ConsoleInterrupt : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleInterrupt, StopsTheEngineWhichEndsWithItsCode) {
  TempFolder folder;
  const auto data = folder.path() / "data";
  TestBase base;
  base.users = {{"CLERK", "K1", {"U"}}};
  base.accounts = {{"01", "Касса", 100.0, {}}};
  base.operation_kinds = {cas_kind("Приход", {"01 02"})};
  ASSERT_TRUE(write_test_base(base, data));

  ServerProcess server({data.string(), (folder.path() / "box").string()}, folder.path() / "run");
  ASSERT_TRUE(qor::testing::wait_for_state(data, "serving"))
      << qor::testing::read_text(data / "_STATUS_.QOR") << server.err();
  EXPECT_EQ(server.wait(std::chrono::milliseconds(0)), -1);  // still serving

  server.signal(GetParam());
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_EQ(server.err(), "");
  EXPECT_EQ(qor::testing::status_state(data), "down");
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleInterrupt, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
}  // namespace qor

// The built qor-server as a process: a refused command line writes only its message and a line
// end on standard error and ends with code 1; in console mode an interrupt (SIGINT or SIGTERM)
// only sets the stop request, so the engine finishes its pass, shuts down in order and ends with
// its own code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "support/base_builder.hpp"

namespace qor {
namespace {

using qor::testing::TempFolder;

const std::string kUsage =
    "Использование: qor-server <datadir> <boxdir> [--servername S] [--date YYYY-MM-DD] "
    "[--factmonths m1 m2] [--once] [--log <каталог|файл>] [--idle-exit-min N] "
    "[--no-base-image]";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string read_text(const std::filesystem::path& path) {
  const auto bytes = platform::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

struct ServerRun {
  int code = -1;
  std::string out;
  std::string err;
};

ServerRun run_server(const TempFolder& folder, const std::vector<std::string>& args) {
  std::string command = quoted(QOR_SERVER_BINARY);
  for (const std::string& arg : args) command += " " + quoted(arg);
  const auto out = folder.path() / "out.txt";
  const auto err = folder.path() / "err.txt";
  const auto code = folder.path() / "code.txt";
  command += " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + "; echo $? >" +
             quoted(code.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  ServerRun run;
  run.out = read_text(out);
  run.err = read_text(err);
  run.code = std::stoi(read_text(code));
  return run;
}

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
    const ServerRun run = run_server(folder, c.args);
    EXPECT_EQ(run.code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(platform::exists(folder.path() / "data"));
}

// Polls for up to ten seconds.
bool wait_until(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    platform::sleep_ms(10);
  }
  return false;
}

class ConsoleInterrupt : public ::testing::TestWithParam<const char*> {};

TEST_P(ConsoleInterrupt, StopsTheEngineWhichEndsWithItsCode) {
  TempFolder folder;
  const auto data = folder.path() / "data";
  TestBase base;
  base.users = {{"CLERK", "K1", {"U"}}};
  base.accounts = {{"01", "Касса", 100.0, {}}};
  base.operation_kinds = {cas_kind("Приход", {"01 02"})};
  ASSERT_TRUE(write_test_base(base, data));

  const auto f = [&](const char* name) { return quoted((folder.path() / name).string()); };
  const std::string start = "( " + quoted(QOR_SERVER_BINARY) + " " + quoted(data.string()) + " " +
                            quoted((folder.path() / "box").string()) + " >" + f("out") + " 2>" +
                            f("err") + " & echo $! >" + f("pid") + "; wait $!; echo $? >" +
                            f("code") + " ) &";
  ASSERT_EQ(std::system(start.c_str()), 0);
  const auto status = data / "_STATUS_.QOR";
  ASSERT_TRUE(wait_until([&] {
    return read_text(status).find("\nstate=serving\n") != std::string::npos;
  })) << read_text(status)
      << read_text(folder.path() / "err");
  EXPECT_FALSE(platform::exists(folder.path() / "code"));  // still serving

  const std::string stop = std::string("kill -") + GetParam() + " $(cat " + f("pid") + ")";
  ASSERT_EQ(std::system(stop.c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return read_text(folder.path() / "code").ends_with("\n"); }));
  EXPECT_EQ(read_text(folder.path() / "code"), "0\n") << read_text(folder.path() / "err");
  EXPECT_EQ(read_text(folder.path() / "err"), "");
  EXPECT_NE(read_text(status).find("\nstate=down\n"), std::string::npos) << read_text(status);
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleInterrupt, ::testing::Values("INT", "TERM"));

}  // namespace
}  // namespace qor

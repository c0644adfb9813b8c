// The built qor-server refusing command lines: only its message and a line end on standard
// error, nothing on standard output, exit code 1, no file made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"

namespace qor {
namespace {

using qor::testing::TempFolder;

// Runs the built server through the shell once for each bad argument list and compares its exit
// code and both output streams exactly. The streams and the code pass through files in one
// temporary folder, which each run overwrites, so the runs must follow one another. The usage text
// is part of the comparison and has to match the server's own, character for character.
const std::string kUsage =
    "Использование: qor-server <datadir> <boxdir> [--servername S] [--date YYYY-MM-DD] "
    "[--factmonths m1 m2] [--once] [--log <каталог|файл>] [--idle-exit-min N] "
    "[--no-base-image]";

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: a'b becomes 'a'\''b'.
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
  // The last command is echo, so the shell itself ends with 0 even when the server refuses; the
  // server's code is kept in the file.
  command += " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + "; echo $? >" +
             quoted(code.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  auto text = [](const std::filesystem::path& path) {
    const auto bytes = platform::read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  };
  ServerRun run;
  run.out = text(out);
  run.err = text(err);
  // Throws on empty text, so a run that left no code fails the test.
  run.code = std::stoi(text(code));
  return run;
}

TEST(CommandLine, RefusedCommandLinesEndWithCodeOne) {
  TempFolder folder;
  const std::string data = (folder.path() / "data").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A value error prints its own line without the usage. 2024-02-30 has the right form but is no
  // date, as February 2024 has 29 days.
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

}  // namespace
}  // namespace qor

// The built qor-server in console mode: an interrupt (SIGINT or SIGTERM) only sets the stop
// request, so the engine finishes its pass, shuts down in order and ends with its own code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "support/base_builder.hpp"

namespace qor {
namespace {

using qor::testing::TempFolder;

// Runs the server in the background through the shell, sends it one signal per test case and
// checks how it ends. The test sees the server only through files: its status file, its two output
// streams, its process number and its exit code. It waits for the serving state before the signal,
// and for the exit code before it reads the final state.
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

// A missing file reads as empty text, so the polls can start before the file exists.
std::string read_text(const std::filesystem::path& path) {
  const auto bytes = platform::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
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
  // The subshell saves the process number, waits for the server and saves its code, while the
  // outer & lets system return at once. A shell without job control starts background commands
  // with SIGINT ignored, so the INT case needs the server to set its own handler.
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
  // The redirection creates the file before echo fills it, so the line end is awaited, not the
  // file.
  ASSERT_TRUE(wait_until([&] { return read_text(folder.path() / "code").ends_with("\n"); }));
  // A server ended by the signal itself would give 130 for INT or 143 for TERM.
  EXPECT_EQ(read_text(folder.path() / "code"), "0\n") << read_text(folder.path() / "err");
  EXPECT_EQ(read_text(folder.path() / "err"), "");
  EXPECT_NE(read_text(status).find("\nstate=down\n"), std::string::npos) << read_text(status);
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleInterrupt, ::testing::Values("INT", "TERM"));

}  // namespace
}  // namespace qor

/*
 * Checks how run_engine_guarded wraps an engine function: it hands over the options and the stop
 * flag, passes on the return code, and turns an exception into code 2. The fixture gives each test
 * its own temporary data directory, so the status file read back from it shows what the guard
 * wrote there. A normal return must leave no such file.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/status/status_file.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "server/windows_service.hpp"
#include "shared/banner.hpp"

namespace qor {
namespace {

// The text as a regular expression that matches it alone (a Windows path has backslashes).
std::string regex_quoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement, $& stands for the matched character, so each special one gets a backslash
  // in front: a.b becomes a\.b.
  return std::regex_replace(text, special, R"(\$&)");
}

using qor::testing::TempFolder;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class RunGuard : public ::testing::Test {
 protected:
  RunGuard() {
    options_.datadir = folder_.path();
    options_.boxdir = "/srv/box";
  }

  std::string status() const {
    const auto bytes = platform::read_file(folder_.path() / kStatusFileName);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
  }

  TempFolder folder_;
  ServerOptions options_;
};

TEST_F(RunGuard, TheEngineCodeAndStopFlagPassThrough) {
  const StopFlag stop;
  const int code = run_engine_guarded(options_, stop, [&](ServerOptions options, StopFlag flag) {
    EXPECT_EQ(options.datadir, folder_.path());
    // The engine sets its own copy of the flag, and the caller's const one must show it: copies
    // share one state.
    flag.set();
    return 3;
  });
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(stop.is_set());
  EXPECT_EQ(status(), "(none)");
}

TEST_F(RunGuard, AFatalFailureIsReportedAndEndsWithTwo) {
  struct Case {
    EngineFunction engine;
    std::string text;
  };
  // A thrown int carries no message and an empty what() says nothing, so both fall back to the
  // same general text.
  const std::vector<Case> cases = {
      {[](ServerOptions, StopFlag) -> int { throw std::runtime_error("сбой T"); }, "сбой T"},
      {[](ServerOptions, StopFlag) -> int { throw 42; }, "неизвестная panic"},
      {[](ServerOptions, StopFlag) -> int { throw std::runtime_error(""); }, "неизвестная panic"},
  };
  for (const Case& c : cases) {
    folder_.write("_STATUS_.QOR", "state=serving\nloop_tick=5\n");
    CaptureStderr();
    EXPECT_EQ(run_engine_guarded(options_, StopFlag(), c.engine), 2);
    EXPECT_EQ(GetCapturedStderr(), "Необработанная panic серверного цикла: " + c.text + "\n");
    // regex_match has to cover the whole file, so a loop_tick or state=serving line left over from
    // the earlier status would fail the case.
    const std::string expected =
        "boxdir=/srv/box\ndatadir=" + regex_quoted(folder_.path().string()) +
        "\nlast_rebuild_error=panic: " + c.text +
        "\nserver_time=\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\nstate=down\nversion=" +
        std::string(kServerBanner) + "\n";
    EXPECT_TRUE(std::regex_match(status(), std::regex(expected))) << status();
  }
}

}  // namespace
}  // namespace qor

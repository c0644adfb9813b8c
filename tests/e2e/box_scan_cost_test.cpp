// A box client with no account fills the box while another client's program runs: a hundred
// thousand junk files, or twenty large requests it keeps open. The program's looks for B and
// Ctrl-C cost what changed in the box, never what the box holds, and none of their time counts
// against the program's own time bound: the program ends with its result, in about the time it
// takes in an empty box, the server answers another user before and after, and B and Ctrl-C
// still end a program long before its bound would.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"
#include "support/time_bounds.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::testing::request_line;
using ::testing::HasSubstr;

// B and Ctrl-C end a program within half a second on a quiet machine, the server's own stop (its
// base image) included.
constexpr auto kPromptly = qor::testing::bound_not_met(500ms);
// The counting loop below takes a fraction of a second in an empty box (sanitizer build); its bound
// is far above that and above kPromptly, so that a program B or Ctrl-C did not end meets it later.
constexpr auto kLoopQuiet = 600ms;
// How much longer the loop may take in the filled box than in the empty one. When every look
// walked the box the loop took 8 to 13 times as long; beside twice as many busy processes as
// cores the box's walks (every 100 ms while the watch has lost track) make it some 5 times.
constexpr int kFilledBoxSlowdown = 7;

class BoxScanCostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.users = {{"ADMIN", "K1", {"R ALL", "U", "P", "T ·ALL·"}},
                  {"CLIENT", "K2", {"R ALL", "E", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}};
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::create_directories(box_));
  }

  void start() {
    server_.emplace(std::vector<std::string>{data_.string(), box_.string(), "--date", "2024-03-05",
                                             "--program-seconds",
                                             qor::testing::program_seconds_not_met(kLoopQuiet)},
                    folder_.path() / "run");
    ASSERT_TRUE(qor::testing::wait_for_state(data_, "serving")) << server_->err();
  }

  static Bytes program(const std::vector<std::string>& lines) {
    return qor::testing::program_request("CLIENT", "K2", lines);
  }

  std::string ask(const Bytes& request) { return asker_.ask(request); }

  void expect_serving() {
    EXPECT_THAT(ask(request_line("ADMIN", "K1", "V")), HasSubstr(std::string(kServerBanner)));
  }

  // How long from `act` until `done` holds, measured by the monotonic clock.
  static std::chrono::steady_clock::duration time_until(const std::function<void()>& act,
                                                        const std::function<bool()>& done) {
    const auto began = std::chrono::steady_clock::now();
    act();
    EXPECT_TRUE(qor::testing::wait_for(done));
    return std::chrono::steady_clock::now() - began;
  }

  // Drops an endless program and waits until it runs.
  void start_endless(std::string_view name) {
    ASSERT_TRUE(qor::testing::drop_request(box_, name,
                                           program({"i = 0", "while 1", "i = i + 1", "endwhile"})));
    ASSERT_TRUE(qor::testing::wait_for([&] { return qor::testing::program_runs(data_); }));
  }

  qor::testing::TempFolder folder_;
  fs::path data_ = folder_.path() / "data";
  fs::path box_ = folder_.path() / "box";
  std::optional<qor::testing::ServerProcess> server_;
  qor::testing::BoxAsker asker_{box_};
};

// Some 9 million instructions: before, each of their looks (one every 100000 instructions) walked
// the whole box and read every request waiting in it, at several times the cost of the work
// between two looks. Enough of them that the loop takes many ticks of the processor clock the
// server's time is read in, however fast the form language runs it.
const std::vector<std::string> kCountingLoop = {"i = 0", "while i < 3000000", "i = i + 1",
                                                "endwhile", "counted"};
// The processor clock of /proc ticks in hundredths of a second: a shorter run reads as none.
constexpr std::chrono::nanoseconds kCpuTick = 10ms;

TEST_F(BoxScanCostTest, WhatOthersLeaveInTheBoxCostsAProgramNothing) {
  struct Case {
    const char* what;
    // Fills the box; what it gives back is held until the case ends.
    std::function<std::vector<std::unique_ptr<std::ofstream>>(const fs::path& box)> fill;
  };
  const Case cases[] = {
      {"a hundred thousand junk files",
       [](const fs::path& box) {
         for (int n = 0; n < 100000; ++n) std::ofstream(box / fmt::format("J{:06}.TXT", n));
         return std::vector<std::unique_ptr<std::ofstream>>{};
       }},
      {"twenty requests of 15 MB held open by their writer",
       [](const fs::path& box) {
         const std::string body(15 << 20, 'x');
         std::vector<std::unique_ptr<std::ofstream>> held;
         for (int n = 0; n < 20; ++n) {
           auto out =
               std::make_unique<std::ofstream>(box / fmt::format("P{:02}.IN", n), std::ios::binary);
           *out << as_chars(request_line("NOBODY", "X", "J ALL")) << body;
           out->flush();
           held.push_back(std::move(out));
         }
         return held;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(box_);
    ASSERT_TRUE(platform::create_directories(box_));
    start();
    expect_serving();
    // What the loop's request costs the server in processor time, the lesser of two runs: a
    // loaded machine stretches its wall-clock time, not the work it does.
    const auto counting_takes = [&] {
      std::chrono::nanoseconds least = std::chrono::nanoseconds::max();
      for (int run = 0; run < 2; ++run) {
        const auto began = server_->cpu_time();
        EXPECT_EQ(ask(program(kCountingLoop)), "counted\r\n") << run;
        least = std::min(least, server_->cpu_time() - began);
      }
      return least;
    };
    const auto in_empty_box = std::max(counting_takes(), std::chrono::nanoseconds(kCpuTick));
    std::vector<std::unique_ptr<std::ofstream>> held = c.fill(box_);
    expect_serving();

    EXPECT_LT(counting_takes(), in_empty_box * kFilledBoxSlowdown);

    start_endless("LOOP");
    const auto b_took = time_until(
        [&] {
          ASSERT_TRUE(qor::testing::drop_request(box_, "STOP", request_line("ADMIN", "K1", "B")));
        },
        [&] { return platform::exists(box_ / "STOP.OUT") && platform::exists(box_ / "LOOP.OUT"); });
    EXPECT_LT(b_took, kPromptly);
    EXPECT_EQ(qor::testing::read_text_or_missing(box_ / "STOP.OUT"), "");
    // Ended by the B, not by its bound.
    EXPECT_EQ(qor::testing::read_text_or_missing(box_ / "LOOP.OUT").find("E-27"),
              std::string::npos);
    expect_serving();

    start_endless("LOOP2");
    const auto stop_took =
        time_until([&] { server_->interrupt(); }, [&] { return server_->wait(0ms) >= 0; });
    EXPECT_LT(stop_took, kPromptly);
    EXPECT_EQ(server_->wait(), 0) << server_->err();
    held.clear();
  }
}

}  // namespace
}  // namespace qor

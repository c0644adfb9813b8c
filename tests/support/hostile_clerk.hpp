// The base and the server a hostile clerk's end-to-end tests attack: a clerk who may send programs
// (R ALL) with the whole E but may not stop the server's work (no U), beside an administrator.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace qor::testing {

// ADMIN (key K1) with U, CLIENT (key K2) with R ALL and E; the accounts 50 and 51 with the kind
// Sales/Cash between them, and "%", the pseudo-account whose extra parameters a report's own
// values are.
inline TestBase hostile_clerk_base() {
  TestBase base;
  base.users = {{"ADMIN", "K1", {"R ALL", "U", "P", "T ·ALL·"}},
                {"CLIENT", "K2", {"R ALL", "E", "T ·ALL·"}}};
  base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}, {"%", "Отчет", 0.0, {}}};
  base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
  return base;
}

// The environment of a server whose memory is what it holds (with `more` after it): the
// sanitizer of the test build otherwise keeps what the server frees for a while before it hands
// it out again.
inline std::vector<std::string> without_quarantine(std::vector<std::string> more = {}) {
  for (std::string& option : without_sanitizer_quarantine()) more.push_back(std::move(option));
  return more;
}

// The fixture of the bounds' end-to-end tests: a base in a folder of its own, served with the
// given bounds on the date of the hostile clerk's base, and its box asked as a client asks it.
class BoundsServerTest : public ::testing::Test {
 protected:
  // Writes the base and makes the box.
  void write_base(const TestBase& base) {
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::create_directories(box_));
  }

  // Starts the server (again: a run folder of its own each time) and waits until it serves.
  void start(const std::vector<std::string>& bounds,
             const std::vector<std::string>& environment = {}) {
    std::vector<std::string> args = {data_.string(), box_.string(), "--date", "2024-03-05"};
    args.insert(args.end(), bounds.begin(), bounds.end());
    server_.emplace(args, folder_.path() / fmt::format("run{}", ++starts_), environment);
    ASSERT_TRUE(wait_for_state(data_, "serving")) << server_->err();
  }

  std::string ask(const Bytes& request) { return asker_.ask(request); }

  // Another user is answered at once.
  void expect_serving() {
    EXPECT_THAT(ask(request_line("ADMIN", "K1", "V")),
                ::testing::HasSubstr(std::string(kServerBanner)));
  }

  TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
  BoxAsker asker_{box_};
  std::optional<ServerProcess> server_;
  int starts_ = 0;
};

}  // namespace qor::testing

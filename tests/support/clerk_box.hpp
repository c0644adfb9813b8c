// The base and the box of the end-to-end tests that attack the box itself: one clerk who may do
// everything a request can ask of the box, one kind to post, and a server started on that base
// as often as a test needs.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace qor::testing {

// CLERK (key K1) with U, P and T; the accounts 50 and 51 with the kind Sales/Cash between them.
inline TestBase clerk_base() {
  TestBase base;
  base.users = {{"CLERK", "K1", {"U", "P", "T ·ALL·"}}};
  base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
  base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
  return base;
}

class ClerkBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_test_base(clerk_base(), data_));
    ASSERT_TRUE(platform::create_directories(box_));
  }

  // Starts the server on the base's date with the options after it (again: a run folder of its
  // own each time) and waits until it serves.
  void start_server(const std::vector<std::string>& options,
                    const std::vector<std::string>& environment = {}) {
    std::vector<std::string> args = {data_.string(), box_.string(), "--date", "2024-03-05"};
    args.insert(args.end(), options.begin(), options.end());
    server_.emplace(args, folder_.path() / fmt::format("run{}", ++starts_), environment);
    ASSERT_TRUE(wait_for_state(data_, "serving")) << server_->err();
  }

  static Bytes lines(const std::vector<std::string>& directives, std::string_view user = "CLERK") {
    Bytes content;
    for (const std::string& d : directives) content += request_line(user, "K1", d);
    return content;
  }

  // The answer to the directives dropped under `name`; empty (and a failure) when none comes.
  std::string ask(std::string_view name, const std::vector<std::string>& directives) {
    const auto answer = ask_box(box_, name, lines(directives));
    EXPECT_TRUE(answer) << name << "\n" << server_->out();
    return answer ? cp866_to_string(*answer) : std::string();
  }

  TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
  std::optional<ServerProcess> server_;
  int starts_ = 0;
};

}  // namespace qor::testing

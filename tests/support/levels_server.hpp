// A server over a small base of two users (ADMIN, who may do everything, and CLERK, who may enter
// and post), accounts 41 and 60 with two sub-accounts each and 50, started anew as a test needs
// it (no base image, so that every start rebuilds), for tests of operations whose "@" levels
// choose sub-accounts at entry. Only where a real server runs (POSIX).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/temp_folder.hpp"
#include "support/report_text.hpp"
#include "support/server_process.hpp"

namespace qor::testing {

// A level that answers an "@" with the sub-account `code`, as an entry keeps it.
inline std::string account_level(std::string_view code) {
  return std::string(1, '\0') + fmt::format("{} x", code);
}
// The reference to the account `code` in an O line.
inline std::string account_reference(std::string_view code) {
  return fmt::format("\u25A0{}", code);
}

class LevelsServerTest : public ::testing::Test {
 protected:
  // The base with `kinds` and `operations`, written where the server starts.
  void write_levels_base(std::vector<TestCasNode> kinds, std::vector<TestOperation> operations) {
    TestBase base;
    base.year = 2024;
    base.users = {{"ADMIN", "K1", {"R ALL", "E", "P", "T ·ALL·", "U", "J ALL", "D ALL"}},
                  {"CLERK", "K2", {"E", "P", "T ·ALL·"}}};
    base.accounts = {
        {"41", "Товары", 0.0, {{"41.1", "Склад", 100.0, {}}, {"41.2", "Тара", 0.0, {}}}},
        {"50", "Касса", 1000.0, {}},
        {"60", "Поставщики", 0.0, {{"60.1", "Альфа", -100.0, {}}, {"60.2", "Бета", 0.0, {}}}},
    };
    base.operation_kinds = std::move(kinds);
    base.operations = std::move(operations);
    ASSERT_TRUE(write_test_base(base, data_));
  }
  void TearDown() override { stop(); }

  void start() {
    stop();
    std::filesystem::remove(data_ / "_STATUS_.QOR");
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{data_.string(), box_.string(), "--date", "2024-03-20",
                                 "--no-base-image"},
        folder_.path() / fmt::format("run{}", ++starts_));
    ASSERT_TRUE(wait_for_state(data_, "serving")) << server_->err();
  }
  void stop() {
    if (!server_) return;
    EXPECT_EQ(server_->stop(), 0) << server_->err();
    server_.reset();
  }

  // Every user's balance and the administrator's report, none of them an error.
  void expect_every_balance_answered() {
    for (const auto& [user, key] : {std::pair{"ADMIN", "K1"}, std::pair{"CLERK", "K2"}}) {
      const std::string balance = asker_.ask_as(user, key, "E [EA('41.1',3)]");
      EXPECT_EQ(balance.find("E-"), std::string::npos) << user << ": " << balance;
    }
    const std::string report = asker_.ask("R __SYS001", "x3xAxC");
    EXPECT_EQ(report.find("E-"), std::string::npos) << report;
  }

  TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
  std::unique_ptr<ServerProcess> server_;
  ReportAsker asker_{box_, "ADMIN", "K1"};
  int starts_ = 0;
};

}  // namespace qor::testing

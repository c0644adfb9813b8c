// A kind whose posting lines compute their amounts from the operation's sum "$" posts through
// directive O and again through the rebuild of the next start: the balances the built
// qor-server answers through E are the computed ones both times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "base_builder/base_builder.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

using qor::testing::ServerProcess;
using qor::testing::TempFolder;

class PostingSum : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.year = 2024;
    base.users = {{"CLERK", "K1", {"E", "P", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}, {"60", "Поставщики", 0.0, {}}};
    // An expression line and a program file, both reading "$".
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51 ($*2)", "60 51 TWICE"})})};
    ASSERT_TRUE(write_test_base(base, data()));
    ASSERT_TRUE(platform::write_file(data() / "TWICE.RPT", std::string_view("$ = $ + 1\r\n")));
    start();
  }
  void start() {
    server_.emplace(
        std::vector<std::string>{data().string(), box().string(), "--date", "2024-03-05"},
        folder_.path() / ("run" + std::to_string(++started_)));
    ASSERT_TRUE(qor::testing::wait_for_state(data(), "serving")) << server_->err();
  }

  std::filesystem::path data() const { return folder_.path() / "data"; }
  std::filesystem::path box() const { return folder_.path() / "box"; }

  std::string ask(const std::string& directive) {
    const Bytes request = qor::testing::request_line("CLERK", "K1", directive);
    auto answer = qor::testing::ask_box(box(), "R" + std::to_string(++asked_), request);
    if (!answer) return "<no answer>";
    return cp866_to_string(*answer);
  }
  // The number E answers, its blanks trimmed.
  std::string number(const std::string& expression) {
    std::string text = ask("E " + expression);
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(" \r\n");
    return first == std::string::npos ? text : text.substr(first, last - first + 1);
  }

  TempFolder folder_;
  std::optional<ServerProcess> server_;
  int asked_ = 0;
  int started_ = 0;
};

TEST_F(PostingSum, PostsThroughOAndTheStartUpRebuild) {
  EXPECT_EQ(ask("O 100 ·Sales·Cash·"), "CAAA-001 ");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"[MD(50)]", "200."}, {"[MD(60)]", "101."}, {"[MK(51)]", "301."}};
  for (const auto& [expression, value] : expected) EXPECT_EQ(number(expression), value) << expression;
  ASSERT_EQ(server_->stop(), 0) << server_->err();
  server_.reset();
  // No base image: the start posts the journal again.
  (void)platform::remove_file(data() / "_BASEIMG_.QOR");
  start();
  for (const auto& [expression, value] : expected) EXPECT_EQ(number(expression), value) << expression;
}

}  // namespace
}  // namespace qor

// The chart that the tests of A, K and Q and of the update markers and the saving of the chart
// share, and A and K run as the dispatcher runs them after its checks.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/scanner_texts.hpp"
#include "core/dispatcher/change_duties.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/dispatcher/update_markers.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/stop_flag.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/state_files.hpp"
#include "support/skips.hpp"
#include "support/test_dispatcher.hpp"

namespace qor::modify_testing {

namespace fs = std::filesystem;

using testing::answer_text;

inline constexpr std::int32_t kYear = 2024;

inline constexpr int kMarch = 3;

inline Bytes chart_bytes(const AccountTree& tree) {
  Bytes out;
  write_account_tree(tree, out);
  return out;
}

// A directive's arguments, the requester's U right, whether freeacnt is there, and the answer.
struct RightsCase {
  std::string args;
  bool u_right;
  bool freeacnt;
  std::string answer;
};

// Chart: root ВСЕ; 50 Касса (no sub-accounts); 60 with 601 (100) and 602 (20); 70A (5).
class ModifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.year = kYear;
    base_.users = {{"ADMIN", "K1", {"U"}}, {"CLERK", "K2", {}}};
    base_.accounts = {
        {"50", "Касса", 0.0, {}},
        {"60", "Расчеты", 0.0, {{"601", "Один", 100.0, {}}, {"602", "Два", 20.0, {}}}},
        {"70A", "Прочие", 5.0, {}}};
    base_.operation_kinds = {cas_kind("Приход", {"50 60", "50 601 RATE"})};
    ASSERT_TRUE(write_test_base(base_, dir()));
    folder_.write("RATE.RPT", "$ = $ * 2\r\n");
    AccountTree chart = build_test_chart(base_);
    AccountNode& root = account_node_mut(chart, 0);
    root.record.store_code("ВСЕ");
    root.code = "ВСЕ";
    ASSERT_TRUE(platform::write_file(dir() / "ACNT.A4Z", chart_bytes(chart)));

    auto built = testing::build_test_dispatcher(
        dir(), {.working_date = {kYear, kMarch, 15}, .fixed_clock = true});
    ASSERT_TRUE(built) << built.error().message;
    d_ = std::make_unique<BasicDispatcher>(std::move(*built));
  }

  const fs::path& dir() const { return folder_.path(); }
  void allow_first_levels() const { folder_.write("freeacnt", ""); }
  AccountTree& tree() { return *d_->knowledge.accounts; }
  const AccountRecord& record(std::string_view code) {
    const auto index = find_account(tree(), code);
    EXPECT_TRUE(index) << code;
    return tree().node(index.value_or(0)).record;
  }

  // A or K as the dispatcher calls it after its checks, the duties of its changes done as for a
  // line dispatched alone: the arguments after the blanks, and a requester whose administrator
  // right is the U right. `changes` receives what the line noted.
  std::string run_journal_handler(DirectiveHandler handler, std::string_view args, bool u_right,
                                  LineChanges* changes = nullptr) {
    UserRights requester;
    requester.admin = u_right ? 1 : 0;
    const DirectiveRequest request;
    DirectiveAnswer answer;
    DirectiveCall call{*d_, request, &requester, args, answer};
    Status status = handler(call);
    if (changes != nullptr) *changes = call.changes;
    if (status) status = after_changes(*d_, call.changes);
    if (!status) return "<failure: " + status.error().message + ">";
    return answer_text(answer);
  }
  std::string run_a(std::string_view args, bool u_right = true) {
    return run_journal_handler(a_directive, args, u_right);
  }
  std::string run_k(std::string_view args, bool u_right = true) {
    return run_journal_handler(k_directive, args, u_right);
  }

  // Each case refused with its answer, the chart untouched and still clean.
  void expect_refusals(const std::vector<RightsCase>& cases,
                       const std::function<std::string(std::string_view, bool)>& run) {
    for (const RightsCase& c : cases) {
      (void)platform::remove_file(dir() / "freeacnt");
      if (c.freeacnt) allow_first_levels();
      const AccountTree before = tree();
      EXPECT_EQ(run(c.args, c.u_right), c.answer) << c.args;
      EXPECT_TRUE(tree().shares_nodes_with(before)) << c.args;
      EXPECT_EQ(d_->marks.acnt_dirty, 0) << c.args;
    }
  }

  testing::TempFolder folder_;
  TestBase base_;
  std::unique_ptr<BasicDispatcher> d_;
};

}  // namespace qor::modify_testing

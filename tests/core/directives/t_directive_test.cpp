// Directive T over the tree that the dispatcher's construction compiled.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/messages.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "support/dispatcher_fixture.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// Two requesters ask for the same compiled tree, one with the branch ALL and one with a single
// group, so a difference between their answers comes from their rights.
class OutlineDirectiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"01", "Средства", 0.0, {}}, {"50", "Касса", 0.0, {}}};
    base.operation_kinds = kinds_;
    ASSERT_TRUE(write_test_base(base, folder_.path()));
    // The posting of kind Приход names PROG, so the form must be in the folder before the
    // dispatcher is built and compiles the tree.
    folder_.write("PROG.RPT", "$ = $ * 2\r\n");
    UserRights all = testing::test_user("ALLKINDS", "K1");
    all.branches = {{"ALL", "", ""}};
    UserRights cash = testing::test_user("CASH", "K2");
    cash.branches = {{"Касса", "", ""}};
    auto built = testing::build_test_dispatcher(folder_.path(), {.users = RightsTable{all, cash}});
    ASSERT_TRUE(built) << built.error().message;
    dispatcher_ = std::make_unique<BasicDispatcher>(std::move(*built));
  }

  Result<DirectiveAnswer> t(std::string user, std::string key) {
    return dispatch_request(
        *dispatcher_, directive_table(),
        testing::test_request(*dispatcher_, std::move(user), std::move(key), "T"));
  }

  std::vector<TestCasNode> kinds_ = {
      cas_group("Склад", {cas_kind("Приход", {"@50 @01 PROG MULTILINE PRAGMA 2 3", "@50 60 100"})}),
      cas_group("Касса", {cas_kind("Выдача", {"hot key F5", "50 @01 ($*2)"})})};
  testing::TempFolder folder_;
  // Declared after folder_, so it is destroyed first, while its folder still exists.
  std::unique_ptr<BasicDispatcher> dispatcher_;
};

// Each line opens with one \x11 for each level: group 1, kind 2, its fields 3. Accounts written
// with @ are listed and the plain 50 of Выдача is not.
TEST_F(OutlineDirectiveTest, CompiledTreeIsOutlinedForTheRequester) {
  const std::string i = "\x11";
  const std::string m = "\x10";
  const Lines cash = {i + "Касса", i + i + "Выдача", i + i + i + m + "$",
                      i + i + i + m + m + "hot key F5", i + i + i + m + "01"};
  auto answer = t("CASH", "K2");
  ASSERT_TRUE(answer);
  Lines expected = {"Виды операций"};
  expected.insert(expected.end(), cash.begin(), cash.end());
  EXPECT_EQ(answer->lines, expected);

  answer = t("ALLKINDS", "K1");
  ASSERT_TRUE(answer);
  expected = {"Виды операций",
              i + "Склад",
              i + i + "Приход",
              i + i + i + m + "$",
              i + i + i + m + "50 ·2· multiline",
              i + i + i + m + "01 ·3·"};
  // The group Касса follows in tree order with the same lines that CASH got.
  expected.insert(expected.end(), cash.begin(), cash.end());
  EXPECT_EQ(answer->lines, expected);
}

using dispatcher_testing::DispatcherTest;

using testing::test_user;

TEST_F(DispatcherTest, DirectiveT) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "NOBODY", "X", "T"), Lines{"E-04: непpавильная команда"});
  // A known user with nothing to list still gets the heading.
  EXPECT_EQ(run(d, "CLERK", "K2", "T"), Lines{"Виды операций"});
  // Without a tree the answer is empty, with neither heading nor error.
  d.knowledge.cas_tree.reset();
  EXPECT_EQ(run(d, "CLERK", "K2", "T"), Lines{});
}

}  // namespace
}  // namespace qor

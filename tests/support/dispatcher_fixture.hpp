// A dispatcher over a base of two accounts and one kind, with an administrator and a clerk,
// that the tests of the dispatch, the dispatcher and several directives share.
#pragma once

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
#include "support/test_dispatcher.hpp"

namespace qor::dispatcher_testing {

using Lines = std::vector<std::string>;

using testing::test_user;

// SetUp writes the base to disk, build makes a dispatcher from those files, and run sends it one
// request. GoogleTest makes a new fixture object for each test, so no test sees another's folder_.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"01", "Основные средства", 0.0, {}}, {"50", "Касса", 0.0, {}}};
    // The kind names both accounts above, so a change to their numbers has to be made here too.
    base.operation_kinds = {cas_kind("Приход", {"Д50 К01"})};
    ASSERT_TRUE(write_test_base(base, folder_.path()));
  }

  // The users come from the rights table given here, as SetUp puts none in the base. account_count
  // matches the two accounts SetUp writes.
  BasicDispatcher build() {
    auto built = testing::build_test_dispatcher(
        folder_.path(),
        {.users = RightsTable{test_user("ADMIN", "K1", true), test_user("CLERK", "K2")},
         .account_count = 2});
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  static Lines run(BasicDispatcher& d, std::string name, std::string key, std::string text) {
    auto answer = dispatch_request(
        d, directive_table(),
        testing::test_request(d, std::move(name), std::move(key), std::move(text)));
    EXPECT_TRUE(answer);
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed dispatch is
    // recorded and a marker line returned in place of an answer.
    return answer ? answer->lines : Lines{"<failure>"};
  }

  testing::TempFolder folder_;
};

}  // namespace qor::dispatcher_testing

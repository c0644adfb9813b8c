// The base of forms and the users with their lists of forms that the tests of F, G, R and
// the form runs share, and their request lines as the dispatcher gets them.
#pragma once

#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/response_cache.hpp"
#include "support/test_dispatcher.hpp"

namespace qor::form_testing {

using Lines = std::vector<std::string>;

// Tests in several files derive from this class. Each gets a fresh folder, adds its own forms if
// it needs them, calls build() and then sends requests with run() or answer().
class FormDirectivesTest : public ::testing::Test {
 protected:
  // The forms are the shared test data: listings and errors expected elsewhere repeat their titles
  // and line numbers, so a change here changes those tests.
  void SetUp() override {
    TestBase base;
    base.accounts = {{"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"50 50"})};
    ASSERT_TRUE(write_test_base(base, folder_.path()));
    write("ABC.RPT", "* Отчет\r\nотчет ABC\r\n");
    write("ABCDEFGHIJ.RPT", "* десять\r\n");
    write("AB.RPT", "\r\n");
    write("ERR.RPT", "* ошибка\r\nx = 1\r\ncall nowhere\r\n");
    write("ASK.RPT", "* вопрос\r\n? aa Сумма?\r\nсумма ^^^aa\r\n");
    write("FLAGS.RPT", "* флаги\r\nx = mf\r\ny = [user]\r\n");
    write("LATE.RPT", "* поздно\r\nпервая\r\nвторая\r\ncall nowhere\r\n");
    write("OWN.RPT", "* свое\r\nдо\r\nE-5 свой текст\r\nпосле\r\n");
  }

  // Takes UTF-8 text and stores it as CP866. A failed write ends only this function, not the test
  // that called it.
  void write(std::string_view name, std::string_view text) {
    ASSERT_TRUE(
        platform::write_file(folder_.path() / std::string(name), BytesView(to_cp866_bytes(text))));
  }

  // Returns a new dispatcher by value, so marks and cached answers in its memory do not carry over
  // between builds.
  BasicDispatcher build() {
    UserRights admin = testing::test_user("ADMIN", "K1", true);
    admin.forms = {"ALL"};
    UserRights clerk = testing::test_user("CLERK", "K2");
    clerk.forms = {"ABC", "AB"};
    UserRights small = testing::test_user("SMALL", "K3");
    small.forms = {"all"};
    UserRights none = testing::test_user("NONE", "K4");
    auto built = testing::build_test_dispatcher(folder_.path(),
                                                {.users = RightsTable{admin, clerk, small, none}});
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  // Builds the header as if the line had been parsed. For "CLERK·K2·h·F" the directive starts at
  // column 12 - 1 + 1 = 12, in characters.
  static DirectiveRequest request(const BasicDispatcher& d, std::string name, std::string key,
                                  std::string directive) {
    RequestHeader header;
    header.line_text = name + "·" + key + "·h·" + directive;
    header.directive_column = utf8_length(header.line_text) - utf8_length(directive) + 1;
    header.user_name = std::move(name);
    header.user_key = std::move(key);
    header.directive = std::move(directive);
    return testing::test_request(d, std::move(header));
  }

  // Use this instead of run() when a test needs more than text, such as the replaced mark or a
  // changed header.
  static DirectiveAnswer answer(BasicDispatcher& d, const DirectiveRequest& r) {
    auto answered = dispatch_request(d, directive_table(), r);
    EXPECT_TRUE(answered) << answered.error().message;
    return answered.value_or(DirectiveAnswer{});
  }
  static Lines run(BasicDispatcher& d, std::string name, std::string key, std::string text) {
    const DirectiveAnswer a =
        answer(d, request(d, std::move(name), std::move(key), std::move(text)));
    Lines lines = answer_text_lines(a);
    // Keeps a last line without a line end distinct from a finished one.
    if (a.pending) lines.push_back("pending: " + *a.pending);
    return lines;
  }

  testing::TempFolder folder_;
};

}  // namespace qor::form_testing

#include <gtest/gtest.h>

#include <filesystem>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/test_users.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;
using testing::test_user;

UserRights with_forms(UserRights user, Lines forms) {
  user.forms = std::move(forms);
  return user;
}

// A dispatcher over a small base; PROG may use every form, CLERK's list only spells "all".
class CompileDirectiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"50 50"})};
    ASSERT_TRUE(write_test_base(base, folder_.path()));
    RightsTable users = {with_forms(test_user("PROG", "K1"), {"BAL", "ALL"}),
                         with_forms(test_user("CLERK", "K2", true), {"all", "BAL"})};
    auto built =
        testing::build_test_dispatcher(folder_.path(), {.users = std::move(users), .kinds = false});
    ASSERT_TRUE(built) << built.error().message;
    dispatcher_ = std::make_unique<BasicDispatcher>(std::move(*built));
  }

  // The answer lines of C sent by `user` with these program lines (UTF-8, sent as Cp866).
  Lines compile(const Lines& program, std::string user = "PROG", std::string key = "K1") {
    DirectiveRequest request =
        testing::test_request(*dispatcher_, std::move(user), std::move(key), "C");
    request.header.program_lines.emplace();
    for (const std::string& line : program) {
      request.header.program_lines->push_back(to_cp866_bytes(line));
    }
    auto answer = dispatch_request(*dispatcher_, directive_table(), request);
    EXPECT_TRUE(answer);
    return answer ? answer->lines : Lines{"<failure>"};
  }

  std::filesystem::path temp_rpt() const { return folder_.path() / "TEMP~~~~.RPT"; }
  std::filesystem::path program_dir() const { return folder_.path() / "_QORRUN_"; }

  testing::TempFolder folder_;
  std::unique_ptr<BasicDispatcher> dispatcher_;
};

TEST_F(CompileDirectiveTest, AnswersOkOrTheFirstCompileError) {
  struct Case {
    Lines program;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{"* расчёт", "x = 1", "if x > 0", "  y = x*2", "endif"}, "Ok"},
      {{}, "Ok"},
      {{"else"}, "E-35: 1:1 Еще не было IF"},
      {{"endif"}, "E-35: 1:6 Еще не было IF"},
      // The message brings its own leading blank: no second one after the position.
      {{"if x", "a=1", "abc"}, "E-35: 3:3 Тpебуется ENDIF чтобы завеpшить IF"},
      {{"x = 1/"}, "E-35: 1:4 Неожиданный символ"},
      // Read back as an enciphered form, which cannot be opened here.
      {{"x = 1", "EN..1234"}, "E-35: 0:0 Форма зашифрована (ENIGMA): расшифровка недоступна."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compile(c.program), Lines{c.answer}) << (c.program.empty() ? "" : c.program[0]);
  }
}

TEST_F(CompileDirectiveTest, AProgramPastTheBoundsOfItsRunsIsACompileError) {
  EXPECT_EQ(compile(Lines(1001, "for i = 1 to 2")),
            Lines{"E-35: 1001:1 Слишком глубокая вложенность IF, WHILE, FOR, # и ! (больше 1000 "
                  "уpовней)"});
  // The elements of the program count against the additions bound of its runs.
  dispatcher_->settings.program_limits.additions = 50;
  EXPECT_EQ(compile(Lines(100, "x = 1")),
            Lines{"E-35: 51:1 Пpогpамма слишком велика (больше 50 элементов)"});
  EXPECT_EQ(compile(Lines(20, "x = 1")), Lines{"Ok"});
}

TEST_F(CompileDirectiveTest, ProgramLeavesNoFormInTheDataDirectory) {
  ASSERT_EQ(compile({"* итог", "x = 1"}), Lines{"Ok"});
  ASSERT_EQ(compile({"endif"}), Lines{"E-35: 1:6 Еще не было IF"});
  // Neither the form name of old nor the program's own file is left for a later forms list.
  EXPECT_FALSE(platform::entry_exists(temp_rpt()));
  const auto left = platform::list_directory(program_dir());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(CompileDirectiveTest, RefusalsAreErrorLines) {
  // Only the exact capitals ALL allow client programs, however correct the program.
  EXPECT_EQ(compile({"x = 1"}, "CLERK", "K2"),
            Lines{"E-03: нет пpава на использование диpективы C"});
  EXPECT_EQ(compile({"x = 1"}, "PROG", "k1"), Lines{"E-04: непpавильная команда"});
  EXPECT_FALSE(platform::exists(temp_rpt()));

  ASSERT_TRUE(platform::write_file(program_dir(), "not a folder"));
  EXPECT_EQ(compile({"x = 1"}), Lines{"E-34: не могу создать TEMP~~~~.RPT"});
}

}  // namespace
}  // namespace qor

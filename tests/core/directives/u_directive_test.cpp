// Directive U: the month overview, the administrator's listing, one's own rights, and the rights
// of T branches as U tells them.
#include <gtest/gtest.h>

#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/documents.hpp"
#include "core/directives/read_fixture.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using read_testing::ReadDirectivesTest;

using testing::answer_text;

TEST_F(ReadDirectivesTest, UMonthOverview) {
  BasicDispatcher d = build();
  std::array<bool, 12> months{};
  months[2] = true;
  d.settings.factmonths = months;
  d.knowledge.operation_index.reset();
  const std::string expected =
      "U:\r\nADMIN\r\nCLERK\r\nIVAN\r\nPETR\r\n\r\n 1\r\n 0\r\n\u25A013\r\n 0\r\n 0\r\n 0\r\n"
      " 0\r\n 0\r\n 0\r\n 0\r\n 0\r\n 0\r\n";
  EXPECT_EQ(run(d, "ADMIN", "U:"), expected);
  EXPECT_EQ(run(d, "ADMIN", "U  :"), expected);
  EXPECT_TRUE(d.knowledge.operation_index);
  Bytes out;
  write_answer_bytes(*dispatch_request(d, directive_table(), request(d, "ADMIN", "U:")), out);
  EXPECT_NE(out.find(Bytes{0xFE, '1', '3'}), Bytes::npos);

  for (const std::string user : {"CLERK", "NOBODY"}) {
    EXPECT_EQ(run(d, user, "U:"), "E-03: нет пpава на U:\r\n") << user;
  }
}

TEST_F(ReadDirectivesTest, UListingOfAnAdministrator) {
  rights_ = {{"ADMIN", "K1", {"U"}},
             {"CLERK", "K2", {"T ·A`B·C·", "R F1 F2", "J IVAN", "D ALL", "E", "P AC"}}};
  BasicDispatcher d = build();
  const std::string clerk_lines = " T ·A`B·C·\r\n R F1 F2 \r\n J IVAN \r\n D ALL \r\n E\r\n";
  const std::string p_line = d.knowledge.users[1].p_text + "\r\n";
  const std::string head = "* описания в файле _RIGHTS_.QOR\r\n";
  const std::string plain = head + "ADMIN \r\n U\r\n\r\nCLERK \r\n" + clerk_lines + p_line + "\r\n";
  const std::string keyed =
      head + "ADMIN K1\r\n U\r\n\r\nCLERK K2\r\n" + clerk_lines + p_line + "\r\n";
  EXPECT_EQ(run(d, "ADMIN", "U"), plain);
  EXPECT_EQ(run(d, "ADMIN", "U :x"), plain);
  EXPECT_EQ(run(d, "ADMIN", "U +"), keyed);
  EXPECT_EQ(run(d, "ADMIN", "U+"), keyed);
  EXPECT_EQ(run(d, "NOBODY", "U +"), "E-04: непpавильная команда\r\n");
}

TEST_F(ReadDirectivesTest, UOwnRights) {
  struct Case {
    std::vector<std::string> rights;
    std::string answer;
  };
  const std::string head = "Вы, IVAN, имеете такие пpава:\r\n";
  const std::string e_part = "пpаво использовать диpективу E без основных функций языка фоpм\r\n";
  const std::string e_full = "пpаво использовать все функции языка фоpм в диpективе E\r\n";
  const std::string p_head = "пpаво вводить и удалять опеpации в \r\n";
  const std::vector<Case> cases = {
      {{}, head + e_part},
      {{"T ·A`B·", "R F1", "J IVAN", "D PETR ALL", "E", "P"},
       head + "пpаво пользоваться ветвью A`B\r\nпpаво запускать фоpму F1\r\n" + e_full + p_head +
           "янваpь\r\nфевpаль\r\nмаpт\r\nпpаво видеть опеpации пользователя IVAN\r\n"
           "пpаво удалять опеpации всех пользователей\r\n"},
      {{"T ·A·B`C`D·", "R F1 F2", "J IVAN PETR", "D PETR", "P AC"},
       head + "пpаво пользоваться ветвями: A, B`C`D\r\nпpаво запускать фоpмы: F1, F2\r\n" + e_part +
           p_head +
           "янваpь\r\nмаpт\r\nпpаво видеть опеpации пользователей: IVAN, PETR\r\n"
           "пpаво удалять опеpации пользователя PETR\r\n"},
      {{"T ·ALL·", "R F1 ALL", "J ALL"},
       head +
           "пpаво пользоваться всеми ветвями деpева видов опеpаций\r\nпpаво выполнять все "
           "фоpмы\r\n" +
           e_part + "пpаво видеть опеpации всех пользователей\r\n"},
      // Months after the working month are never listed.
      {{"P BD"}, head + e_part + p_head + "февpаль\r\n"},
  };
  for (const Case& c : cases) {
    rights_ = {{"IVAN", "K3", c.rights}};
    BasicDispatcher d = build();
    for (const std::string directive : {"U", "U +", "U+", "U :x"}) {
      EXPECT_EQ(run(d, "IVAN", directive), c.answer) << directive << " " << c.rights.size();
    }
  }
}

TEST(UserScopeLine, Lists) {
  struct Case {
    std::vector<std::string> users;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"IVAN"}, "видит пользователя IVAN\r\n"},
      {{"IVAN", "PETR"}, "видит пользователей: IVAN, PETR\r\n"},
      {{"PETR", "ALL"}, "все\r\n"},
  };
  for (const Case& c : cases) {
    DirectiveAnswer answer;
    push_user_scope_line(c.users, "все", "видит ", answer);
    EXPECT_EQ(answer_text(answer), c.answer) << c.users.size();
  }
}

constexpr std::int32_t kYear = 2024;

constexpr int kMarch = 3;

const std::string kRefused = "E-03: нет пpава на использование ветви ";

// Kinds Вид01..Вид03 at the first level and Группа`Касса below a group; the rights file is
// written by each test.
class BranchRightsTest : public ::testing::Test {
 protected:
  void write_base(std::vector<TestUser> users) {
    TestBase base;
    base.year = kYear;
    base.users = std::move(users);
    base.accounts = {{"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Вид01", {"Д50 К50"}), cas_kind("Вид02", {"Д50 К50"}),
                            cas_kind("Вид03", {"Д50 К50"}),
                            cas_group("Группа", {cas_kind("Касса", {"Д50 К50"})})};
    base.operations = {{kMarch, 1, {"Вид01"}, 1.0, "операция", "ADMIN", 0}};
    auto keys = write_test_base(base, dir());
    ASSERT_TRUE(keys) << keys.error().message;
    for (const TestUser& user : base.users) keys_[user.name] = user.key;
  }

  const std::filesystem::path& dir() const { return folder_.path(); }

  // The dispatcher over the base, with the rights file read as the engine loads it.
  BasicDispatcher build() {
    auto built = testing::build_test_dispatcher(
        dir(), {.working_date = {kYear, kMarch, 15}, .fixed_clock = true});
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  // The answer bytes of the user's directive.
  Bytes run_bytes(BasicDispatcher& d, const std::string& user, std::string directive) {
    auto answer = dispatch_request(
        d, directive_table(), testing::test_request(d, user, keys_[user], std::move(directive)));
    EXPECT_TRUE(answer) << answer.error().message;
    Bytes out;
    if (answer) write_answer_bytes(*answer, out);
    return out;
  }

  std::string run(BasicDispatcher& d, const std::string& user, std::string directive) {
    return cp866_to_string(run_bytes(d, user, std::move(directive)));
  }

  testing::TempFolder folder_;
  std::map<std::string, std::string> keys_;
};

TEST_F(BranchRightsTest, ChainedBranchesThroughOAndU) {
  write_base({{"ADMIN", "K1", {"U"}},
              {"IVAN", "K2", {"P", "T ·Вид01·Вид02·Группа·"}},
              {"PETR", "K3", {"P", "T ·Группа`Касса··Вид03·"}},
              {"SIDOR", "K4", {"P", "T ·Вид01·,·Вид03·"}}});
  BasicDispatcher d = build();
  struct Case {
    std::string user;
    std::string directive;
    bool granted;
    std::string refused_branch;
  };
  const std::vector<Case> cases = {
      {"IVAN", "O ·Вид01·", true, ""},
      {"IVAN", "O ·Вид02·", true, ""},
      {"IVAN", "O ·Группа·Касса·", true, ""},
      {"IVAN", "O ·Вид03·", false, "Вид03"},
      {"PETR", "O ·Группа·Касса·", true, ""},
      // The empty text ended PETR's list before Вид03.
      {"PETR", "O ·Вид03·", false, "Вид03"},
      {"PETR", "O ·Вид01·", false, "Вид01"},
      // SIDOR's comma is a text of its own between two branches.
      {"SIDOR", "O ·Вид03·", true, ""},
      {"SIDOR", "O ·Вид02·", false, "Вид02"},
  };
  for (const Case& c : cases) {
    const std::string answer = run(d, c.user, c.directive);
    if (c.granted) {
      EXPECT_TRUE(answer.starts_with("CAAA-")) << c.user << " " << c.directive << ": " << answer;
    } else {
      EXPECT_EQ(answer, kRefused + c.refused_branch) << c.user << " " << c.directive;
    }
  }

  EXPECT_EQ(run(d, "IVAN", "U"),
            "Вы, IVAN, имеете такие пpава:\r\n"
            "пpаво пользоваться ветвями: Вид01, Вид02, Группа\r\n"
            "пpаво использовать диpективу E без основных функций языка фоpм\r\n"
            "пpаво вводить и удалять опеpации в \r\nянваpь\r\nфевpаль\r\nмаpт\r\n");
  EXPECT_EQ(run(d, "PETR", "U"),
            "Вы, PETR, имеете такие пpава:\r\n"
            "пpаво пользоваться ветвью Группа`Касса\r\n"
            "пpаво использовать диpективу E без основных функций языка фоpм\r\n"
            "пpаво вводить и удалять опеpации в \r\nянваpь\r\nфевpаль\r\nмаpт\r\n");
  EXPECT_EQ(run(d, "ADMIN", "U+"),
            "* описания в файле _RIGHTS_.QOR\r\nADMIN K1\r\n U\r\n\r\n"
            "IVAN K2\r\n T ·Вид01·Вид02·Группа·\r\n P\r\n\r\n"
            "PETR K3\r\n T ·Группа`Касса·\r\n P\r\n\r\n"
            "SIDOR K4\r\n T ·Вид01·,·Вид03·\r\n P\r\n\r\n");
}

// ·b0·b1·…· with `count` branches.
std::string chained(int count) {
  std::string texts = "·";
  for (int i = 0; i < count; ++i) texts += "b" + std::to_string(i) + "·";
  return texts;
}

TEST_F(BranchRightsTest, AdministratorListingReadsBackToTheSameRights) {
  std::vector<BranchEntry> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back({"b" + std::to_string(i), "", ""});
  struct Case {
    TestUser user;
    std::vector<BranchEntry> branches;  // as the rights file gives them
  };
  const std::vector<Case> cases = {
      {{"NONE", "K2", {"P -2", "R F1"}}, {}},
      {{"ONE", "K3", {"T ·Вид01·"}}, {{"Вид01", "", ""}}},
      {{"SEVERAL", "K4", {"T ·Вид01·Группа`Касса·all·", "T ·A`B`C·", "E"}},
       {{"Вид01", "", ""}, {"Группа", "Касса", ""}, {"ALL", "", ""}, {"A", "B", "C"}}},
      {{"FIFTEEN", "K5", {"T " + chained(15), "D ALL"}}, fifteen},
      // Branches a listing that skips empty levels and first branches without a first level
      // would not give back: a blank, a comma, a level left empty before a written one, a
      // branch of empty levels (written as ·· it would end the list).
      {{"ODD", "K6", {"T ·A· ·,·A``C·", "T ·`B·``·Z·"}},
       {{"A", "", ""},
        {" ", "", ""},
        {",", "", ""},
        {"A", "", "C"},
        {"", "B", ""},
        {"", "", ""},
        {"Z", "", ""}}},
      {{"EMPTYFIRST", "K7", {"T ·`B·C·"}}, {{"", "B", ""}, {"C", "", ""}}},
  };
  std::vector<TestUser> users = {{"ADMIN", "K1", {"U", "J ALL"}}};
  for (const Case& c : cases) users.push_back(c.user);
  write_base(users);
  BasicDispatcher loaded = build();
  ASSERT_EQ(loaded.knowledge.users.size(), users.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(loaded.knowledge.users[i + 1].branches, cases[i].branches) << cases[i].user.name;
  }

  const Bytes listing = run_bytes(loaded, "ADMIN", "U+");
  ASSERT_TRUE(platform::write_file(dir() / "_RIGHTS_.QOR", listing));
  BasicDispatcher reread = build();
  ASSERT_EQ(reread.knowledge.users.size(), users.size()) << cp866_to_string(listing);
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_TRUE(reread.knowledge.users[i] == loaded.knowledge.users[i])
        << users[i].name << " in the listing\n"
        << cp866_to_string(listing);
  }
}

}  // namespace
}  // namespace qor

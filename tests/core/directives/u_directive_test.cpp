// Directive U: the month overview, the administrator's listing, one's own rights, the rights of
// T branches as U tells them, and UF, which writes for a client's program what U answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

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
#include "shared/text_util.hpp"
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

using Lines = std::vector<std::string>;

// The lines of an answer file's text.
Lines answer_lines(const std::string& text) {
  Lines lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 2;
  }
  return lines;
}

// What EXTRD.DAT holds of UF: the texts of uf.1, uf.2, ... in their order and the number of uf.N
// when there is one.
struct UfRecords {
  Lines lines;
  std::optional<double> count;
};

UfRecords uf_records(const std::filesystem::path& data) {
  UfRecords records;
  auto bytes = platform::read_file(data / "EXTRD.DAT");
  if (!bytes) return records;
  for (std::size_t at = 0; at + 256 <= bytes->size(); at += 256) {
    const std::string record = cp866_to_string(bytes->substr(at + 1, (*bytes)[at]));
    // "key S=text" or "key N=number"
    const std::size_t blank = record.find(' ');
    if (blank == std::string::npos || record.size() < blank + 3) {
      ADD_FAILURE() << "record " << record;
      continue;
    }
    const std::string key = record.substr(0, blank);
    const std::string value = record.substr(blank + 3);
    if (!key.starts_with("uf.")) continue;  // the rebuild's tf.N
    if (key == "uf.N") {
      records.count = std::strtod(value.c_str(), nullptr);
    } else if (key == "uf." + std::to_string(records.lines.size() + 1)) {
      records.lines.push_back(value);
    } else {
      ADD_FAILURE() << "record " << record;
    }
  }
  return records;
}

// The number an answer's one line shows (E's value, a printed field).
std::optional<double> answered_number(const std::string& answer) {
  const Lines lines = answer_lines(answer);
  if (lines.size() != 1) return std::nullopt;
  const std::string text(trim_blanks(lines.front()));
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// U's listing for an administrator as UF writes it: without its heading and the empty lines that
// close each user.
Lines listing_lines(const Lines& told) {
  Lines lines;
  for (const std::string& line : told) {
    if (line != "* описания в файле _RIGHTS_.QOR" && !line.empty()) lines.push_back(line);
  }
  return lines;
}

// A base whose balances build, for the programs of E, G and R, with an administrator, a clerk who
// may run every form and a user without rights; each test writes it afresh.
class UfTest : public ::testing::Test {
 protected:
  // The dispatcher over a new base; EXTRD.DAT is then made by the first rebuild of the balances.
  BasicDispatcher build() {
    base_.emplace();
    TestBase base;
    base.users = {{"ADMIN", "K1", {"U", "R ALL"}},
                  {"CLERK", "K2", {"R ALL", "T ·Приход·", "J IVAN", "D ALL", "E", "P"}},
                  {"IVAN", "K3", {}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"50 51"})};
    base.operations = {{3, 5, {"Приход"}, 1.0, "операция", "CLERK", 0}};
    for (const TestUser& user : base.users) keys_[user.name] = user.key;
    users_ = base.users.size();
    EXPECT_TRUE(write_test_base(base, dir()));
    put("UFALL.RPT", "* Все права\r\nn = [UF('x')]\r\n");
    auto built = testing::build_test_dispatcher(dir());
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  const std::filesystem::path& dir() const { return base_->path(); }

  void put(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(platform::write_file(dir() / name, to_cp866_bytes(text)));
  }

  DirectiveRequest request(const BasicDispatcher& d, const std::string& user,
                           std::string directive) const {
    const auto key = keys_.find(user);
    return testing::test_request(d, user, key != keys_.end() ? key->second : "NOKEY",
                                 std::move(directive));
  }

  std::string answer(BasicDispatcher& d, const DirectiveRequest& r) const {
    auto answered = dispatch_request(d, directive_table(), r);
    return answered ? answer_text(*answered) : "<failure: " + answered.error().message + ">";
  }

  std::string run(BasicDispatcher& d, const std::string& user, std::string directive) const {
    return answer(d, request(d, user, std::move(directive)));
  }

  std::optional<testing::TempFolder> base_;
  std::map<std::string, std::string> keys_;
  std::size_t users_ = 0;
};

TEST_F(UfTest, AClientProgramListsWhatUAnswersItsRequester) {
  // The program a client sends: E's expression (served to an unknown requester too) or G's
  // program (to a user with every form).
  using Program = std::function<std::string(BasicDispatcher&, const std::string&, std::string)>;
  const Program through_e = [this](BasicDispatcher& d, const std::string& user, std::string what) {
    return run(d, user, "E [UF('" + what + "')]");
  };
  const Program through_g = [this](BasicDispatcher& d, const std::string& user, std::string what) {
    DirectiveRequest r = request(d, user, "G ·");
    r.header.program_lines =
        std::vector<Bytes>{to_cp866_bytes("n = [UF('" + what + "')]"), to_cp866_bytes("^^^^^^^^n")};
    return answer(d, r);
  };
  struct Requester {
    std::string user;
    std::vector<std::pair<std::string, Program>> programs;
  };
  const std::vector<Requester> requesters = {
      {"ADMIN", {{"E", through_e}, {"G", through_g}}},
      {"CLERK", {{"E", through_e}, {"G", through_g}}},
      {"IVAN", {{"E", through_e}}},
      {"NOBODY", {{"E", through_e}}},
  };
  for (const Requester& requester : requesters) {
    for (const std::string what : {":", "+", "x", ""}) {
      for (const auto& [via, program] : requester.programs) {
        SCOPED_TRACE(requester.user + " UF('" + what + "') through " + via);
        BasicDispatcher d = build();
        // Keys never reach EXTRD.DAT: U's answer without them.
        const Lines told = answer_lines(run(d, requester.user, what == "+" ? "U" : "U" + what));
        ASSERT_FALSE(told.empty());
        const std::optional<double> result = answered_number(program(d, requester.user, what));
        const UfRecords written = uf_records(dir());
        if (told.size() == 1 && told.front().starts_with("E-0")) {
          // What U refuses: nothing written.
          EXPECT_EQ(result, 0.0);
          EXPECT_EQ(written.lines, Lines{});
          EXPECT_EQ(written.count, std::nullopt);
        } else if (what == ":") {
          // The users as U lists them; the months follow with the journal's record counts.
          const std::size_t head = users_ + 2;
          ASSERT_EQ(written.lines.size(), head + 12);
          EXPECT_EQ(Lines(written.lines.begin(), written.lines.begin() + head),
                    Lines(told.begin(), told.begin() + head));
          EXPECT_EQ(result, static_cast<double>(written.lines.size()));
          EXPECT_EQ(written.count, std::nullopt);
        } else {
          const Lines expected = requester.user == "ADMIN" ? listing_lines(told) : told;
          EXPECT_EQ(written.lines, expected);
          EXPECT_EQ(result, static_cast<double>(expected.size()));
          EXPECT_EQ(written.count, static_cast<double>(expected.size()));
        }
      }
    }
  }
}

TEST_F(UfTest, AStoredFormListsEveryUser) {
  // The text of a stored form is the administrator's: it lists every user for anyone.
  BasicDispatcher d = build();
  const Lines everyone = listing_lines(answer_lines(run(d, "ADMIN", "U")));
  EXPECT_EQ(run(d, "CLERK", "R UFALL"), "");
  EXPECT_EQ(uf_records(dir()).lines, everyone);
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

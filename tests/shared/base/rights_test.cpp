/*
 * Tests the rights file from text to decision. parse_rights turns Cp866 bytes and a month number
 * into a table of users, stopping with a line number at the first error. find_user_rights picks a
 * user from that table, while may_access_user and check_branch_right decide on lists of the kind
 * it holds. list_user_rights goes the other way and hands the rights as lines to a sink, and one
 * test parses such lines again to show that branches survive the round trip.
 */
#include "shared/base/rights.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"

namespace qor {

// Lets GoogleTest print a branch readably in failures. It is found through the namespace of
// BranchEntry, so it has to stay in qor itself; inside the unnamed namespace the lookup would miss
// it.
void PrintTo(const BranchEntry& entry, std::ostream* out) {
  *out << "{\"" << entry.level1 << "\", \"" << entry.level2 << "\", \"" << entry.level3 << "\"}";
}

namespace {

// The tests write UTF-8 while the parser reads Cp866 bytes. The month matters for P lines alone in
// these tests, so the others use the default 5.
Result<RightsTable> parse(std::string_view text, int month = 5) {
  return parse_rights(to_cp866_bytes(text), month);
}

// After a failure the test goes on with an empty table, so callers check the size or use at()
// before relying on an entry.
RightsTable parse_ok(std::string_view text, int month = 5) {
  auto table = parse(text, month);
  EXPECT_TRUE(table.has_value()) << text << ": " << (table ? "" : table.error().message);
  return table ? *table : RightsTable();
}

// Gives lines such as " D N0 N1 N2"; the names differ by their number.
std::string repeat_names(std::string_view head, int count, std::string_view prefix) {
  std::string line(head);
  for (int i = 0; i < count; ++i) line += " " + std::string(prefix) + std::to_string(i);
  return line;
}

TEST(ParseRights, ErrorsCarryTheLineAndMessage) {
  std::string many_users;
  for (int i = 0; i < 1001; ++i) many_users += "U" + std::to_string(i) + "\n";

  struct Case {
    std::string text;
    int line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {" IVAN", 1, "пробел перед именем пользователя"},
      {"* comment\n\n   \n IVAN", 4, "пробел перед именем пользователя"},
      {"IVAN\n *x", 2, "неизвестное описание права \"UNDEF\""},
      {"IVAN\n X", 2, "неизвестное описание права \"X\""},
      {"IVAN\n DJ A", 2, "неизвестное описание права \"DJ\""},
      {"123", 1, "неправильное имя пользователя"},
      {"IVANOV 1\nIvanov 2", 2, "имя пользователя указано более одного раза"},
      {"IVAN\nE ALL", 2, "нет пробела перед описателем права"},
      {"IVAN\nt ·ALL·", 2, "нет пробела перед описателем права"},
      {"IVAN\n D IVAN,", 2, "неправильно указано имя пользователя"},
      {"IVAN\n J", 2, "неправильно указано имя пользователя"},
      {"IVAN\n D 12", 2, "неправильно указано имя пользователя"},
      {"IVAN\n R ·x·", 2, "неправильно указано имя формы"},
      {"IVAN\n P 3", 2, "число должно находиться в интервале -1..-12"},
      {"IVAN\n P -13", 2, "число должно находиться в интервале -1..-12"},
      {"IVAN\n P -0.5", 2, "число должно находиться в интервале -1..-12"},
      {"IVAN\n P AM", 2, "должно идти отрицательное число или последовательность букв от A до L"},
      {"IVAN\n P ,", 2, "должно идти отрицательное число или последовательность букв от A до L"},
      {"IVAN\n P AB X", 2, "лишние знаки"},
      {"IVAN\n" + repeat_names(" D", 69, "N"), 2, "слишком много имен в описателе D"},
      {"IVAN\n" + repeat_names(" J", 69, "N"), 2, "слишком много имен в описателе J"},
      {"IVAN\n" + repeat_names(" R", 81, "F"), 2, "слишком много форм в описателе R"},
      {many_users, 1001, "слишком много пользователей"},
      {"IVAN\r\r X", 3, "неизвестное описание права \"X\""},
      {"IVAN\r\n\r\n X", 3, "неизвестное описание права \"X\""},
      {"IVAN\n\r X", 3, "неизвестное описание права \"X\""},
  };
  for (const Case& c : cases) {
    auto table = parse(c.text);
    ASSERT_FALSE(table.has_value()) << c.text.substr(0, 40);
    // The whole message is compared, prefix included, so the line number is checked together with
    // the reason.
    EXPECT_EQ(table.error().message,
              "Ошибка в файле прав (строка " + std::to_string(c.line) + "): " + c.message)
        << c.text.substr(0, 40);
    EXPECT_EQ(table.error().kind, ErrorKind::kInvalidData);
  }
}

// Counterpart of the error cases with 69 names, 81 forms and 1001 users: one fewer of each must
// pass.
TEST(ParseRights, LimitsAreInclusive) {
  EXPECT_EQ(parse_ok("IVAN\n" + repeat_names(" D", 68, "N")).at(0).delete_users.size(), 68u);
  EXPECT_EQ(parse_ok("IVAN\n" + repeat_names(" R", 80, "F")).at(0).forms.size(), 80u);
  std::string users;
  for (int i = 0; i < 1000; ++i) users += "U" + std::to_string(i) + "\n";
  EXPECT_EQ(parse_ok(users).size(), 1000u);
}

// The byte 0x1A ends the input: what follows it is not read, not even a line that would be an
// error. A name or a plain key is upper-cased and cut to 12 characters, while a key between marks
// keeps both its case and its marks. A single letter such as D in the first column is a user name
// when nothing follows it. A user without a P line has 2 in months[0], which a parsed P line does
// not produce in these tests.
TEST(ParseRights, UsersAndKeys) {
  EXPECT_TRUE(parse_ok("* only comments\n\n   \n*\n").empty());
  EXPECT_TRUE(parse_ok("").empty());
  EXPECT_EQ(parse_ok("IVAN\r\n U\r\n\x1A").size(), 1u);
  EXPECT_EQ(parse_ok("IVAN\r\n\x1A PETR\r\n").size(), 1u);

  const RightsTable table =
      parse_ok("ivan abcdefghijklm\nPETR 007\nanna\nD\nEVA 1\nABCDEFGHIJKLMNOP ·ключ·\n");
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table[0].name, "IVAN");
  EXPECT_EQ(table[0].key, "ABCDEFGHIJKL");
  EXPECT_EQ(table[1].key, "007");
  EXPECT_EQ(table[2].key, "");
  EXPECT_EQ(table[3].name, "D");
  EXPECT_EQ(table[4].name, "EVA");
  EXPECT_EQ(table[5].name, "ABCDEFGHIJKL");
  EXPECT_EQ(table[5].key, "·ключ·");
  EXPECT_EQ(table[0].months[0], 2);
  EXPECT_EQ(table[0].has_p, 0);
}

// Names may be separated by a comma or by blanks, and a second D line adds to the first.
// Lower-case letters and names are accepted and stored in capitals. R takes the number 12 as a
// form name, although D refuses it as a user name.
TEST(ParseRights, UserListsAndFlags) {
  const RightsTable table = parse_ok(
      "A\n D IVAN, PETR\n j all\n R 12, PKO\n E\n U\n"
      "B\n D IVAN PETR\n D SIDOR\n");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].delete_users, (std::vector<std::string>{"IVAN", "PETR"}));
  EXPECT_EQ(table[1].delete_users, (std::vector<std::string>{"IVAN", "PETR", "SIDOR"}));
  EXPECT_EQ(table[0].view_users, (std::vector<std::string>{"ALL"}));
  EXPECT_EQ(table[0].forms, (std::vector<std::string>{"12", "PKO"}));
  EXPECT_EQ(table[0].full_e, 1);
  EXPECT_EQ(table[0].admin, 1);
  EXPECT_EQ(table[1].full_e, 0);
}

// Without an argument P opens January up to the given month. A negative number opens that many
// months ending with it: -2 in month 5 gives April and May, and -7 stops at January. Letters name
// months directly, A for January to L for December, whatever the given month is. Fractions near a
// whole number pass, -0.99 as one month and -12.01 as twelve.
TEST(ParseRights, MonthRights) {
  using Months = std::array<Byte, 12>;
  struct Case {
    std::string line;
    int month;
    Months months;
  };
  // Month 0 opens nothing and month 13 all twelve, so a number outside the year does not fail.
  // Text after a number is ignored, whereas after letters it is an error.
  const std::vector<Case> cases = {
      {" P", 5, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {" P -2", 5, {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {" P -2 X", 5, {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {" P -7", 5, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {" P -12.01", 12, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {" P -0.99", 3, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {" P ACL", 5, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {" p acl", 5, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {" P", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {" P -3", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {" P", 13, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    const RightsTable table = parse_ok("IVAN\n" + c.line, c.month);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].months, c.months) << c.line << " month " << c.month;
    EXPECT_EQ(table[0].has_p, 1);
    // The line is kept as written, leading blank and case included, and the listing can give it
    // back unchanged.
    EXPECT_EQ(table[0].p_text, c.line);
  }
  // The last P descriptor wins.
  EXPECT_EQ(parse_ok("IVAN\n P A\n P B").at(0).months,
            (Months{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// ·b0·b1·…· with the branches b{first}..b{first + count - 1}, each mark closing one text and
// opening the next.
std::string chained_branches(int first, int count) {
  // Three branches from 0 give ·b0·b1·b2·, which has four marks and not six.
  std::string texts = "·";
  for (int i = first; i < first + count; ++i) texts += "b" + std::to_string(i) + "·";
  return texts;
}

// A text runs from one mark to the next, and backquotes split it into up to three levels. The
// limit of 15 branches holds for a user, not for a line: 10 and 6 on two lines fail on the second.
TEST(ParseRights, BranchesAreChainedTexts) {
  const std::string kEnd = "неожиданный конец строки в директиве T";
  const std::string kDepth = "глубина ветви в описателе права T больше 3";
  const std::string kMany = "слишком много ветвей дерева указано";
  std::vector<BranchEntry> fifteen;
  // Fifteen single-level branches, the most a user may have, serve as the expected result for the
  // case that fills the limit.
  for (int i = 0; i < 15; ++i) fifteen.push_back({"b" + std::to_string(i), "", ""});
  const std::string long_level(40, 'x');
  struct Case {
    std::string lines;  // after the user line
    std::vector<BranchEntry> branches;
    std::string error;  // of the last line, or none
  };
  // The last case has both faults, a sixteenth branch and a fourth level, and fixes which is
  // reported: the depth is checked before the count.
  const std::vector<Case> cases = {
      {" T ·ALL·", {{"ALL", "", ""}}, ""},
      {" t ·all·  ", {{"ALL", "", ""}}, ""},
      {" T ·Касса`Приход`Нал·", {{"Касса", "Приход", "Нал"}}, ""},
      {" T ·A` B·", {{"A", " B", ""}}, ""},
      {" T ·" + long_level + "·", {{long_level, "", ""}}, ""},
      {" T ·A·B`C·", {{"A", "", ""}, {"B", "C", ""}}, ""},
      {" T ·Вид01·Вид02·Группа·", {{"Вид01", "", ""}, {"Вид02", "", ""}, {"Группа", "", ""}}, ""},
      {" T ·ALL·Вид01·", {{"ALL", "", ""}, {"Вид01", "", ""}}, ""},
      {" T ·A·\n T ·B·C·", {{"A", "", ""}, {"B", "", ""}, {"C", "", ""}}, ""},
      // The empty text ends the list, and nothing after it is read.
      {" T ·C1··C2·", {{"C1", "", ""}}, ""},
      {" T ·A·· X", {{"A", "", ""}}, ""},
      {" T ··", {}, ""},
      // Between two marks every character is a text: a blank or a comma is a branch.
      {" T ·A· ·B·", {{"A", "", ""}, {" ", "", ""}, {"B", "", ""}}, ""},
      {" T ·A·,·B·", {{"A", "", ""}, {",", "", ""}, {"B", "", ""}}, ""},
      // A list that ends at a token other than a text holds when the line ends with a mark.
      {" T X ·A·", {}, ""},
      {" T ·A·  ", {{"A", "", ""}}, ""},
      {" T ·A· X", {}, kEnd},
      {" T ·A·B", {}, kEnd},
      {" T X", {}, kEnd},
      {" T", {}, kEnd},
      {" T ·a`b`c`d·", {}, kDepth},
      {" T ·A·B`C`D`E·", {}, kDepth},
      {" T " + chained_branches(0, 15), fifteen, ""},
      {" T " + chained_branches(0, 16), {}, kMany},
      {" T " + chained_branches(0, 10) + "\n T " + chained_branches(10, 6), {}, kMany},
      {" T " + chained_branches(0, 15) + "\n T ·A`B`C`D·", {}, kDepth},
  };
  for (const Case& c : cases) {
    const std::string text = "IVAN\n" + c.lines;
    auto table = parse(text);
    if (!c.error.empty()) {
      // The error belongs to the last line, whose number is one more than the count of line
      // breaks.
      const auto line = 1 + std::count(text.begin(), text.end(), '\n');
      ASSERT_FALSE(table.has_value()) << c.lines;
      EXPECT_EQ(table.error().message,
                "Ошибка в файле прав (строка " + std::to_string(line) + "): " + c.error)
          << c.lines;
      continue;
    }
    ASSERT_TRUE(table.has_value()) << c.lines << ": " << table.error().message;
    ASSERT_EQ(table->size(), 1u);
    EXPECT_EQ(table->at(0).branches, c.branches) << c.lines;
  }
}

// The result is a position counted from 1, and 0 means not found, so it must be lowered by one
// before it is used as an index. The key has to match exactly: another case or a trailing blank
// gives 0. IVANOV2 does not match IVANOV, as whole names are compared.
TEST(FindUserRights, NameIgnoresCaseKeyExact) {
  const RightsTable table = parse_ok("IVANOV KEY\nPETR\nIVANOV2 X\n");
  struct Case {
    std::string name, key;
    std::size_t position;
  };
  const std::vector<Case> cases = {
      {"ivanov", "KEY", 1}, {"IVANOV", "key", 0}, {"IVANOV", "KEY ", 0}, {"PETR", "", 2},
      {"petr", "", 2},      {"IVANOV2", "X", 3},  {"NOBODY", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_user_rights(table, c.name, c.key), c.position) << c.name << "/" << c.key;
  }
  // With two equal entries the first is taken. The parser refuses such a file, so the table is
  // built by hand.
  RightsTable twins(2);
  twins[0].name = twins[1].name = "A";
  EXPECT_EQ(find_user_rights(twins, "a", ""), 1u);
}

// A user may always reach their own records, even with an empty list. Otherwise names and the word
// ALL must match in exact case; lists from the parser fit this, as it stores names in capitals.
TEST(MayAccessUser, SelfAllOrListed) {
  EXPECT_TRUE(may_access_user("IVAN", {}, "IVAN"));
  EXPECT_TRUE(may_access_user("IVAN", {"ALL"}, "PETR"));
  EXPECT_TRUE(may_access_user("IVAN", {"SIDOR", "PETR"}, "PETR"));
  EXPECT_FALSE(may_access_user("IVAN", {"IVAN"}, "Ivan"));
  EXPECT_FALSE(may_access_user("IVAN", {"all"}, "PETR"));
  EXPECT_FALSE(may_access_user("IVAN", {}, "PETR"));
}

// Levels 1 to 3 are what a branch entry is compared with; the other fields stay at their defaults.
JournalRecord record_of_kind(std::string_view l1, std::string_view l2, std::string_view l3) {
  JournalRecord record;
  record.store_cas_level(1, l1);
  record.store_cas_level(2, l2);
  record.store_cas_level(3, l3);
  return record;
}

TEST(CheckBranchRight, EntriesAndRefusals) {
  struct Case {
    std::vector<BranchEntry> branches;
    std::vector<std::string> kind;
    bool allowed;
    std::string refusal;
  };
  const std::string refused = "E-03: нет пpава на использование ветви ";
  // An empty level in an entry ends the comparison, so {A, B} covers all kinds below it, but the
  // levels it names must match in exact case. ALL opens everything just as the first entry;
  // further down it is an ordinary name and matches a level called ALL. With no entries the answer
  // is a refusal.
  const std::vector<Case> cases = {
      {{{"A", "B", ""}}, {"A", "B", "C"}, true, ""},
      {{{"A", "B", "C"}}, {"A", "B", "C"}, true, ""},
      {{{"A", "B", "D"}}, {"A", "B", "C"}, false, refused + "A`B`C"},
      {{{"A", "", ""}}, {"A", "X", "Y"}, true, ""},
      {{{"A", "", ""}}, {"a", "X", ""}, false, refused + "a`X"},
      {{}, {"A", "", ""}, false, refused + "A"},
      {{{"ALL", "", ""}}, {"Z", "", ""}, true, ""},
      {{{"B", "", ""}, {"ALL", "", ""}}, {"Z", "", ""}, false, refused + "Z"},
      {{{"B", "", ""}, {"ALL", "", ""}}, {"ALL", "q", ""}, true, ""},
      {{{"A", "B", ""}}, {"A", "", "C"}, false, refused + "A`C"},
  };
  for (const Case& c : cases) {
    std::string refusal;
    const JournalRecord record = record_of_kind(c.kind[0], c.kind[1], c.kind[2]);
    EXPECT_EQ(check_branch_right(c.branches, record, refusal), c.allowed) << c.kind[0];
    // The refusal names the levels that are filled, joined by backquotes: A, empty and C give A`C.
    // It stays empty when the branch is allowed.
    EXPECT_EQ(refusal, c.refusal);
  }
}

// One call of the sink, kept so that the order and content of all calls can be compared as a list.
struct StoredValue {
  std::string key;
  std::optional<std::string> text;
  double number;

  bool operator==(const StoredValue&) const = default;
};

// The T line of the listing for the branches of a T line of the file: entries written as the
// rights file gives them, so that the listing reads back to the same branches.
TEST(ListUserRights, BranchLineReadsBack) {
  struct Case {
    std::string file_line;
    std::string listed;  // none: no T line
  };
  // Trailing empty levels are dropped, so A`B` comes back as A`B. A branch of three empty levels
  // is written as a single backquote, since ·· would end the list and lose the C behind it.
  const std::vector<Case> cases = {
      {" T ·all·", " T ·ALL·"},
      {" T ·A`B`C·D·", " T ·A`B`C·D·"},
      {" T ·A`B`·", " T ·A`B·"},
      {" T ·A· ·B·", " T ·A· ·B·"},
      {" T ·A·,·B·", " T ·A·,·B·"},
      // An empty level before a written one keeps its backquote ...
      {" T ·A``C·", " T ·A``C·"},
      {" T ·`B·C·", " T ·`B·C·"},
      // ... and a branch of empty levels is no empty text, which would end the list.
      {" T ·``·C·", " T ·`·C·"},
      {" T ··", ""},
  };
  for (const Case& c : cases) {
    const RightsTable table = parse_ok("IVAN\n" + c.file_line);
    std::vector<std::string> lines;
    const RightsValueSink sink = [&](std::string_view key, const std::optional<std::string>& text,
                                     double) -> Status {
      // The running count is skipped, so lines holds the user line first and the T line, if there
      // is one, second.
      if (key != "uf.N") lines.push_back(text.value_or(""));
      return {};
    };
    ASSERT_TRUE(list_user_rights(table, sink, false).has_value());
    const std::vector<std::string> expected = c.listed.empty()
                                                  ? std::vector<std::string>{"IVAN "}
                                                  : std::vector<std::string>{"IVAN ", c.listed};
    EXPECT_EQ(lines, expected) << c.file_line;
    // A list without branches gives no T line, and there is nothing to parse again.
    if (lines.size() < 2) continue;
    EXPECT_EQ(parse_ok("IVAN\n" + lines[1]).at(0).branches, table[0].branches) << c.file_line;
  }
}

// Lines are numbered through all users as uf.1, uf.2 and so on. After each user uf.N is sent again
// with the total so far, 8 after IVAN and 9 after PETR, and the last total is also the return
// value.
TEST(ListUserRights, LinesAndRunningCount) {
  const RightsTable table = parse_ok(
      "IVAN K1\n T ·A`B·C·\n R PKO RKO\n J ALL\n D PETR\n E\n P -2\n U\n"
      "PETR\n");
  std::vector<StoredValue> stored;
  const RightsValueSink sink = [&](std::string_view key, const std::optional<std::string>& text,
                                   double number) -> Status {
    stored.push_back({std::string(key), text, number});
    return {};
  };
  auto count = list_user_rights(table, sink, true);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 9u);
  const std::vector<StoredValue> expected = {
      {"uf.1", "IVAN K1", kNoNumber},
      {"uf.2", " T ·A`B·C·", kNoNumber},
      {"uf.3", " R PKO RKO ", kNoNumber},
      {"uf.4", " J ALL ", kNoNumber},
      {"uf.5", " D PETR ", kNoNumber},
      {"uf.6", " E", kNoNumber},
      {"uf.7", " P -2", kNoNumber},
      {"uf.8", " U", kNoNumber},
      {"uf.N", "", 8.0},
      {"uf.9", "PETR ", kNoNumber},
      {"uf.N", "", 9.0},
  };
  EXPECT_EQ(stored, expected);

  // With false as the last argument the key is left out of the user line, while the blank after
  // the name remains.
  stored.clear();
  ASSERT_TRUE(list_user_rights(parse_ok("PETR SECRET\n"), sink, false).has_value());
  EXPECT_EQ(stored.at(0).text, "PETR ");

  int calls = 0;
  const RightsValueSink failing = [&](std::string_view, const std::optional<std::string>&,
                                      double) -> Status {
    // Failing on the second call shows that the listing stops at once: calls stays at 2, and the
    // sink's own error reaches the caller unchanged.
    if (++calls == 2) return fail("Ошибка записи", ErrorKind::kIo);
    return {};
  };
  auto failed = list_user_rights(table, failing, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Ошибка записи");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qor

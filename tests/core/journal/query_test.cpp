// The parse and checks of journal query texts: every error line, the defaults of the working
// date (5 March 2024) and the heading.
#include "core/journal/query.hpp"

#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"

namespace qor {
namespace {

const std::string kSyntax = "E-29: ошибка синтаксиса команды J";
// Some Russian words in these messages and in the headings below contain a Latin "p". It is part
// of the expected text, so retyping such a word in Cyrillic breaks the comparison.
const std::string kDates = "E-30: ошибка интеpвала дат в команде J";
const std::string kKeyCombined = "E-15: сочетание KEY с дpугими уточнениями или повтоpное KEY";
const std::string kNoPath = "E-29: нет такого пути (PATH) в команде J";
const std::string kNoRight = "E-33: нет пpава на пpосмотp таких опеpаций";

UserRights user(std::string name, std::vector<std::string> view_users) {
  UserRights rights;
  rights.name = std::move(name);
  rights.view_users = std::move(view_users);
  return rights;
}

// The context keeps plain pointers to index_ and rights_, so all three live together in the
// fixture. Tests pick the requester by position in rights_: 0 may view everybody, 1 only SIDOROV
// besides himself.
class QueryParseTest : public ::testing::Test {
 protected:
  QueryParseTest() {
    rights_ = {user("IVANOV", {"ALL"}), user("PETROV", {"SIDOROV"}), user("SIDOROV", {})};
    // "Приход" and "Приём" share their first three letters on purpose, which makes "При"
    // ambiguous, while "р" fits only "Расход".
    auto tree = read_cas_tree(
        cas_file_bytes({cas_group("Касса", {cas_kind("Приход", {"Д50"}), cas_kind("Приём", {"Д50"}),
                                            cas_kind("Расход", {"К50"})})}));
    // An EXPECT, because ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(tree);
    context_.cas_tree = std::make_shared<const CasTree>(*tree);
    context_.index = &index_;
    context_.rights = &rights_;
    context_.year = 2024;
    context_.month = 3;
    context_.day = 5;
  }

  // The heading, or the error line.
  std::string outcome(std::string_view text, std::size_t requester = 0) const {
    // A parsed query and a refused one both give a string, so one table can hold headings and
    // error lines side by side.
    auto query = parse_journal_query(context_, text, rights_[requester]);
    return query ? query->heading : query.error();
  }

  OperationIndex index_;
  RightsTable rights_;
  JournalQueryContext context_;
};

// Without days or months the query covers the working day; with MC alone it covers whole months,
// so MC=2 ends on the 29th in 2024. With two months each day belongs to its own month: "31,5
// MC=1,2" is valid, but "30,5 MC=2,3" fails because February has no 30th. Months may run
// backwards, as in MC=5,3, while days within one month may not. Fractional days round half to
// even: 2.5 gives 2 and 3.5 gives 4.
TEST_F(QueryParseTest, HeadingsAndErrorLines) {
  // A repeated item is an error even when its first value was zero, as in "SUM=0 SUM=6". KEY can
  // be joined by O on either side, but not by days, users or a second KEY. User names are matched
  // in upper case, so "petrov" finds PETROV.
  const struct {
    std::string text;
    std::string expected;
    // Left out in most rows, which then run as IVANOV; the rows with 1 check the rights of PETROV.
    std::size_t requester = 0;
  } cases[] = {
      {"", "пользователя IVANOV  5 маpта"},
      {"   ", "пользователя IVANOV  5 маpта"},
      {"mc=3", "пользователя IVANOV с 1 по 31 маpта"},
      {"MC = 3", "пользователя IVANOV с 1 по 31 маpта"},
      {"MC=2", "пользователя IVANOV с 1 по 29 февpаля"},
      {"MC=3,13", kDates},
      {"MC=13", kDates},
      {"MC=0", kDates},
      {"MC=5,3", "пользователя IVANOV с 1 мая по 31 маpта"},
      {"MC=", kSyntax},
      {"MC 3", kSyntax},
      {"MC=3,", kSyntax},
      {"MC=3 MC=4", kSyntax},
      {"31 MC=2", kDates},
      {"31,5 MC=1,2", "пользователя IVANOV с 31 янваpя по 5 февpаля"},
      {"32,5 MC=1,2", kDates},
      {"30,5 MC=2,3", kDates},
      {"0,5", kDates},
      {"5,3", kDates},
      {"5,3 MC=1,2", "пользователя IVANOV с 5 янваpя по 3 февpаля"},
      {"5 MC=1,2", "пользователя IVANOV с 5 янваpя по 5 февpаля"},
      {"2.5", "пользователя IVANOV  2 маpта"},
      {"3.5", "пользователя IVANOV  4 маpта"},
      {"3,7", "пользователя IVANOV с 3 по 7 маpта"},
      {"3 4", kSyntax},
      {"3,x", kSyntax},
      {"SUM=5 SUM=6", kSyntax},
      {"SUM=0 SUM=6", kSyntax},
      {"SUM=x", kSyntax},
      {"KEY=B12 O", "пользователя IVANOV  5 маpта"},
      {"O KEY=B12", "пользователя IVANOV  5 маpта"},
      {"3 KEY=B12", kKeyCombined},
      {"KEY=B12 3", kKeyCombined},
      {"ALL KEY=B12", kKeyCombined},
      {"KEY=B12 KEY=B13", kKeyCombined},
      {"KEY=B12 USER=PETROV", kKeyCombined},
      {"KEY=B", "E-18: ошибочный ключ B"},
      {"KEY=M12", "E-18: ошибочный ключ M12"},
      {"KEY=B-", "E-18: ошибочный ключ B-"},
      {"KEY=BAA-01", "E-18: ошибочный ключ BAA-01"},
      {"KEY=B12345678", "E-18: ошибочный ключ B12345678"},
      {"KEY=123", "E-17: непpавильно указан ключ"},
      {"KEY=", kSyntax},
      {"WORD=x #", kSyntax},
      {"WORD=x WORD=y", kSyntax},
      {"{ WORD=x", kSyntax},
      {"WORD=x {", "{} пользователя IVANOV  5 маpта"},
      {"{ O", kSyntax},
      {"O }", kSyntax},
      {"O O", kSyntax},
      {"{ }", kSyntax},
      {"PATH=Касса··Расход", kNoPath},
      {"PATH=Касса·При", "E-29: неоднозначность PATH в команде J"},
      {"PATH=Касса·Зарплата", kNoPath},
      {"{ PATH=Касса", kSyntax},
      {"USER=petrov", "пользователя PETROV  5 маpта"},
      {"USER=PETROV,PETROV", "E-32: имя пользователя в команде J указано более одного pаза"},
      {"USER=NOBODY", "E-31: непpавильно указано имя пользователя в команде J"},
      {"USER=Петров", kSyntax},
      {"USER=PETROV,", kSyntax},
      {"ALL USER=X", kSyntax},
      {"USER=PETROV ALL", kSyntax},
      {"ALL ALL", kSyntax},
      {"ALL 1,10 MC=3,4", "всех пользователей с 1 маpта по 10 апpеля"},
      {"{ USER=PETROV,SIDOROV 3,7 MC=5", "{} пользователей PETROV, SIDOROV с 3 по 7 мая"},
      {"5 MC=3,4", "пользователя IVANOV с 5 маpта по 5 апpеля"},
      {"FOO", kSyntax},
      {"= 3", kSyntax},
      {"ALL", kNoRight, 1},
      {"USER=IVANOV", kNoRight, 1},
      {"USER=SIDOROV,PETROV", "пользователей SIDOROV, PETROV  5 маpта", 1},
      {"", "пользователя PETROV  5 маpта", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, c.requester), c.expected) << c.text;
}

TEST_F(QueryParseTest, ItemValues) {
  auto parse = [&](std::string_view text) {
    auto query = parse_journal_query(context_, text, rights_[0]);
    // The message is built only when the check fails, so error() is not called on a successful
    // query.
    EXPECT_TRUE(query) << text << ": " << query.error();
    // A default query lets the remaining checks run after a failed parse.
    return query.value_or(JournalQuery{});
  };
  // A leading dot lets the word contain spaces and ends it at the next dot; without one, a space
  // or a dot ends the word. In all these texts the O that follows is still read as its own item.
  const JournalQuery spaced = parse("WORD=·abc def· O");
  EXPECT_EQ(spaced.word, "abc def");
  EXPECT_TRUE(spaced.o_form);
  for (std::string_view text : {"WORD=·abc·O", "WORD=abc·O", "WORD=abc O"}) {
    const JournalQuery q = parse(text);
    EXPECT_EQ(q.word, "abc") << text;
    EXPECT_TRUE(q.o_form) << text;
  }
  EXPECT_EQ(parse("WORD=AbC").word, "AbC");
  // The closing dot may be left out at the end of the text.
  EXPECT_EQ(parse("WORD=·a b").word, "a b");

  const std::vector<std::string> path = {"Касса", "Расход"};
  EXPECT_EQ(parse("PATH=·Касса·Расход·").path, path);
  EXPECT_EQ(parse("PATH=Касса·Расход").path, path);
  // Each part may be a shortened name in any case, and the query receives the full names from the
  // tree.
  EXPECT_EQ(parse("PATH=к·р").path, path);
  EXPECT_TRUE(parse("PATH=·").path.empty());

  // A single letter, a dash and digits are taken as a number, while the longer form is a key and
  // is raised to upper case.
  const JournalQuery number = parse("KEY=B-12");
  EXPECT_EQ(number.key, "B-12");
  EXPECT_TRUE(number.key_is_number);
  const JournalQuery key = parse("KEY=caaa-001");
  EXPECT_EQ(key.key, "CAAA-001");
  EXPECT_FALSE(key.key_is_number);

  const JournalQuery sums = parse("SUM=1.5,2.25 ALL");
  // A separate flag is needed because zero is itself a valid sum.
  EXPECT_TRUE(sums.sum_given);
  EXPECT_EQ(sums.sum_from, 1.5);
  EXPECT_EQ(sums.sum_to, 2.25);
  EXPECT_TRUE(sums.all_users);

  const JournalQuery months = parse("MC=2");
  EXPECT_EQ(months.month_from, 2u);
  EXPECT_EQ(months.month_to, 2u);
  EXPECT_EQ(months.day_from, 1);
  EXPECT_EQ(months.day_to, 29);
}

// "Касса" exists in the fixture's tree, so only the missing tree can cause the error, which is the
// same as for an unknown path.
TEST_F(QueryParseTest, PathNeedsATree) {
  context_.cas_tree.reset();
  EXPECT_EQ(outcome("PATH=Касса"), kNoPath);
}

TEST(QueryRights, ViewChecks) {
  const UserRights all = user("CLERK", {"ALL"});
  const UserRights some = user("CLERK", {"PETROV"});
  EXPECT_TRUE(user_list_has_all(all));
  // The user name ALL grants everything even with an empty list; the next check shows that the
  // word is matched in upper case only.
  EXPECT_TRUE(user_list_has_all(user("ALL", {})));
  EXPECT_FALSE(user_list_has_all(user("CLERK", {"all"})));
  const std::vector<std::string> own_and_allowed = {"CLERK", "PETROV"};
  const std::vector<std::string> foreign = {"PETROV", "SIDOROV"};
  // CLERK is not in his own list, yet viewing his own operations needs no entry there.
  EXPECT_FALSE(next_foreign_user(own_and_allowed, some));
  // PETROV is allowed, so SIDOROV, the second name, is the one found: the search must go past the
  // first match.
  EXPECT_TRUE(next_foreign_user(foreign, some));
  EXPECT_FALSE(next_foreign_user(foreign, all));
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

TEST(RecordKey, NumberAndLetterOfTheTail) {
  // Ends with the dot that opens the key field, so each case only appends its key.
  const std::string head = "Оплата" + std::string(23, ' ') + "·IVANOV·0101000000·";
  const struct {
    std::string text;
    std::string key;
    // The letter, the number and the dash must all agree. Only the case of the first letter is
    // forgiven, and a text without a tail matches no key.
    bool carries;
  } cases[] = {
      {head + "CAAA-001", "CAAA-001", true},
      {head + "cAAA-001", "CAAA-001", true},  // the index takes a small letter as its month's
      {head + "BAAA-001", "CAAA-001", false},
      {head + "CAAA-002", "CAAA-001", false},
      {head + "CAAA/001", "CAAA-001", false},
      {"Оплата", "CAAA-001", false},  // no tail: no key at all
  };
  for (const auto& c : cases) {
    JournalRecord record;
    record.store_text(c.text);
    EXPECT_EQ(record_has_key(record, c.key), c.carries) << c.text;
  }
}

}  // namespace
}  // namespace qor

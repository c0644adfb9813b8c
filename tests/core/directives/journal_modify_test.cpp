// Directives D, O and P over a small base: every refusal leaves the month files as they were,
// and every change lands in the record bytes, the index and the balance marks.
#include <gtest/gtest.h>

#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/pas_ops.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

// The year goes into each month file name, and as a leap year it gives February 29 days, which the
// date refusals below rely on.
constexpr std::int32_t kYear = 2024;
// The month number indexes live_counts directly, while month_current counts from zero: March is
// live_counts[3] but month_current[2].
constexpr int kMarch = 3;
// Separates the fields at the end of a record's text: author, stamp and key.
constexpr std::string_view kDot = "\u00B7";

using testing::answer_text;

// Takes the author before the kind, the reverse of the order in TestOperation. Amount and text are
// the same for each operation, so the tests tell records apart by position, day, author and
// number.
TestOperation op(int month, int day, std::string author, std::vector<std::string> kind) {
  return TestOperation{month, day, std::move(kind), 10.0, "операция", std::move(author), 0};
}

const std::vector<std::string> kSale = {"Sales", "Cash"};

// The posting tests depend on how "Cash" and "Good" differ in their lines: with an accounting
// state attached, an operation of kind "Good" is posted, while one of kind "Sales", "Cash" ends in
// a posting error. The kinds "{" and "}" open and close a group.
std::vector<TestCasNode> kinds() {
  return {cas_group("Sales", {cas_kind("Cash", {"Д50 К51"})}), cas_kind("{", {"Д50 К50"}),
          cas_kind("}", {"Д50 К50"}), cas_kind("Good", {"50 51"})};
}

// March, in file order: 0 CAAA-001 day 5 IVAN; 1 CAAA-002 "{"; 2 CAAA-003 IVAN; 3 CAAA-004
// PETR; 4 CAAA-005 "}" (all day 5); 5 CAAA-006 day 15 IVAN; 6 CAAA-007 day 15 PETR.
// February: BAAA-008 day 3. January: AAAA-009 "{" day 20 after AAAA-010 "}" day 10.
// Working date 15 March 2024.
class JournalModifyTest : public ::testing::Test {
 protected:
  // Numbers run through the whole base in the order of this list, whatever the month, and the
  // key's first letter gives the month: A January, B February, C March. The ten operations take
  // 001 to 010, so the first one entered by a test gets 011. The January pair is listed with day
  // 20 first, so "{" has the lower number yet lies after "}" in the file.
  void SetUp() override {
    TestBase base;
    base.year = kYear;
    // The three users split the rights: ADMIN may delete operations of others, IVAN may change
    // earlier days and months but only his own operations, and PETR, without "P", is held to the
    // working date.
    base.users = {{"ADMIN", "K1", {"U", "D ALL", "P", "T ·ALL·"}},
                  {"IVAN", "K3", {"P", "T ·ALL·"}},
                  {"PETR", "K4", {"T ·ALL·"}}};
    // The stray spaces and the "@x" tail are there for the test that expects the tidied name
    // "Касса главная" in a record.
    base.accounts = {{"50", "  Касса   главная @x", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = kinds();
    base.operations = {
        op(3, 5, "IVAN", kSale),  op(3, 5, "IVAN", {"{"}), op(3, 5, "IVAN", kSale),
        op(3, 5, "PETR", kSale),  op(3, 5, "IVAN", {"}"}), op(3, 15, "IVAN", kSale),
        op(3, 15, "PETR", kSale), op(2, 3, "IVAN", kSale), op(1, 20, "IVAN", {"{"}),
        op(1, 10, "IVAN", {"}"}),
    };
    auto keys = write_test_base(base, dir());
    ASSERT_TRUE(keys) << keys.error().message;
    // The tests below name keys literally, so a change in how the builder numbers operations must
    // stop here and not show up as dozens of wrong answers.
    ASSERT_EQ(keys->at(6), "CAAA-007");
    // CAAA-001 has both a document and a history file, and CAAA-003 is a member of the group.
    // Deleting by key and deleting by group can thus both be checked for removing the files too.
    put("TXA/C-MAR/CAAA-001.TXA", "документ\r\n");
    put("TXA/C-MAR/CAAA-001.DES", "история\r\n");
    put("TXA/C-MAR/CAAA-003.TXA", "член группы\r\n");
  }

  const std::filesystem::path& dir() const { return folder_.path(); }

  void put(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = dir() / relative;
    ASSERT_TRUE(platform::create_directories(path.parent_path()));
    ASSERT_TRUE(platform::write_file(path, to_cp866_bytes(text)));
  }

  // A file that can't be read gives empty bytes, so a month file that disappears during a test
  // differs from its earlier contents.
  Bytes month_bytes(int month) const {
    auto bytes = platform::read_file(dir() / journal_file_name(kYear, month));
    return bytes ? *bytes : Bytes();
  }

  // Takes a zero-based position, while read_journal_record counts from one. The key index also
  // stores one-based positions and uses 0 for "not found": slot 7 is found there as 8.
  JournalRecord record_at(BasicDispatcher& d, int month, std::int64_t a) const {
    auto read = read_journal_record(*d.knowledge.operation_index, month, a + 1);
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : JournalRecord();
  }

  // Working date and clock are fixed, so that the stamp inside a new record's text can be compared
  // exactly.
  BasicDispatcher build() {
    auto built = testing::build_test_dispatcher(
        dir(), {.working_date = {kYear, kMarch, 15}, .fixed_clock = true});
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  static DirectiveRequest request(const BasicDispatcher& d, std::string user,
                                  std::string directive) {
    static const std::map<std::string, std::string> kKeys = {
        {"ADMIN", "K1"}, {"IVAN", "K3"}, {"PETR", "K4"}};
    // The key must be looked up before the user name is moved into the request on the next line.
    const std::string key = kKeys.at(user);
    return testing::test_request(d, std::move(user), key, std::move(directive));
  }

  // Keeps the whole answer for tests that also check its replaced flag; run() gives the text
  // alone.
  static Result<DirectiveAnswer> answer(BasicDispatcher& d, const DirectiveRequest& r) {
    return dispatch_request(d, directive_table(), r);
  }

  static std::string run(BasicDispatcher& d, std::string user, std::string directive) {
    // The local variable hides the member function of the same name, even in its own initializer,
    // so the dispatcher is called directly here.
    auto answer =
        dispatch_request(d, directive_table(), request(d, std::move(user), std::move(directive)));
    // A failure becomes a text that equals no expected answer, so the comparison in the test
    // prints its message.
    if (!answer) return "<failure: " + answer.error().message + ">";
    return answer_text(*answer);
  }

  struct Case {
    std::string user;
    std::string directive;
    std::string answer;
  };

  // Runs refusals that must leave every month file byte for byte as it was.
  void expect_refusals(const std::vector<Case>& cases) {
    // One dispatcher serves all the cases, so a refusal that did change something would also
    // disturb the cases after it and the comparisons at the end.
    BasicDispatcher d = build();
    const Bytes january = month_bytes(1);
    const Bytes march = month_bytes(kMarch);
    const auto live = d.knowledge.operation_index->live_counts;
    for (const Case& c : cases) {
      EXPECT_EQ(run(d, c.user, c.directive), c.answer) << c.user << " " << c.directive;
    }
    EXPECT_EQ(month_bytes(1), january);
    EXPECT_EQ(month_bytes(kMarch), march);
    // Some cases name April, which has no file; being refused must not create one.
    EXPECT_FALSE(platform::exists(dir() / journal_file_name(kYear, 4)));
    EXPECT_EQ(d.knowledge.operation_index->live_counts, live);
    EXPECT_TRUE(platform::exists(dir() / "TXA/C-MAR/CAAA-001.TXA"));
  }

  testing::TempFolder folder_;
};

// The month letter picks the file, so DAAA-001 asks for 202404.F4Z. BAAA-001 shows that the index
// knows numbers only: 001 is found at position 1, but the first record of February is BAAA-008,
// and the mismatch is reported. PETR owns CAAA-004 and is still refused, because he has no right
// to touch earlier days of March.
TEST_F(JournalModifyTest, DRefusalsChangeNothing) {
  expect_refusals({
      {"IVAN", "D CAAA-001 BAAA-008", "E-19: неодинаковые месяцы ключей"},
      {"IVAN", "D CAAA-001 caaa-001", "E-20: ключ CAAA-001 указан более одного pаза"},
      {"IVAN", "D CAAA-001 12", "E-17: ошибка в списке ключей"},
      {"IVAN", "D CAAA001", "E-18: ошибочный ключ CAAA001"},
      {"IVAN", "D DAAA-001", "E-05: нет файла 202404.F4Z"},
      {"IVAN", "D CAAA-001 CZZZ-999", "E-25: нет опеpации с ключом CZZZ-999"},
      {"IVAN", "D CAAA-002", "E-45: нельзя удалять { или }"},
      {"IVAN", "D BAAA-001", "E-89: ошибка индекса опеpаций: |BAAA-008| <> |BAAA-001|"},
      // Both keys are tested before the first is deleted.
      {"IVAN", "D CAAA-001 CAAA-004", "E-03: нет пpава на удаление опеpаций пользователя PETR"},
      {"PETR", "D CAAA-004", "E-03: нет пpава на вмешательство в маpте"},
      {"IVAN", "D { CAAA-002 CAAA-005", "E-17: ошибка в списке ключей"},
      {"IVAN", "D { CAAA-002 CAAA-005 } CAAA-001", "E-17: ошибка в списке ключей"},
      {"IVAN", "D { CAAA-005 CAAA-002 }", "E-17: ошибка в списке ключей"},
      {"IVAN", "D { CAAA-002 CAAA-002 }", "E-17: ошибка в списке ключей"},
      {"IVAN", "D { CAAA-001 CAAA-005 }",
       "E-67 Диpектива вида { key key } пpименима только к гpупповым опеpациям"},
      // The closing record lies before the opening one in the file.
      {"IVAN", "D { AAAA-009 AAAA-010 }", "E-17: ошибка в списке ключей"},
      // The second key must be the record that closes the group.
      {"IVAN", "D { CAAA-002 CAAA-003 }", "E-17: ошибка в списке ключей"},
      {"IVAN", "D { CAAA-002 CAAA-006 }", "E-17: ошибка в списке ключей"},
      // Every member of the group passes the rights tests, not only the opening record.
      {"IVAN", "D { CAAA-002 CAAA-005 }", "E-03: нет пpава на удаление опеpаций пользователя PETR"},
  });
}

TEST_F(JournalModifyTest, DKeyListBlanksRecordsInPlace) {
  BasicDispatcher d = build();
  // All months start as current, so that the marks cleared by the directive stand out from those
  // it must leave alone.
  d.marks.month_current.fill(1);
  const JournalRecord before = record_at(d, kMarch, 0);
  const JournalRecord other = record_at(d, kMarch, 6);
  const auto live = d.knowledge.operation_index->live_counts[kMarch];
  DirectiveAnswer earlier;
  // ADMIN is needed here because CAAA-007 belongs to PETR.
  auto answered = answer(d, request(d, "ADMIN", "D CAAA-001 CAAA-007"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answer_text(*answered), "удалено");
  EXPECT_TRUE(answered->replaced);

  // A deleted record keeps its slot, so the records after it don't move. Day, pd and flags
  // survive, which leaves the file's day order intact; amount, text and kind levels are emptied.
  for (const auto& [a, old] : {std::pair{0, before}, std::pair{6, other}}) {
    const JournalRecord blank = record_at(d, kMarch, a);
    EXPECT_TRUE(blank.is_blank());
    EXPECT_EQ(blank.day(), old.day());
    EXPECT_EQ(blank.pd(), old.pd());
    EXPECT_EQ(blank.flags(), old.flags());
    EXPECT_EQ(blank.amount(), 0.0);
    EXPECT_EQ(blank.text_bytes().size(), 0u);
    EXPECT_EQ(blank.cas_level(2), "");
  }
  // The index is searched by the number without its month letter, and 0 means that the number is
  // gone.
  EXPECT_EQ(trie_lookup(d.knowledge.operation_index->key_index, "AAA-001"), 0u);
  EXPECT_EQ(trie_lookup(d.knowledge.operation_index->key_index, "AAA-007"), 0u);
  EXPECT_EQ(d.knowledge.operation_index->live_counts[kMarch], live - 2);
  EXPECT_FALSE(platform::exists(dir() / "TXA/C-MAR/CAAA-001.TXA"));
  EXPECT_FALSE(platform::exists(dir() / "TXA/C-MAR/CAAA-001.DES"));
  // Only March, at index 2, loses its mark; February, at index 1, stays current.
  EXPECT_EQ(d.marks.month_current[1], 1);
  EXPECT_EQ(d.marks.month_current[2], 0);
  EXPECT_EQ(d.marks.balances_stale, 1);
  // The slot still exists, but the key no longer leads to it, so a second deletion is refused as
  // for an unknown operation.
  EXPECT_EQ(run(d, "ADMIN", "D CAAA-001"), "E-25: нет опеpации с ключом CAAA-001");
}

// Naming the opening and closing keys removes the four slots 1 to 4, including PETR's member in
// slot 3, which ADMIN may delete. The neighbours in slots 0 and 5 must survive, and so must the
// document of CAAA-001, which has the same day but stands outside the group.
TEST_F(JournalModifyTest, DGroupBlanksTheWholeGroup) {
  BasicDispatcher d = build();
  const auto live = d.knowledge.operation_index->live_counts[kMarch];
  EXPECT_EQ(run(d, "ADMIN", "D { CAAA-002 CAAA-005 }"), "удалено");
  for (int a = 1; a <= 4; ++a) EXPECT_TRUE(record_at(d, kMarch, a).is_blank()) << a;
  EXPECT_FALSE(record_at(d, kMarch, 0).is_blank());
  EXPECT_FALSE(record_at(d, kMarch, 5).is_blank());
  for (std::string_view number : {"AAA-002", "AAA-003", "AAA-004", "AAA-005"}) {
    EXPECT_EQ(trie_lookup(d.knowledge.operation_index->key_index, number), 0u) << number;
  }
  EXPECT_EQ(d.knowledge.operation_index->live_counts[kMarch], live - 4);
  EXPECT_FALSE(platform::exists(dir() / "TXA/C-MAR/CAAA-003.TXA"));
  EXPECT_TRUE(platform::exists(dir() / "TXA/C-MAR/CAAA-001.TXA"));
}

// The date cases check that MC and DC are judged together in either order: day 30 is refused for
// February whether the month comes first or last. DC=257 must count as above 31, although its low
// byte alone would be 1. MC=3.5 is taken as later than March, whereas MC=2.5 is still held to the
// 29 days of February.
TEST_F(JournalModifyTest, ORefusalsChangeNothing) {
  const std::string syntax = "E-10: ошибка команды o\r\n";
  const std::string combination = "E-10: сочетание KEY с дpугими уточнениями или повтоpное KEY\r\n";
  const std::string day_above = "E-70: номеp дня больше гpаницы месяца\r\n";
  // A case that ends in "empty operation" has got through the checks before it, which is how 29
  // February is shown to be accepted. PETR's cases mark the limit of his rights: 14 March is one
  // day before the working date and is already refused.
  expect_refusals({
      {"IVAN", "O MC=13", "E-70: номеp месяца вне диапазона 1..12\r\n"},
      {"IVAN", "O MC=0", "E-70: номеp месяца вне диапазона 1..12\r\n"},
      {"IVAN", "O MC=4", "E-70: нельзя вводить опеpации в будущий месяц\r\n"},
      {"IVAN", "O MC=3.5", "E-70: нельзя вводить опеpации в будущий месяц\r\n"},
      {"IVAN", "O DC=0", "E-70: номеp дня меньше 1\r\n"},
      {"IVAN", "O DC=257", "E-70: номеp дня больше 31\r\n"},
      {"IVAN", "O MC=2 DC=30", day_above},
      {"IVAN", "O DC=30 MC=2", day_above},
      // 2024 is divisible by 4: 29 February passes the date checks.
      {"IVAN", "O DC=29 MC=2", "E-50: нельзя ввести пустую опеpацию\r\n"},
      {"IVAN", "O MC=2.5 DC=30", day_above},
      {"IVAN", "O MC=3 KEY=CAAA-001", combination},
      {"IVAN", "O KEY=CAAA-001 MC=3", combination},
      {"IVAN", "O KEY=CAAA-001 KEY=CAAA-001", combination},
      {"IVAN", "O KEY=CAAA001 ·Sales·", "E-18: ошибочный ключ CAAA001"},
      {"IVAN", "O KEY=·x·", "E-17: непpавильно указан ключ"},
      {"IVAN", "O KEY", syntax},
      {"IVAN", "O KEY CAAA-001", syntax},
      {"IVAN", "O MC 3", syntax},
      {"IVAN", "O MC=x", syntax},
      {"IVAN", "O ·Sales·Cash··rate·", syntax},
      {"IVAN", "O ·Sales·Cash··Cash", syntax},
      {"IVAN", "O ·Sales··x", syntax},
      {"IVAN", "O 100", "E-50: нельзя ввести пустую опеpацию\r\n"},
      {"IVAN", "O ··· ·Sales·", "E-50: нельзя ввести пустую опеpацию\r\n"},
      {"IVAN", "O ·Nope·", "E-06:  Непpавильно указан вид опеpации\r\n"},
      {"IVAN", "O ·sales·Bank·", "E-06:  Непpавильно указан вид опеpации\r\n"},
      {"IVAN", "O ·\u25A099 чужой·", "E-28: нет счета 99\r\n"},
      {"PETR", "O MC=2 ·Sales·Cash·", "E-03: нет пpава на вмешательство в февpале"},
      {"PETR", "O DC=14 ·Sales·Cash·", "E-03: нет пpава на вмешательство в маpте"},
      {"IVAN", "O KEY=CZZZ-999 ·Sales·Cash·", "E-25: нет опеpации с ключом CZZZ-999"},
      {"IVAN", "O KEY=DAAA-001 ·Sales·Cash·", "E-25: нет опеpации с ключом DAAA-001"},
      {"IVAN", "O KEY=BAAA-001 ·Sales·Cash·", "E-25: нет опеpации с ключом BAAA-001"},
      {"IVAN", "O KEY=CAAA-005 ·Sales·Cash·", "E-45: нельзя изменять опеpации { или }"},
      {"IVAN", "O KEY=CAAA-004 ·Sales·Cash·",
       "E-03: нет пpава на модификацию опеpаций пользователя PETR"},
      {"PETR", "O KEY=CAAA-004 ·Sales·Cash·", "E-03: нет пpава на вмешательство в маpте"},
      {"IVAN", "O KEY=CAAA-001 1", "E-50: нельзя ввести пустую опеpацию\r\n"},
  });
}

// Follows one directive into the bytes of the record. PD=300 is stored as its low byte, 300 - 256
// = 44. Of the plain numbers 7, 12.5 and 99 only 12.5, the last one before the kind, becomes the
// amount, and the word after account code 50 is dropped.
TEST_F(JournalModifyTest, ONewOperationRecordBytes) {
  BasicDispatcher d = build();
  DirectiveRequest r =
      request(d, "IVAN", "O PD=300 7 12.5 ·Sales·Cash··rate·12·\u25A050 лишнее···Invoice 17· 99");
  r.header.group_digits = true;
  auto answered = answer(d, r);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answer_text(*answered), "CAAA-011 ");
  // Seven operations of March from the base and the new one.
  EXPECT_EQ(d.knowledge.operation_index->live_counts[kMarch], 8u);
  // The record was appended at zero-based slot 7, which the index holds as 8.
  EXPECT_EQ(trie_lookup(d.knowledge.operation_index->key_index, "AAA-011"), 8u);

  const JournalRecord record = record_at(d, kMarch, 7);
  EXPECT_EQ(record.flags(), 0xFE);
  EXPECT_EQ(record.day(), 15);
  EXPECT_EQ(record.pd(), 44);
  EXPECT_EQ(record.amount(), 12.5);
  // The text is 56 characters long: the tail takes 3 dots, 4 for the author, 10 for the stamp and
  // 8 for the key, 25 in all, and the head is padded with spaces to the remaining 31.
  EXPECT_EQ(record.text(), "Invoice 17" + std::string(21, ' ') + std::string(kDot) + "IVAN" +
                               std::string(kDot) + "1503000000" + std::string(kDot) + "CAAA-011");
  EXPECT_EQ(record.cas_level(1), "Sales");
  EXPECT_EQ(record.cas_level(2), "Cash");
  // A parameter level: "?" and the name, the code of the kind's first line (none here), the value.
  const BytesView level3 = record.bytes().substr(68 + 2 * 26, 26);
  // Levels are 26 bytes each and start at byte 68, so level 3 starts at 120. Within it, byte 0
  // holds the length of the name, here 5 for "?rate", bytes 11 and 12 the code, and byte 13 the
  // length of the value, followed by the value itself.
  EXPECT_EQ(cp866_to_string(level3.substr(0, 6)), std::string("\x05?rate"));
  EXPECT_EQ(cp866_to_string(level3.substr(11, 2)), "  ");
  EXPECT_EQ(cp866_to_string(level3.substr(13, 3)),
            "\x02"
            "12");
  // The account reference became the account level with the account's tidied name.
  EXPECT_EQ(record.cas_level(4), std::string(1, '\0') + "50 Касса главная");
  EXPECT_EQ(d.marks.balances_stale, 1);
}

// A new operation is placed by its day, not always at the end, and the index must follow the
// records that move. Numbers are still drawn from one sequence for all months, so February gets
// 012 right after March got 011.
TEST_F(JournalModifyTest, OInsideTheMonthAndInAnEarlierMonth) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "IVAN", "O DC=5 ·Sales·Cash·"), "CAAA-011 ");
  EXPECT_EQ(run(d, "IVAN", "O MC=2 DC=1 ·Sales·Cash·"), "BAAA-012 ");
  // Day 5 of March lies before the records of day 15, day 1 of February before day 3.
  const auto number_at = [&](int month, std::int64_t a) {
    return operation_text_key(record_at(d, month, a).text()).operation_number;
  };
  EXPECT_EQ(trie_lookup(d.knowledge.operation_index->key_index, "AAA-012"), 1u);
  EXPECT_EQ(number_at(2, 0), "AAA-012");
  const std::uint64_t march = trie_lookup(d.knowledge.operation_index->key_index, "AAA-011");
  // Guards the subtraction below: 0 would mean that the number isn't in the index.
  ASSERT_GT(march, 0u);
  EXPECT_EQ(record_at(d, kMarch, static_cast<std::int64_t>(march) - 1).day(), 5);
  // CAAA-006 has been pushed back by the insertion, and its index entry must show the new
  // position.
  EXPECT_LT(march, trie_lookup(d.knowledge.operation_index->key_index, "AAA-006"));
  EXPECT_EQ(d.marks.month_current[1], 0);
}

// With an accounting state attached and the months current, an operation added at the end of the
// working month goes straight into the balances. Nothing has to be recounted, so the March mark
// and balances_stale keep their values.
TEST_F(JournalModifyTest, OAtTheEndOfTheWorkingMonthIsPostedAtOnce) {
  BasicDispatcher d = build();
  d.knowledge.accounting_state = std::make_shared<AccountingState>();
  d.marks.month_current.fill(1);
  EXPECT_EQ(run(d, "IVAN", "O 5 ·Good·"), "CAAA-011 ");
  EXPECT_EQ(d.marks.balances_stale, 0);
  EXPECT_EQ(d.marks.month_current[2], 1);
  EXPECT_EQ(record_at(d, kMarch, 7).amount(), 5.0);
  EXPECT_EQ(d.knowledge.operation_index->live_counts[kMarch], 8u);

  // A group's records are never posted at once.
  EXPECT_EQ(run(d, "IVAN", "O ·{·"), "CAAA-012 ");
  EXPECT_EQ(d.marks.balances_stale, 1);
  EXPECT_EQ(d.marks.month_current[2], 0);
}

// Posting is tried before the record is written: when it fails, the March file stays byte for byte
// the same. The balances are still marked for a recount and March loses its mark, while February
// keeps its own.
TEST_F(JournalModifyTest, OPostingErrorWritesNothing) {
  BasicDispatcher d = build();
  d.knowledge.accounting_state = std::make_shared<AccountingState>();
  d.marks.month_current.fill(1);
  const Bytes march = month_bytes(kMarch);
  auto answered = answer(d, request(d, "IVAN", "O 5 ·Sales·Cash·"));
  ASSERT_TRUE(answered) << answered.error().message;
  // The refusal comes back as a successful result with the replaced flag set and the error in its
  // text, not as a failure.
  EXPECT_TRUE(answered->replaced);
  EXPECT_TRUE(answer_text(*answered).starts_with("E-60: опеpация не введена: "))
      << answer_text(*answered);
  EXPECT_EQ(month_bytes(kMarch), march);
  EXPECT_EQ(d.marks.month_current[1], 1);
  EXPECT_EQ(d.marks.month_current[2], 0);
  EXPECT_EQ(d.marks.balances_stale, 1);
}

// The open group is remembered between requests in the dispatcher's marks. While it is open,
// another day is refused; the refusal neither closes the group nor uses up a number, so the next
// member gets 012. Once "}" is entered, day 6 is accepted again.
TEST_F(JournalModifyTest, OGroupKeepsItsDate) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "IVAN", "O ·{·"), "CAAA-011 ");
  EXPECT_TRUE(d.marks.o_entry_memory.group_open);
  DirectiveRequest r = request(d, "IVAN", "O DC=6 ·Sales·Cash·");
  auto refused = answer(d, r);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->replaced);
  EXPECT_EQ(answer_text(*refused),
            "E-60: опеpация не введена: E-70: ошибка даты операции в группе\r\n");
  EXPECT_EQ(run(d, "IVAN", "O ·Sales·Cash·"), "CAAA-012 ");
  EXPECT_EQ(run(d, "IVAN", "O ·}·"), "CAAA-013 ");
  EXPECT_FALSE(d.marks.o_entry_memory.group_open);
  EXPECT_EQ(run(d, "IVAN", "O DC=6 ·Sales·Cash·"), "CAAA-014 ");
}

// The key may be typed in lower case. The record keeps its slot, day, author and number, and takes
// the new amount and text. Unlike the answer for a new operation, the key comes back without a
// trailing space.
TEST_F(JournalModifyTest, OReplacesInPlace) {
  BasicDispatcher d = build();
  d.marks.month_current.fill(1);
  const auto live = d.knowledge.operation_index->live_counts;
  EXPECT_EQ(run(d, "IVAN", "O KEY=caaa-003 77 ·Sales·Cash···Новый·"), "CAAA-003");
  const JournalRecord record = record_at(d, kMarch, 2);
  EXPECT_EQ(record.day(), 5);
  EXPECT_EQ(record.amount(), 77.0);
  // A rewritten record ends up with 0xFC, where a newly entered one has 0xFE.
  EXPECT_EQ(record.flags(), 0xFC);
  EXPECT_EQ(operation_text_head(record.text()), "Новый" + std::string(26, ' '));
  EXPECT_EQ(dot_field_1(record.text()), "IVAN");
  EXPECT_EQ(operation_text_key(record.text()).operation_number, "AAA-003");
  EXPECT_EQ(d.knowledge.operation_index->live_counts, live);
  EXPECT_EQ(d.marks.month_current[1], 1);
  EXPECT_EQ(d.marks.month_current[2], 0);
  EXPECT_EQ(d.marks.balances_stale, 1);
  // The member count of the group's "{" record counts the rewritten member.
  EXPECT_EQ(record_at(d, kMarch, 1).amount(), 2.0);
}

TEST_F(JournalModifyTest, AuthorFromTheNamedValuesLosesItsDotsAndIsCut) {
  BasicDispatcher d = build();
  auto runtime = open_extrd_runtime(dir(), false);
  ASSERT_TRUE(runtime) << runtime.error().message;
  // The state object must exist before the named-value store can be moved into it.
  d.knowledge.accounting_state = std::make_shared<AccountingState>();
  d.knowledge.accounting_state->extrd = std::move(*runtime);
  const std::string name = "Иванов·Пётр Сергеевич из отдела учёта и контроля";
  ASSERT_TRUE(extrd_put(*d.knowledge.accounting_state->extrd, "4410_K7.ax.who", name, kNoNumber));

  DirectiveRequest r = request(d, "IVAN", "O ·Sales·Cash·");
  r.header.named_values[0] = {"$$TISIG", "K7"};
  r.header.named_values[1] = {"$$ADDR1", "4410"};
  r.header.named_values[2] = {"$$ADDR2", "null"};
  auto answered = answer(d, r);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answer_text(*answered), "CAAA-011 ");
  const std::string text = record_at(d, kMarch, 7).text();
  // The author is cut to 35 characters. With 3 dots, 10 for the stamp and 8 for the key that makes
  // 56, the full length of the text, so no room is left for a head.
  EXPECT_EQ(utf8_length(text), 56u);
  // The dot inside the name has to go, since it would split the author into two fields and shift
  // the stamp and the key behind it.
  EXPECT_EQ(dot_field_1(text), pas_copy("ИвановПётр Сергеевич из отдела учёта и контроля", 1, 35));
  EXPECT_EQ(operation_text_key(text).operation_number, "AAA-011");

  // A signature with no stored name gives "UNKNOWN", whereas a blank signature falls back to the
  // name of the requesting user.
  r.header.named_values[0] = {"$$TISIG", "NOBODY"};
  EXPECT_EQ(operation_author(d, r.header).value_or(""), "UNKNOWN");
  r.header.named_values[0] = {"$$TISIG", "   "};
  EXPECT_EQ(operation_author(d, r.header).value_or(""), "IVAN");
}

// The key is both addresses, an underscore, the signature and a fixed ending. An address that
// isn't given counts as one space, but the word "null" counts as nothing: "4410" with "null" gives
// "4410_K7", and "4410" alone gives "4410 _K7". When a name is repeated, the later value wins.
TEST(AuthorKey, FromTheNamedValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{{"$$TISIG", "K7"}, {"$$ADDR1", "4410"}, {"$$ADDR2", "null"}}, "4410_K7.ax.who"},
      {{{"$$TISIG", "K7"}, {"$$ADDR1", "4410"}}, "4410 _K7.ax.who"},
      {{{"$$TISIG", "K7"}}, "  _K7.ax.who"},
      {{{"$$TISIG", "K7"}, {"$$ADDR1", "1"}, {"$$ADDR2", "2"}, {"$$TISIG", "K8"}}, "12_K8.ax.who"},
  };
  for (const Case& c : cases) {
    RequestHeader header;
    for (std::size_t i = 0; i < c.values.size(); ++i) header.named_values[i] = c.values[i];
    EXPECT_EQ(author_key(header), c.key);
  }
}

// The code is read after "?" and any spaces: a letter, upper-cased, then a letter or digit, with
// "?" filling in for a missing second character. If it starts with a digit or runs into a sign
// such as "-", the code is two spaces. The label is "?" and the word after the next space, so
// "?A1Rate" has a code but an empty label.
TEST(KindCodes, CodeAndLabelOfParameterNames) {
  struct Case {
    std::string name;
    std::string code;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"?a1 Price", "A1", "?Price"}, {"?X Size", "X?", "?Size"}, {"?1A", "  ", "?"},
      {"?  B2 Rate", "B2", "?Rate"}, {"?A", "A?", "?"},          {"?A1Rate", "A1", "?"},
      {"?A-x", "  ", "?"},           {"?   ", "  ", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_kind_code(c.name), c.code) << c.name;
    EXPECT_EQ(parameter_label(c.name), c.label) << c.name;
  }
}

// Recounting is switched on before the rest of the directive is checked, so even a refused P
// answers with that text first and clears recount_off. The refusals must leave the balance marks
// alone.
TEST_F(JournalModifyTest, PSwitchesAndMarks) {
  const std::string on = "Пересчет включен";
  BasicDispatcher d = build();
  d.marks.month_current.fill(1);
  const std::vector<Case> refusals = {
      {"IVAN", "P --", on + "E-10: ошибка команды o (p) \r\n"},
      {"IVAN", "P MC=4", on + "E-70: нельзя вводить опеpации в будущий месяц\r\n"},
      {"IVAN", "P MC=13", on + "E-70: номеp месяца вне диапазона 1..12\r\n"},
      {"IVAN", "P DC=0", on + "E-70: номеp дня меньше 1\r\n"},
      {"IVAN", "P DC=32", on + "E-70: номеp дня больше 31\r\n"},
      {"IVAN", "P DC=31 MC=2", on + "E-70: номеp дня больше гpаницы месяца\r\n"},
      {"IVAN", "P MC=2 DC=31", on + "E-70: номеp дня больше гpаницы месяца\r\n"},
      {"IVAN", "P KEY=CAAA-001 MC=3",
       on + "E-10: сочетание KEY с дpугими уточнениями или повтоpное KEY\r\n"},
      {"IVAN", "P MC=3 KEY=CAAA-001",
       on + "E-10: сочетание KEY с дpугими уточнениями или повтоpное KEY\r\n"},
      {"IVAN", "P MC=3 XX=1", on + "E-10: ошибка команды o (p) \r\n"},
      {"IVAN", "P KEY", on + "E-10: ошибка команды o (p) \r\n"},
      {"IVAN", "P KEY=", on + "E-10: ошибка команды o (p) \r\n"},
      {"IVAN", "P KEY=·x·", on + "E-17: непpавильно указан ключ"},
      {"IVAN", "P KEY=CAAA001", on + "E-18: ошибочный ключ CAAA001"},
      {"IVAN", "P KEY=CZZZ-999", on + "E-25: нет опеpации с ключом CZZZ-999"},
      {"IVAN", "P KEY=BAAA-001", on + "E-25: нет опеpации с ключом BAAA-001"},
      {"IVAN", "P KEY=CAAA-004", on + "E-03: нет пpава на модификацию опеpаций пользователя PETR"},
      {"PETR", "P MC=2", on + "E-03: нет пpава на вмешательство в февpале"},
      {"PETR", "P KEY=CAAA-004", on + "E-03: нет пpава на вмешательство в маpте"},
  };
  for (const Case& c : refusals) {
    // Set again for each case, so that every refusal is seen to clear it by itself.
    d.marks.recount_off = 1;
    EXPECT_EQ(run(d, c.user, c.directive), c.answer) << c.directive;
    EXPECT_EQ(d.marks.recount_off, 0) << c.directive;
  }
  EXPECT_EQ(d.marks.balances_stale, 0);
  EXPECT_EQ(d.marks.month_current[0], 1);

  EXPECT_EQ(run(d, "IVAN", "P -"), "Пересчет вЫключен");
  EXPECT_EQ(d.marks.recount_off, 1);
  // This form answers nothing and leaves the switch as "P -" has set it.
  EXPECT_EQ(run(d, "IVAN", "P !"), "");
  EXPECT_EQ(d.marks.recount_off, 1);
  EXPECT_EQ(d.marks.balances_stale, 0);

  // The working date needs no month right.
  EXPECT_EQ(run(d, "PETR", "P DC=15"), on);
  // Day 15 of March clears the March mark only; February is still current for the next step.
  EXPECT_EQ(d.marks.balances_stale, 1);
  EXPECT_EQ(d.marks.month_current[1], 1);
  EXPECT_EQ(d.marks.month_current[2], 0);
  // The later MC wins, so February is the month that loses its mark.
  EXPECT_EQ(run(d, "IVAN", "P MC=3 MC=2"), on);
  EXPECT_EQ(d.marks.month_current[1], 0);
  EXPECT_EQ(d.marks.month_current[0], 1);
  // A group's closing record can name the month.
  EXPECT_EQ(run(d, "IVAN", "P KEY=AAAA-010"), on);
  // O refuses a key of "{" or "}", but P needs only the month of the record, here January at index
  // 0.
  EXPECT_EQ(d.marks.month_current[0], 0);
}

}  // namespace
}  // namespace qor

// Directive O: its refusals change nothing; a new operation lands in the record bytes, the
// index and the balance marks, a replaced one in its place; its author and its kind codes.
#include <gtest/gtest.h>

#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/journal_modify_fixture.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"
#include "shared/posting/posting.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/pas_ops.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using journal_testing::JournalModifyTest;
using journal_testing::kDot;
using journal_testing::kMarch;

using testing::answer_text;

// Each row gives the user, the directive and the refusal expected. The fixture's helper runs them,
// and the rows move from the date through the form, the kind and the rights to the operation
// replaced.
TEST_F(JournalModifyTest, ORefusalsChangeNothing) {
  const std::string syntax = "E-10: ошибка команды o\r\n";
  const std::string combination = "E-10: сочетание KEY с дpугими уточнениями или повтоpное KEY\r\n";
  const std::string day_above = "E-70: номеp дня больше гpаницы месяца\r\n";
  // Built by count because a literal with a zero byte would end there when turned into a string.
  const std::string nul(1, '\0');
  // Numbers are rounded with halves going to the even neighbour: MC=3.5 is April and lies in the
  // future, MC=2.5 is February, where day 30 is too high. DC=257 is checked before it is narrowed
  // to a byte, where it would pass as 1. KEY excludes a date whichever comes first. The key's
  // first letter stands for the month, B for February and C for March. Names of kinds must match
  // in case: sales is not Sales.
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
      // An account level sent as it is stored: its code must be an account, in any month.
      {"IVAN", "O ·Sales·Cash·" + nul + "99 Касса·", "E-28: нет счета 99\r\n"},
      {"IVAN", "O MC=2 ·Sales·Cash·" + nul + "50x·", "E-28: нет счета 50x\r\n"},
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

TEST_F(JournalModifyTest, ONewOperationRecordBytes) {
  BasicDispatcher d = build();
  // PD=300 does not fit its byte and is stored as 300 - 256 = 44. Of the numbers before the kind
  // the last one, 12.5, becomes the amount; the 99 after the text does not replace it.
  DirectiveRequest r =
      request(d, "IVAN", "O PD=300 7 12.5 ·Sales·Cash··rate·12·\u25A050 лишнее···Invoice 17· 99");
  r.header.group_digits = true;
  auto answered = answer(d, r);
  ASSERT_TRUE(answered) << answered.error().message;
  // The answer for a new operation ends with a blank, that for a replaced one does not, as
  // OReplacesInPlace shows.
  EXPECT_EQ(answer_text(*answered), "CAAA-011 ");
  EXPECT_EQ(d.knowledge.operation_index->live_counts[kMarch], 8u);
  // The index counts positions from 1 and record_at from 0, so position 8 is the record read below
  // with 7.
  EXPECT_EQ(trie_lookup(d.knowledge.operation_index->key_index, "AAA-011"), 8u);

  const JournalRecord record = record_at(d, kMarch, 7);
  EXPECT_EQ(record.flags(), 0xFE);
  EXPECT_EQ(record.day(), 15);
  EXPECT_EQ(record.pd(), 44);
  EXPECT_EQ(record.amount(), 12.5);
  // The text ends with author, date stamp and key, each after a dot. The head is padded so that
  // the whole has 56 characters: 31 for the head, 4 for IVAN, 10 and 8 for stamp and key, and 3
  // dots.
  EXPECT_EQ(record.text(), "Invoice 17" + std::string(21, ' ') + std::string(kDot) + "IVAN" +
                               std::string(kDot) + "1503000000" + std::string(kDot) + "CAAA-011");
  EXPECT_EQ(record.cas_level(1), "Sales");
  EXPECT_EQ(record.cas_level(2), "Cash");
  // A parameter level: "?" and the name, the code of the kind's first line (none here), the value.
  const BytesView level3 = record.bytes().substr(68 + 2 * 26, 26);
  // A level takes 26 bytes and the levels begin at byte 68, so the third starts at 120. Its name
  // comes first with a length byte in front, here 5.
  EXPECT_EQ(cp866_to_string(level3.substr(0, 6)), std::string("\x05?rate"));
  EXPECT_EQ(cp866_to_string(level3.substr(11, 2)), "  ");
  // The value starts at byte 13, again behind its length. The literal is split because the digits
  // of 12 would otherwise be read as part of the hexadecimal escape.
  EXPECT_EQ(cp866_to_string(level3.substr(13, 3)),
            "\x02"
            "12");
  // The account reference became the account level with the account's tidied name.
  EXPECT_EQ(record.cas_level(4), std::string(1, '\0') + "50 Касса главная");
  EXPECT_EQ(d.marks.balances_stale, 1);
}

TEST_F(JournalModifyTest, OInsideTheMonthAndInAnEarlierMonth) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "IVAN", "O DC=5 ·Sales·Cash·"), "CAAA-011 ");
  // The number runs on across months, 011 in March and then 012 in February; only the month letter
  // changes.
  EXPECT_EQ(run(d, "IVAN", "O MC=2 DC=1 ·Sales·Cash·"), "BAAA-012 ");
  // Day 5 of March lies before the records of day 15, day 1 of February before day 3.
  const auto number_at = [&](int month, std::int64_t a) {
    // Reads the number out of the record itself, so the position held by the index is checked
    // against what is really stored there.
    return operation_text_key(record_at(d, month, a).text()).operation_number;
  };
  // Positions count within a month: this is the first record of February, whatever March holds.
  EXPECT_EQ(trie_lookup(d.knowledge.operation_index->key_index, "AAA-012"), 1u);
  EXPECT_EQ(number_at(2, 0), "AAA-012");
  const std::uint64_t march = trie_lookup(d.knowledge.operation_index->key_index, "AAA-011");
  ASSERT_GT(march, 0u);
  EXPECT_EQ(record_at(d, kMarch, static_cast<std::int64_t>(march) - 1).day(), 5);
  // The new record went in before existing ones, which moves them back by one. The index has to
  // follow, or the later keys would lead to the wrong records.
  EXPECT_LT(march, trie_lookup(d.knowledge.operation_index->key_index, "AAA-006"));
  // month_current counts months from 0, so 1 is February, while live_counts is indexed by the
  // month number itself.
  EXPECT_EQ(d.marks.month_current[1], 0);
}

TEST_F(JournalModifyTest, OAtTheEndOfTheWorkingMonthIsPostedAtOnce) {
  BasicDispatcher d = build();
  // Posting at once needs a state to post into and months that are current, so both are set up
  // here.
  d.knowledge.accounting_state = std::make_shared<AccountingState>();
  d.marks.month_current.fill(1);
  EXPECT_EQ(run(d, "IVAN", "O 5 ·Good·"), "CAAA-011 ");
  // The operation was added to the state as it was written, so March stays current and no recount
  // is called for.
  EXPECT_EQ(d.marks.balances_stale, 0);
  EXPECT_EQ(d.marks.month_current[2], 1);
  EXPECT_EQ(record_at(d, kMarch, 7).amount(), 5.0);
  EXPECT_EQ(d.knowledge.operation_index->live_counts[kMarch], 8u);

  // A group's records are never posted at once.
  EXPECT_EQ(run(d, "IVAN", "O ·{·"), "CAAA-012 ");
  EXPECT_EQ(d.marks.balances_stale, 1);
  EXPECT_EQ(d.marks.month_current[2], 0);
}

TEST_F(JournalModifyTest, OPostingErrorWritesNothing) {
  BasicDispatcher d = build();
  d.knowledge.accounting_state = std::make_shared<AccountingState>();
  d.marks.month_current.fill(1);
  // Taken before the attempt, to show that a posting error leaves the month's file unchanged byte
  // for byte.
  const Bytes march = month_bytes(kMarch);
  auto answered = answer(d, request(d, "IVAN", "O 5 ·Sales·Cash·"));
  ASSERT_TRUE(answered) << answered.error().message;
  // The handler succeeds as a call; the refusal stands in the answer, marked as replaced.
  EXPECT_TRUE(answered->replaced);
  EXPECT_TRUE(answer_text(*answered).starts_with("E-60: опеpация не введена: "))
      << answer_text(*answered);
  EXPECT_EQ(month_bytes(kMarch), march);
  EXPECT_EQ(d.marks.month_current[1], 1);
  // Although nothing was written, March no longer counts as current and the balances are stale, so
  // the state is not used as it stands. February keeps its mark.
  EXPECT_EQ(d.marks.month_current[2], 0);
  EXPECT_EQ(d.marks.balances_stale, 1);
}

TEST_F(JournalModifyTest, OGroupKeepsItsDate) {
  BasicDispatcher d = build();
  // The opening brace starts a group and fixes its date. While group_open is set, an operation
  // with another day is refused.
  EXPECT_EQ(run(d, "IVAN", "O ·{·"), "CAAA-011 ");
  EXPECT_TRUE(d.marks.o_entry_memory.group_open);
  DirectiveRequest r = request(d, "IVAN", "O DC=6 ·Sales·Cash·");
  auto refused = answer(d, r);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->replaced);
  EXPECT_EQ(answer_text(*refused),
            "E-60: опеpация не введена: E-70: ошибка даты операции в группе\r\n");
  // The refused operation used up no number: the next one gets 012, right after the 011 of the
  // brace.
  EXPECT_EQ(run(d, "IVAN", "O ·Sales·Cash·"), "CAAA-012 ");
  EXPECT_EQ(run(d, "IVAN", "O ·}·"), "CAAA-013 ");
  EXPECT_FALSE(d.marks.o_entry_memory.group_open);
  // The same DC=6 that was refused inside the group is accepted once the closing brace has ended
  // it.
  EXPECT_EQ(run(d, "IVAN", "O DC=6 ·Sales·Cash·"), "CAAA-014 ");
}

TEST_F(JournalModifyTest, OReplacesInPlace) {
  BasicDispatcher d = build();
  d.marks.month_current.fill(1);
  // Copied before the change, since a replacement must neither add nor remove a record.
  const auto live = d.knowledge.operation_index->live_counts;
  // The key may be typed in small letters. No date can go with it, so the record keeps its own day
  // 5 and does not take the working date.
  EXPECT_EQ(run(d, "IVAN", "O KEY=caaa-003 77 ·Sales·Cash···Новый·"), "CAAA-003");
  const JournalRecord record = record_at(d, kMarch, 2);
  EXPECT_EQ(record.day(), 5);
  EXPECT_EQ(record.amount(), 77.0);
  EXPECT_EQ(record.flags(), 0xFC);
  // The text is padded to 31 characters, 5 + 26, the room that the author IVAN leaves for it.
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
  // The named value that holds the author's name is stored through this runtime, so it is handed
  // to the accounting state before the directive runs.
  auto runtime = open_extrd_runtime(dir(), false);
  ASSERT_TRUE(runtime) << runtime.error().message;
  d.knowledge.accounting_state = std::make_shared<AccountingState>();
  d.knowledge.accounting_state->extrd = std::move(*runtime);
  const std::string name = "Иванов·Пётр Сергеевич из отдела учёта и контроля";
  // The key is the one author_key builds from the three values set below: the address parts, an
  // underscore, the sign and a fixed ending.
  ASSERT_TRUE(extrd_put(*d.knowledge.accounting_state->extrd, "4410_K7.ax.who", name, kNoNumber));

  DirectiveRequest r = request(d, "IVAN", "O ·Sales·Cash·");
  r.header.named_values[0] = {"$$TISIG", "K7"};
  r.header.named_values[1] = {"$$ADDR1", "4410"};
  r.header.named_values[2] = {"$$ADDR2", "null"};
  auto answered = answer(d, r);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answer_text(*answered), "CAAA-011 ");
  const std::string text = record_at(d, kMarch, 7).text();
  // The total stays at 56 characters. Stamp, key and three dots take 21, so an author of 35 leaves
  // no room for a head, and a longer name would not fit.
  EXPECT_EQ(utf8_length(text), 56u);
  // The dot inside the name is dropped because dots separate the fields of the text; left in, it
  // would make the surname a field by itself.
  EXPECT_EQ(dot_field_1(text), pas_copy("ИвановПётр Сергеевич из отдела учёта и контроля", 1, 35));
  EXPECT_EQ(operation_text_key(text).operation_number, "AAA-011");

  r.header.named_values[0] = {"$$TISIG", "NOBODY"};
  // A sign with no name stored for it gives UNKNOWN, whereas a blank sign counts as none and the
  // user of the request is the author.
  EXPECT_EQ(operation_author(d, r.header, {}).value_or(""), "UNKNOWN");
  r.header.named_values[0] = {"$$TISIG", "   "};
  EXPECT_EQ(operation_author(d, r.header, {}).value_or(""), "IVAN");
}

TEST(AuthorKey, FromTheNamedValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    std::string key;
  };
  // A missing address part becomes one blank, while the word null stands for nothing at all: 4410
  // alone gives a blank before the underscore, 4410 with null gives none. When a name occurs twice
  // the later value holds, so K8 replaces K7.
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

TEST(KindCodes, CodeAndLabelOfParameterNames) {
  struct Case {
    std::string name;
    std::string code;
    std::string label;
  };
  // The code is a letter and a digit after the question mark, blanks skipped and put in capitals.
  // A single letter is filled up with a question mark; a digit in front or a hyphen after the
  // letter gives two blanks. The label takes what follows the blank after the code, so A1Rate has
  // a code but an empty label.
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

}  // namespace
}  // namespace qor

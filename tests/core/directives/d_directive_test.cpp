// Directive D: its refusals change nothing; the keys it deletes are blanked in place, a group
// whole.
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
#include "shared/stores/accounting_state.hpp"
#include "shared/text/pas_ops.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using journal_testing::JournalModifyTest;
using journal_testing::kMarch;

using testing::answer_text;

// Rows give the user, the directive and the expected refusal. The first letter of a key picks the
// month, so C and B keys together are refused, and a D key leads to the file of 202404. Keys are
// compared without regard to case: caaa-001 repeats CAAA-001 and is reported in capitals.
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
  // All months start as current, so that the entry cleared by the deletion can be told from those
  // left alone.
  d.marks.month_current.fill(1);
  // Copies taken before the deletion. The position in the month is one less than the number in the
  // key: CAAA-001 is record 0 and CAAA-007 is record 6.
  const JournalRecord before = record_at(d, kMarch, 0);
  const JournalRecord other = record_at(d, kMarch, 6);
  const auto live = d.knowledge.operation_index->live_counts[kMarch];
  DirectiveAnswer earlier;
  // The full answer is kept here, not just its text, because the replaced flag is checked too.
  auto answered = answer(d, request(d, "ADMIN", "D CAAA-001 CAAA-007"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answer_text(*answered), "удалено");
  EXPECT_TRUE(answered->replaced);

  // A blanked record keeps its position, day, pd and flags, which are compared with the copies.
  // The amount, the text and the level checked here are emptied.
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
  // The index holds keys without their month letter, so CAAA-001 is looked up as AAA-001. A result
  // of 0 means that the key is no longer there.
  EXPECT_EQ(trie_lookup(d.knowledge.operation_index->key_index, "AAA-001"), 0u);
  EXPECT_EQ(trie_lookup(d.knowledge.operation_index->key_index, "AAA-007"), 0u);
  EXPECT_EQ(d.knowledge.operation_index->live_counts[kMarch], live - 2);
  // The files kept under the operation's key go together with its record.
  EXPECT_FALSE(platform::exists(dir() / "TXA/C-MAR/CAAA-001.TXA"));
  EXPECT_FALSE(platform::exists(dir() / "TXA/C-MAR/CAAA-001.DES"));
  // Entry 1 stays current while entry 2 is cleared, and the balances are marked stale, since they
  // were computed with the deleted amounts.
  EXPECT_EQ(d.marks.month_current[1], 1);
  EXPECT_EQ(d.marks.month_current[2], 0);
  EXPECT_EQ(d.marks.balances_stale, 1);
  // A repeated deletion is refused as an unknown key, not taken as a success on a blank record.
  EXPECT_EQ(run(d, "ADMIN", "D CAAA-001"), "E-25: нет опеpации с ключом CAAA-001");
}

// Only the two ends of the group are named, yet the records between them go as well. Keys 002 to
// 005 are records 1 to 4, so the live count drops by four, and the neighbours at 0 and 5 must
// survive.
TEST_F(JournalModifyTest, DGroupBlanksTheWholeGroup) {
  BasicDispatcher d = build();
  const auto live = d.knowledge.operation_index->live_counts[kMarch];
  EXPECT_EQ(run(d, "ADMIN", "D { CAAA-002 CAAA-005 }"), "удалено");
  for (int a = 1; a <= 4; ++a) EXPECT_TRUE(record_at(d, kMarch, a).is_blank()) << a;
  EXPECT_FALSE(record_at(d, kMarch, 0).is_blank());
  EXPECT_FALSE(record_at(d, kMarch, 5).is_blank());
  // CAAA-003 and CAAA-004 were not named in the directive, but they have to leave the index too,
  // or a lookup would lead to a blank record.
  for (std::string_view number : {"AAA-002", "AAA-003", "AAA-004", "AAA-005"}) {
    EXPECT_EQ(trie_lookup(d.knowledge.operation_index->key_index, number), 0u) << number;
  }
  EXPECT_EQ(d.knowledge.operation_index->live_counts[kMarch], live - 4);
  // CAAA-003 is an inner member, so its document shows that files are removed for the unnamed
  // records too, while that of CAAA-001, outside the group, stays.
  EXPECT_FALSE(platform::exists(dir() / "TXA/C-MAR/CAAA-003.TXA"));
  EXPECT_TRUE(platform::exists(dir() / "TXA/C-MAR/CAAA-001.TXA"));
}

}  // namespace
}  // namespace qor

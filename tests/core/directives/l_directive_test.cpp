// Directive L: the documents of an operation and of its group, the index it builds, and a
// base without working date or month file.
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

using read_testing::kMarch;
using read_testing::kYear;
using read_testing::ReadDirectivesTest;

TEST_F(ReadDirectivesTest, DirectiveL) {
  struct Case {
    std::string user;
    std::string directive;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"IVAN", "L", "E-04: непpавильная команда\r\n"},
      {"IVAN", "LCAAA-001", "E-04: непpавильная команда\r\n"},
      {"IVAN", "L   ", "E-01: незавеpшенная команда\r\n"},
      {"NOBODY", "L CAAA-001", "E-04: непpавильная команда\r\n"},
      {"IVAN", "L 123", "E-17: должен идти ключ"},
      {"IVAN", "L CZZZ-999", "E-25: нет опеpации CZZZ-999"},
      {"IVAN", "L CAAA-01", "E-18: ошибочный ключ CAAA-01"},
      {"IVAN", "L MAAA-001", "E-18: ошибочный ключ MAAA-001"},
      // A 0x1A byte ends the document; words are upper-cased; the rest of the line is ignored.
      {"IVAN", "L  caaa-001 лишнее", "строка 1\r\nстрока 2\r\n"},
      {"CLERK", "L CAAA-001", "строка 1\r\nстрока 2\r\n"},
      {"ADMIN", "L CAAA-001", "E-03: нет пpава на пpосмотp документов пользователя IVAN"},
      {"CLERK", "L CAAA-006", "E-03: нет пpава на пpосмотp документов пользователя PETR"},
      {"PETR", "L CAAA-006", "E-71: нет файла CAAA-006.TXA"},
      {"IVAN", "L CAAA-003", "E-71: нет файла CAAA-003.TXA"},
      // The members without a document leave their keys in front of the next document line.
      {"IVAN", "L CAAA-005", "CAAA-002 CAAA-003 второй\r\nCAAA-005 "},
      // A closing record without an opening one on its day shows its own document only.
      {"IVAN", "L CAAA-007", "закрытие\r\n"},
      // The blank slot of a deleted member is passed over.
      {"IVAN", "L CAAA-011", "CAAA-008 третий\r\nCAAA-011 "},
      // A malformed key names no file, not even one that its text would point at.
      {"IVAN", "L CAAA-014", "CAAA-012 CAAA/013 CAAA-014 "},
      {"IVAN", "L AAAA-015", "январь\r\n"},
      // The index knows numbers only: a number of March asked for with January's letter (and the
      // reverse) is no operation, whatever record of the other month stands at that place.
      {"IVAN", "L AAAA-001", "E-25: нет опеpации AAAA-001"},
      {"IVAN", "L AAAA-010", "E-25: нет опеpации AAAA-010"},
      {"IVAN", "L CAAA-015", "E-25: нет опеpации CAAA-015"},
      {"ADMIN", "L CAAA-015", "E-25: нет опеpации CAAA-015"},
  };
  BasicDispatcher d = build();
  for (const Case& c : cases) {
    EXPECT_EQ(run(d, c.user, c.directive), c.answer) << c.user << " " << c.directive;
  }
}

TEST_F(ReadDirectivesTest, LBuildsTheMissingIndexAndKeepsIt) {
  BasicDispatcher d = build();
  d.knowledge.operation_index.reset();
  d.services.journal_modifier.reset();
  EXPECT_EQ(run(d, "IVAN", "L CAAA-004"), "второй\r\n");
  ASSERT_TRUE(d.knowledge.operation_index);
  EXPECT_EQ(d.knowledge.operation_index->live_counts[kMarch], 13u);
  ASSERT_TRUE(d.services.journal_modifier);
  EXPECT_EQ(d.services.journal_modifier->last_number, d.knowledge.operation_index->greatest_number);
}

TEST_F(ReadDirectivesTest, LWithoutWorkingDateOrMonthFile) {
  BasicDispatcher d = build();
  ASSERT_TRUE(platform::remove_file(dir() / "202401.F4Z"));
  EXPECT_EQ(run(d, "IVAN", "L AAAA-015"), "E-05: нет файла 202401.F4Z");
  // The index still counts a record the shortened file no longer has.
  ASSERT_TRUE(write_month_file(dir(), kYear, 1, {}));
  EXPECT_EQ(run(d, "IVAN", "L AAAA-015"), "E-23: ошибка чтения опеpации");
  d.settings.working_date.reset();
  EXPECT_EQ(run(d, "IVAN", "L CAAA-001"), "E-04: непpавильная команда\r\n");
}

}  // namespace
}  // namespace qor

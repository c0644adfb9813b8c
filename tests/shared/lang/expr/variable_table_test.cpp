/*
 * Checks the two-letter variable storage of the expression language and the values read from it. A
 * table keeps numbers, texts and flags in parallel cells, shares them between copies until one is
 * written, and can log written cells so that they can be put back to an earlier state. Further
 * tests fill tables with date and period variables, restart input lines, and convert values to
 * integer text and number-text pairs.
 */
#include "shared/lang/expr/variable_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/server_clock.hpp"

namespace qor {
namespace {

// Counts pieces, not bytes, so a two-byte letter repeated 300 times makes 300 characters.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(VariableTable, NewTableSharesOneEmptyText) {
  const VariableTable table = variable_table_new();
  EXPECT_EQ(var_get(table, 'Q', 'Z'), ExprValue(0.0));
  // Compares the pointers and not the characters: the first and last of the 65536 cells hold the
  // same text object.
  EXPECT_EQ(table.texts[0], table.texts[65535]);
  EXPECT_TRUE(table.period_from_text.empty());
}

TEST(VariableTable, StoredTextsAreCutTo255Characters) {
  struct Case {
    std::string stored;
    std::string read;
  };
  // The limit counts characters, so 300 two-byte letters are cut to 255 letters, 510 bytes, and no
  // letter is split.
  const std::vector<Case> cases = {
      {repeat("a", 256), repeat("a", 255)},
      {repeat("a", 255), repeat("a", 255)},
      {repeat("ж", 200), repeat("ж", 200)},  // 400 bytes, 200 characters: kept whole
      {repeat("ж", 300), repeat("ж", 255)},
  };
  for (const Case& c : cases) {
    VariableTable table = variable_table_new();
    var_set_text(table, 'T', 'X', c.stored);
    EXPECT_EQ(var_get(table, 'T', 'X').text(), c.read) << c.stored.size();
  }
}

TEST(VariableTable, CellsFollowTheLowBytesAndTheLastStore) {
  VariableTable table = variable_table_new();
  // A cell is picked by the low byte of each character: 0x441 keeps 0x41, which is 'A'. The number
  // stored later replaces the text, whichever spelling is used.
  var_set_text(table, U'с', 'A', "x");  // Cyrillic с is 0x441: the same cell as AA
  EXPECT_EQ(var_get(table, 'A', 'A'), ExprValue::of_text("x"));
  var_set_number(table, 'A', 'A', 2.5);
  EXPECT_EQ(var_get(table, U'с', 'A'), ExprValue(2.5));
  EXPECT_EQ(var_get(table, 'A', 'B'), ExprValue(0.0));
  var_set_number(table, 'D', 'C', 17);
  // The single letter is completed with 'C', so 'D' reads the cell DC.
  EXPECT_EQ(var_get_current_date_part(table, 'D'), ExprValue(17.0));
}

TEST(VariableTable, CopiesShareCellsUntilOneWritesAndNeverSeeEachOthersWrites) {
  struct Case {
    std::string what;
    std::function<void(VariableTable&)> write;
  };
  // Every write must change AB from 1 and leave CD alone, since the checks below rely on both. The
  // direct ones bypass the setters, so the cell storage itself has to separate the copies.
  const std::vector<Case> cases = {
      {"number", [](VariableTable& t) { var_set_number(t, 'A', 'B', 7.0); }},
      {"text", [](VariableTable& t) { var_set_text(t, 'A', 'B', "x"); }},
      {"number cell written directly", [](VariableTable& t) { t.numbers[variable_cell('A', 'B')] = 7.0; }},
      {"text cell written directly",
       [](VariableTable& t) {
         t.texts[variable_cell('A', 'B')] = make_shared_text("x");
         // The flag makes the cell read as text; without it the number 1 would still be read and
         // the write would not show.
         t.flags[variable_cell('A', 'B')] = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VariableTable original = variable_table_new();
    var_set_number(original, 'A', 'B', 1.0);
    var_set_text(original, 'C', 'D', "kept");
    // Both directions are tried, because the table copied from must be as well protected as the
    // copy.
    for (const bool write_copy : {true, false}) {
      SCOPED_TRACE(write_copy ? "the copy writes" : "the original writes");
      // Three tables share cells here, so a write has to leave both others unchanged; the original
      // is checked after the loop and serves again in the second pass.
      VariableTable first = original;
      VariableTable second = first;
      // A copy costs no cells: reading both sees the same storage.
      EXPECT_EQ(&std::as_const(first).numbers[0], &std::as_const(second).numbers[0]);
      // Read-only access is needed for this comparison: a subscript on a writable table may count
      // as a write and separate the cells before their addresses are compared.
      EXPECT_EQ(&std::as_const(first).texts[0], &std::as_const(second).texts[0]);
      VariableTable& writer = write_copy ? second : first;
      const VariableTable& other = write_copy ? first : second;
      c.write(writer);
      EXPECT_EQ(var_get(other, 'A', 'B'), ExprValue(1.0));
      EXPECT_EQ(var_get(other, 'C', 'D'), ExprValue::of_text("kept"));
      EXPECT_NE(var_get(writer, 'A', 'B'), ExprValue(1.0));
      EXPECT_EQ(var_get(writer, 'C', 'D'), ExprValue::of_text("kept"));
    }
    EXPECT_EQ(var_get(original, 'A', 'B'), ExprValue(1.0));
  }
}

// New tables start from one set of empty cells: a write into one of them must reach no other,
// whether made before it or after.
TEST(VariableTable, NewTablesNeverSeeEachOthersWrites) {
  const std::vector<std::pair<std::string, std::function<void(VariableTable&)>>> writes = {
      {"number", [](VariableTable& t) { var_set_number(t, 'A', 'B', 7.0); }},
      {"text", [](VariableTable& t) { var_set_text(t, 'A', 'B', "x"); }},
      {"cells written directly",
       [](VariableTable& t) {
         t.numbers[variable_cell('A', 'B')] = 7.0;
         t.texts[variable_cell('A', 'B')] = make_shared_text("x");
         t.flags[variable_cell('A', 'B')] = 1;
       }},
      {"date variables", [](VariableTable& t) { t = new_date_variables({2024, 1, 2}, {2024, 1, 2, 2}); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    // One clean table exists before the write and one is made after it, so a leak into live tables
    // and a change to the shared starting cells both show.
    const VariableTable before = variable_table_new();
    VariableTable writer = variable_table_new();
    write(writer);
    const VariableTable after = variable_table_new();
    for (const VariableTable* clean : {&before, &after}) {
      for (const auto& [c1, c2] : {std::pair{'A', 'B'}, {'M', 'C'}, {'Y', 'C'}}) {
        EXPECT_EQ(var_get(*clean, c1, c2), ExprValue(0.0)) << c1 << c2;
      }
      // The text cell is read directly, because var_get answers with the number while the flag is
      // unset and would hide a leaked text.
      EXPECT_EQ(*std::as_const(*clean).texts[variable_cell('A', 'B')], "");
    }
  }
}

// A table that notes its writes is put back to an earlier one cell by cell: numbers, texts and
// flags written since (a cell written twice, a text over a number, a number over a text) and
// nothing else; the log starts empty again.
TEST(VariableTable, WrittenCellsArePutBackToAnEarlierTable) {
  VariableTable table = variable_table_new();
  var_set_number(table, 'Y', 'R', 2024);
  var_set_text(table, 'T', 'X', "kept");
  // Logging starts after the two values to be kept, so their first stores are not in the log.
  note_written_cells(table);
  // The snapshot is taken while the log is empty; restoring visits only logged cells, so a
  // difference made earlier would remain.
  const VariableTable before = table;
  var_set_number(table, 'N', '?', 1);
  var_set_number(table, 'N', '?', 2);
  var_set_text(table, 'Y', 'R', "over a number");
  var_set_number(table, 'T', 'X', 7);
  var_set_text(table, 'A', 'B', "new");
  ASSERT_TRUE(table.written);
  // Five stores touched four cells, as N? was written twice and is logged once.
  EXPECT_EQ(table.written->cells.size(), 4u);
  restore_written_cells(table, before);
  EXPECT_TRUE(table == before);
  EXPECT_TRUE(table.written->cells.empty());
  // The log notes again from the start.
  var_set_number(table, 'N', '?', 3);
  EXPECT_EQ(table.written->cells.size(), 1u);
  restore_written_cells(table, before);
  EXPECT_EQ(var_get(table, 'N', '?').number(), 0);

}

TEST(VariableTable, DateVariables) {
  struct Case {
    WorkingDate working;
    double wr;
  };
  // The last field is the weekday, 1 for Monday to 7 for Sunday; WR turns 7 into 0 and keeps the
  // others.
  const std::vector<Case> cases = {
      {{2024, 3, 10, 7}, 0},  // Sunday
      {{2024, 3, 9, 6}, 6},   // Saturday
      {{2024, 3, 4, 1}, 1},   // Monday
  };
  for (const Case& c : cases) {
    // The first date gives only the year YC, 2023. MC and DC come from the working date, so they
    // are 3 and not 12, and 10 and not 31 in the first case.
    const VariableTable t = new_date_variables({2023, 12, 31}, c.working);
    EXPECT_EQ(var_get(t, 'W', 'R'), ExprValue(c.wr));
    EXPECT_EQ(var_get(t, 'Y', 'C'), ExprValue(2023.0));
    EXPECT_EQ(var_get(t, 'M', 'C'), ExprValue(3.0));
    EXPECT_EQ(var_get(t, 'D', 'C'), ExprValue(static_cast<double>(c.working.day)));
    EXPECT_EQ(var_get(t, 'Y', 'R'), ExprValue(2024.0));
    EXPECT_EQ(var_get(t, 'D', 'R'), ExprValue(static_cast<double>(c.working.day)));
  }
}

TEST(VariableTable, DateVariablesFromTheClock) {
  const ServerClock clock = ServerClock::fixed({2024, 3, 10});  // a Sunday
  // The clock gives only a date, so the weekday behind WR has to be worked out from it.
  const VariableTable t = new_date_variables({2023, 1, 2}, clock);
  EXPECT_EQ(var_get(t, 'W', 'R'), ExprValue(0.0));
  EXPECT_EQ(var_get(t, 'D', 'R'), ExprValue(10.0));
  EXPECT_EQ(var_get(t, 'Y', 'C'), ExprValue(2023.0));
  const VariableTable r = new_request_variables(1, 1, 0, 0, {2023, 1, 2}, clock);
  // Request variables take DC from the given date, unlike the table above, which takes it from the
  // working date.
  EXPECT_EQ(var_get(r, 'D', 'C'), ExprValue(2.0));
  EXPECT_EQ(r.period_to_text, "31 янваpя");
}

TEST(VariableTable, RequestPeriodTexts) {
  struct Case {
    std::uint32_t mf, ml, df, dl;
    std::int32_t year;
    std::string from, to;
  };
  // A first day of 0 means 1, and a last day of 0 means the month's last day, where 1900 counts as
  // a leap year. Months 0 and 13 have no name, so the day stands alone and a last day of 0 stays
  // "0". The first month may come after the last. The month names contain a Latin "p", so a name
  // retyped in Cyrillic would not match.
  const std::vector<Case> cases = {
      {1, 3, 0, 0, 2023, "1 янваpя", "31 маpта"},
      {4, 4, 15, 20, 2023, "15 апpеля", "20 апpеля"},
      {2, 2, 1, 0, 2024, "1 февpаля", "29 февpаля"},
      {2, 2, 1, 0, 1900, "1 февpаля", "29 февpаля"},
      {2, 2, 1, 0, 2023, "1 февpаля", "28 февpаля"},
      {0, 0, 0, 0, 2023, "1", "0"},
      {13, 13, 5, 0, 2023, "5", "0"},
      {12, 11, 3, 0, 2023, "3 декабpя", "30 ноябpя"},
  };
  const WorkingDate working{2024, 5, 6, 1};
  for (const Case& c : cases) {
    const VariableTable t = new_request_variables(c.mf, c.ml, c.df, c.dl, {c.year, 7, 8}, working);
    EXPECT_EQ(t.period_from_text, c.from) << c.mf << " " << c.df;
    EXPECT_EQ(t.period_to_text, c.to) << c.ml << " " << c.dl;
    EXPECT_EQ(var_get(t, 'M', 'C'), ExprValue(7.0));
    EXPECT_EQ(var_get(t, 'D', 'C'), ExprValue(8.0));
    EXPECT_EQ(var_get(t, 'M', 'R'), ExprValue(5.0));
    EXPECT_EQ(var_get(t, 'M', 'F'), ExprValue(static_cast<double>(c.mf)));
    // MF and DL keep the numbers as passed: DL stays 0 even where the text says "31 маpта".
    EXPECT_EQ(var_get(t, 'D', 'L'), ExprValue(static_cast<double>(c.dl)));
  }
}

TEST(InputLines, SetRestartsReadingAndKeepsTheEnabledFlag) {
  InputLines input;
  input.input_enabled = true;
  input.read_position = 3;
  input.asked = true;
  // New lines must be read from the first one, so the old position 3 and the asked mark are
  // cleared.
  set_input_lines(input, {"a", "b"});
  EXPECT_EQ(input.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(input.read_position, 0u);
  EXPECT_FALSE(input.asked);
  EXPECT_TRUE(input.input_enabled);
}

TEST(ExprValue, IntegerTextRoundsHalfAwayAndSaturates) {
  struct Case {
    double x;
    std::string text;
  };
  // Values beyond the signed 64-bit range stop at its ends, NaN gives 0, and -0.4 rounds to "0"
  // without a minus sign.
  const std::vector<Case> cases = {
      {2.5, "3"},
      {-2.5, "-3"},
      {2.49, "2"},
      {-0.4, "0"},
      {0.0, "0"},
      {1e30, "9223372036854775807"},
      {-1e30, "-9223372036854775808"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(integer_text(c.x), c.text) << c.x;
}

TEST(ExprValue, PairFields) {
  const ExprValue text = ExprValue::of_text("abc");
  EXPECT_EQ(pair_number(text), kNoNumber);
  EXPECT_EQ(pair_text(ExprValue(2.0)), "");
  // The number decides: kNoNumber selects the text, with an absent text read as empty, and any
  // other number wins over a text that is present.
  EXPECT_EQ(value_from_pair(std::string("abc"), kNoNumber), text);
  EXPECT_EQ(value_from_pair(std::nullopt, kNoNumber), ExprValue::of_text(""));
  EXPECT_EQ(value_from_pair(std::string("ignored"), 4.0), ExprValue(4.0));
  EXPECT_NE(ExprValue::of_text(""), ExprValue(0.0));
}

}  // namespace
}  // namespace qor

/*
 * Drives TABLE through its subcommands and STAMP through its pieces. A table is built by separate
 * statements, OPEN, COLUMN, HEADER, ROW and CLOSE in that order with ROWSEP before the first row,
 * so table_run puts the calls into a single program and hands back the printed lines with the
 * error, if there is one. Argument refusals need no such sequence and go through eval_cases one
 * expression at a time. The STAMP cases depend on the current record lent to the request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/base/records/journal_record.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/builtins/builtin_run.hpp"

namespace qor {
namespace {

using test::EvalCase;
using test::fails;
using test::is;

using Lines = std::vector<std::string>;

// This message and the next spell some words with a Latin p, while the table messages below use
// the Cyrillic letter; copy them rather than retype them.
constexpr std::string_view kNotText = " Это выpажение должно выдавать стpоку, а не число";
constexpr std::string_view kNotNumber = " Нечисловое значение в аpифметической опеpации";
constexpr std::string_view kArgCount = " Неправильное число аргументов функции [table]";
constexpr std::string_view kNotOpen = "Таблица с указанным именем не открыта";
constexpr std::string_view kAlign = "Неизвестное выравнивание колонки таблицы";
constexpr std::string_view kPrecision =
    "Точность числовой колонки должна быть целым числом от 0 до 22";
constexpr std::string_view kWidth = "Ширина колонки таблицы должна быть целым числом от 1 до 255";
constexpr std::string_view kTooWide = "Общая ширина таблицы превышает 255 символов";
constexpr std::string_view kNoStamp = "* * * STAMP * * *";

// Each call a statement of its own; the run's finished lines and its error.
test::ProgramRun table_run(const std::vector<std::string>& calls) {
  std::vector<std::string> source;
  for (const std::string& call : calls) {
    // A call needs an assignment to stand as a statement, so its value goes to XX and is ignored;
    // printstr already is one.
    source.push_back(call.starts_with("printstr") ? call : "XX = [" + call + "]");
  }
  RunEnvironment env;
  return test::run_lines(env, source);
}

struct TableCase {
  std::string what;
  std::vector<std::string> calls;
  // Checked for failing cases too: what was finished before the error stays printed.
  Lines lines;
  std::string error;  // empty: none
};

TEST(TableOutput, PrintsWholeLines) {
  // Header text is centred by default with the odd blank on the right: Имя in 6 gets one before
  // and two after. Numbers go to the right, so 1234.5 with precision 2 fills 8 as ' 1234.50'.
  // Without a frame there are no rules and one blank parts the columns: 5 + 1 + 3 makes 9, and a
  // wrapped cell adds a line. A name may be opened again after CLOSE. Width 255 plus two borders
  // is 257, above the limit of 255; unframed, 255 + 1 + 1 fails as well.
  const std::vector<TableCase> cases = {
      {"five calls",
       {"TABLE('OPEN', 't')", "TABLE('COLUMN', 't', 'Имя', 6)", "TABLE('HEADER', 't')",
        "TABLE('ROW', 't', 'Иван')", "TABLE('CLOSE', 't')"},
       {"┌──────┐", "│ Имя  │", "├──────┤", "│Иван  │", "└──────┘"},
       ""},
      {"double frame, two columns, separators",
       {"TABLE('open', 'T', 'double')", "TABLE('column', 't', 'Счет', 4)",
        "TABLE('Column', 't', 'Сумма', 8, 2)", "TABLE('rowsep', 't')",
        "TABLE('header', 't', 'left')", "TABLE('row', 't', '50', 1234.5)",
        "TABLE('row', 't', '51', -3)", "TABLE('close', 't')"},
       {"╔════╦════════╗", "║Счет║Сумма   ║", "╠════╬════════╣", "║50  ║ 1234.50║",
        "╠════╬════════╣", "║51  ║   -3.00║", "╚════╩════════╝"},
       ""},
      {"no frame, wrapping and right-aligned columns",
       {"TABLE('OPEN', 'n', 'NONE')", "TABLE('COLUMN', 'n', 'Текст', 5, 'WrAp')",
        "TABLE('COLUMN', 'n', 'П', 3, 'RIGHT', 'wrap')", "TABLE('HEADER', 'n', 'RIGHT')",
        "TABLE('ROW', 'n', 'раз два', 'ab')", "TABLE('CLOSE', 'n')", "TABLE('OPEN', 'n')"},
       {"Текст   П", "раз    ab", "два      "},
       ""},
      {"centred column and cell count",
       {"TABLE('OPEN', 'c')", "TABLE('COLUMN', 'c', 'x', 5, 'center')", "TABLE('HEADER', 'c')",
        "TABLE('ROW', 'c', 'ab')", "TABLE('ROW', 'c', 'a', 'b')"},
       {"┌─────┐", "│  x  │", "├─────┤", "│ ab  │"},
       "Число ячеек не совпадает с числом колонок таблицы"},
      {"a line begun before the header is ended first",
       {"TABLE('OPEN', 'p', 'NONE')", "TABLE('COLUMN', 'p', 'ab', 2)", "printstr 'до'",
        "TABLE('HEADER', 'p')"},
       {"до", "ab"},
       ""},
      {"names differ only in letter case, Cyrillic too",
       {"TABLE('OPEN', 'Таблица')", "TABLE('OPEN', 'тАБЛИЦА')"},
       {},
       "Таблица с таким именем уже открыта"},
      {"one column of width 255 is too wide with its frame",
       {"TABLE('OPEN', 'w')", "TABLE('COLUMN', 'w', 'x', 255)"},
       {},
       std::string(kTooWide)},
      {"the refused column stays declared",
       {"TABLE('OPEN', 'w', 'NONE')", "TABLE('COLUMN', 'w', 'x', 255)",
        "TABLE('COLUMN', 'w', 'y', 1)"},
       {},
       std::string(kTooWide)},
      {"header without columns",
       {"TABLE('OPEN', 'e')", "TABLE('HEADER', 'e')"},
       {},
       "В таблице не объявлены колонки"},
      {"row before the header",
       {"TABLE('OPEN', 'r')", "TABLE('COLUMN', 'r', 'a', 1)", "TABLE('ROW', 'r', 'x')"},
       {},
       "Строка таблицы выводится после её заголовка"},
      {"a refused close leaves the table open",
       {"TABLE('OPEN', 'r')", "TABLE('COLUMN', 'r', 'a', 1)", "TABLE('CLOSE', 'r')"},
       {},
       "Таблица закрывается после её заголовка"},
      {"separators only before the first row",
       {"TABLE('OPEN', 'r')", "TABLE('COLUMN', 'r', 'a', 1)", "TABLE('ROWSEP', 'r')",
        "TABLE('HEADER', 'r')", "TABLE('ROW', 'r', 'x')", "TABLE('ROWSEP', 'r')"},
       {"┌─┐", "│a│", "├─┤", "│x│"},
       "Разделители строк включаются до начала данных таблицы"},
      {"a table left open at the end gets no bottom rule",
       {"TABLE('OPEN', 'o')", "TABLE('COLUMN', 'o', 'a', 1)", "TABLE('HEADER', 'o')"},
       {"┌─┐", "│a│", "├─┤"},
       ""},
      {"no column after the header",
       {"TABLE('OPEN', 'h')", "TABLE('COLUMN', 'h', 'a', 1)", "TABLE('HEADER', 'h')",
        "TABLE('COLUMN', 'h', 'b', 1)"},
       {"┌─┐", "│a│", "├─┤"},
       "Колонку нельзя добавить после заголовка таблицы"},
  };
  for (const TableCase& c : cases) {
    test::ProgramRun run = table_run(c.calls);
    EXPECT_EQ(run.lines, c.lines) << c.what;
    if (c.error.empty()) {
      EXPECT_FALSE(run.error) << c.what << ": " << run.error.value_or("");
    } else {
      // The run's error also carries its place, which same_error leaves out of the comparison.
      EXPECT_TRUE(run.error && test::same_error(*run.error, c.error))
          << c.what << ": " << run.error.value_or("no error");
    }
  }
}

TEST(TableOutput, WidthOf253FitsAFramedColumn) {
  test::ProgramRun run =
      table_run({"TABLE('OPEN', 'w')", "TABLE('COLUMN', 'w', 'x', 253)", "TABLE('HEADER', 'w')"});
  ASSERT_FALSE(run.error) << *run.error;
  ASSERT_EQ(run.lines.size(), 3u);
  // 253 plus two borders reaches the limit exactly. Characters are counted and not bytes, as each
  // frame sign takes three bytes in UTF-8.
  EXPECT_EQ(utf8_length(run.lines[0]), 255u);
}

TEST(TableOutput, RefusalsOfTheArguments) {
  RunEnvironment env;
  // No table is open in these runs, so a row that fails on its arguments shows that they are
  // checked before the name is looked up. After the width, COLUMN takes a lone option as a number
  // for precision or a text for alignment or wrap. With two, the first has to be an alignment
  // text, hence 'wrap', 2 fails on alignment and 2, 2 for not being text.
  const std::vector<EvalCase> cases = {
      {"TABLE()", fails("Неожиданный символ")},
      {"TABLE(1, 't')", fails(kNotText)},
      {"TABLE('OPEN')", fails("Должна идти \",\"")},
      {"TABLE('OPEN', 2)", fails(kNotText)},
      {"TABLE('ОПЕН', 't')", fails("Неизвестная подкоманда функции [table]")},
      {"TABLE('OPENED', 't')", fails("Неизвестная подкоманда функции [table]")},
      {"TABLE('OPEN', 't', 'SINGLE', 1)", fails(kArgCount)},
      {"TABLE('OPEN', 't', 'THICK')", fails("Неизвестный стиль рамки таблицы")},
      {"TABLE('OPEN', 't', 3)", fails(kNotText)},
      {"TABLE('COLUMN', 't', 'a')", fails(kArgCount)},
      {"TABLE('COLUMN', 't', 'a', 1, 'LEFT', 2, 3)", fails(kArgCount)},
      {"TABLE('COLUMN', 't', 'a', 1)", fails(kNotOpen)},
      {"TABLE('COLUMN', 't', 'a', 1, 'UP')", fails(kAlign)},
      {"TABLE('COLUMN', 't', 'a', 1, 23)", fails(kPrecision)},
      {"TABLE('COLUMN', 't', 'a', 1, 1.5)", fails(kPrecision)},
      {"TABLE('COLUMN', 't', 'a', 1, 'wrap', 2)", fails(kAlign)},
      {"TABLE('COLUMN', 't', 'a', 1, 2, 2)", fails(kNotText)},
      {"TABLE('COLUMN', 't', 'a', 1, 'LEFT', 'x')", fails(kNotNumber)},
      {"TABLE('COLUMN', 't', 'a', 1, 'LEFT', -1)", fails(kPrecision)},
      {"TABLE('COLUMN', 't', 5, 1)", fails(kNotText)},
      {"TABLE('COLUMN', 't', 'a', '1')", fails(kNotNumber)},
      {"TABLE('COLUMN', 't', 'a', 0)", fails(kWidth)},
      {"TABLE('COLUMN', 't', 'a', 256)", fails(kWidth)},
      {"TABLE('COLUMN', 't', 'a', 3.5)", fails(kWidth)},
      {"TABLE('HEADER', 't', 'LEFT', 1)", fails(kArgCount)},
      {"TABLE('HEADER', 't', 'UP')", fails(kAlign)},
      {"TABLE('HEADER', 't', 1)", fails(kNotText)},
      {"TABLE('HEADER', 't')", fails(kNotOpen)},
      {"TABLE('ROWSEP', 't', 1)", fails(kArgCount)},
      {"TABLE('ROWSEP', 't')", fails(kNotOpen)},
      {"TABLE('ROW', 't', 1)", fails(kNotOpen)},
      {"TABLE('CLOSE', 't', 1)", fails(kArgCount)},
      {"TABLE('CLOSE', 't')", fails(kNotOpen)},
      {"TABLE('OPEN', 't')", is(0)},
  };
  test::eval_cases(env, cases);
  // A table is the run's own: every run starts with none open.
  test::eval_cases(env, {{"TABLE('CLOSE', 't')", fails(kNotOpen)}});
  // OPEN with four arguments fails on the count even when the name is open.
  test::ProgramRun run = table_run({"TABLE('OPEN', 'q')", "TABLE('OPEN', 'q', 'NONE', 1)"});
  EXPECT_TRUE(run.error && test::same_error(*run.error, kArgCount)) << run.error.value_or("");
}

TEST(TableOutput, ThousandsInNumberCells) {
  RunEnvironment env;
  // The first source line turns on thousands separators for the program. 1234567 grows from 7 to 9
  // characters and just fits the column of 9.
  test::ProgramRun run = test::run_lines(
      env, {"*, on", "XX = [TABLE('OPEN', 'g', 'NONE')]", "XX = [TABLE('COLUMN', 'g', 'n', 9, 0)]",
            "XX = [TABLE('HEADER', 'g')]", "XX = [TABLE('ROW', 'g', 1234567)]"});
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(run.lines, (Lines{"    n    ", "1,234,567"}));
}

TEST(Stamps, PiecesOfTheCurrentRecord) {
  RunEnvironment env;
  // Without a current record both spellings give the placeholder text, not an error.
  test::eval_cases(env, {{"STAMP1", is(kNoStamp)}, {"STAMP(1)", is(kNoStamp)}});
  JournalRecord record;
  record.store_text("Оплата" + std::string(24, ' ') + "·CLERK·0503120000·CAAA-001");
  // 30 characters of description, then 6, 11 and 9 for the three pieces with their leading dots.
  ASSERT_EQ(utf8_length(record.text()), 56u);
  env.request.current_record = &record;
  // The number is rounded, 1.5 to 2, and one outside 1 to 3 gives the placeholder although a
  // record is there. A text argument is an error and is not converted.
  test::eval_cases(env, {
                            {"STAMP(1)", is("CLERK")},
                            {"STAMP(1.5)", is("0503120000")},
                            {"STAMP(2)", is("0503120000")},
                            {"STAMP(3)", is("CAAA-001")},
                            {"STAMP(0)", is(kNoStamp)},
                            {"STAMP(4)", is(kNoStamp)},
                            {"STAMP(-1)", is(kNoStamp)},
                            {"STAMP('1')", fails(kNotNumber)},
                            {"STAMP1", is("CLERK")},
                            {"STAMP2", is("0503120000")},
                            {"STAMP3", is("CAAA-001")},
                        });
  JournalRecord shorter;
  shorter.store_text("a·b");
  env.request.current_record = &shorter;
  // A record with fewer dots still has its pieces read in order; the ones it lacks are empty text,
  // unlike a number out of range.
  test::eval_cases(env, {{"STAMP1", is("b")}, {"STAMP2", is("")}, {"STAMP3", is("")}});
}

}  // namespace
}  // namespace qor

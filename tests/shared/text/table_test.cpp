/*
 * Checks a text table that is built by adding columns, writing the header, writing rows and
 * closing. The TextTable object carries the state between these calls: its columns, whether the
 * header is out, whether rows are separated and how many rows were written. Each step hands back
 * its finished lines or an error message, and a row can also pass its lines to a callback. Besides
 * whole tables the tests cover cell fitting, wrapping, number formatting, the width limit and
 * calls made out of order.
 */
#include "shared/text/table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/encoding.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

ExprValue num(double x) { return ExprValue::of_number(x); }
ExprValue txt(std::string_view t) { return ExprValue::of_text(t); }

// Writes one row and returns its lines. A refused row is reported with its message and gives an
// empty list, so the caller's comparison runs on. The check is an EXPECT because ASSERT needs a
// function that returns void.
Lines row(TextTable& table, std::vector<ExprValue> cells, bool grouping = false) {
  auto lines = table_write_row(table, cells, grouping);
  EXPECT_TRUE(lines.has_value()) << lines.error().message;
  return lines.value_or(Lines{});
}

TEST(TextTable, SingleFrame) {
  TextTable table = table_new(0);
  ASSERT_TRUE(table_add_column(table, "Имя", 10, 0, std::nullopt, false));
  ASSERT_TRUE(table_add_column(table, "Сумма", 5, 0, std::nullopt, false));
  EXPECT_EQ(table_write_header(table, 0).value(), (Lines{
                                                      "┌──────────┬─────┐",
                                                      "│Имя       │Сумма│",
                                                      "├──────────┼─────┤",
                                                  }));
  // The number sits at the right edge although its column was declared with alignment 0, which
  // puts text at the left.
  EXPECT_EQ(row(table, {txt("касса"), num(12)}), (Lines{"│касса     │   12│"}));
  EXPECT_EQ(table_close(table).value(), (Lines{"└──────────┴─────┘"}));
  EXPECT_EQ(table.rows_written, 1u);
}

// The first text wraps into three pieces. Its only blank is the fifth character, outside the first
// four, so it is cut after abcd. The rest then begins with that blank, which does not count as a
// break, and is cut to a blank and efg, leaving h.
TEST(TextTable, DoubleFrameWithSeparatorsAndWrappedCell) {
  TextTable table = table_new(1);
  ASSERT_TRUE(table_add_column(table, "T", 4, 0, std::nullopt, true));
  ASSERT_TRUE(table_add_column(table, "U", 3, 1, std::nullopt, false));
  ASSERT_TRUE(table_enable_separators(table));
  // Header alignment 2 centres the titles whatever the alignment of their columns: T in width 4
  // has three spare blanks, one in front and two behind.
  Lines out = table_write_header(table, 2).value();
  for (auto&& cells : std::vector<std::vector<ExprValue>>{
           {txt("abcd efgh"), txt("x")}, {txt("ab"), txt("yz")}, {txt(""), txt("")}}) {
    const Lines lines = row(table, cells);
    out.insert(out.end(), lines.begin(), lines.end());
  }
  // The rules stand between rows, drawn ahead of the second and third, so closing adds only the
  // bottom edge and no rule doubles it.
  const Lines closing = table_close(table).value();
  out.insert(out.end(), closing.begin(), closing.end());
  EXPECT_EQ(out, (Lines{
                     "╔════╦═══╗",
                     "║ T  ║ U ║",
                     "╠════╬═══╣",
                     "║abcd║  x║",
                     "║ efg║   ║",
                     "║h   ║   ║",
                     "╠════╬═══╣",
                     "║ab  ║ yz║",
                     "╠════╬═══╣",
                     "║    ║   ║",
                     "╚════╩═══╝",
                 }));
  EXPECT_EQ(table.rows_written, 3u);
}

// Without a frame the columns are parted by one blank, making lines of 10 + 1 + 5 = 16 characters.
// Separators can be switched on but draw nothing, and closing yields no lines.
TEST(TextTable, NoFrame) {
  TextTable table = table_new(2);
  ASSERT_TRUE(table_add_column(table, "Имя", 10, 1, std::nullopt, false));
  ASSERT_TRUE(table_add_column(table, "Сумма", 5, 0, std::nullopt, false));
  ASSERT_TRUE(table_enable_separators(table));
  EXPECT_EQ(table_write_header(table, 1).value(), (Lines{"       Имя Сумма"}));
  EXPECT_EQ(row(table, {txt("a"), num(1)}), (Lines{"         a     1"}));
  EXPECT_EQ(row(table, {txt("b"), num(2)}), (Lines{"         b     2"}));  // no rule
  EXPECT_EQ(table_close(table).value(), Lines{});
}

TEST(TextTable, OtherStyleValuesDrawSingleLines) {
  TextTable table = table_new(7);
  ASSERT_TRUE(table_add_column(table, "A", 2, 0, std::nullopt, false));
  EXPECT_EQ(table_write_header(table, 0).value(), (Lines{"┌──┐", "│A │", "├──┤"}));
  EXPECT_EQ(table_close(table).value(), (Lines{"└──┘"}));
}

// For centring, abc in width 8 leaves five blanks, split as two in front and three behind.
TEST(TextTable, FitCell) {
  const struct {
    const char* text;
    std::uint64_t width;
    std::uint8_t align;
    const char* fitted;
  } cases[] = {
      {"abc", 8, 2, "  abc   "},  // the smaller half in front
      {"abc", 8, 9, "  abc   "},  // any other alignment centres too
      {"abc", 6, 0, "abc   "},   {"abc", 6, 1, "   abc"},
      {"abcdef", 4, 1, "abcd"},  // cut whatever the alignment
      {"Счет", 6, 1, "  Счет"},  // characters, not bytes
      {"Счетчик", 4, 0, "Счет"}, {"", 3, 2, "   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(table_fit_cell(c.text, c.width, c.align), c.fitted);
  }
}

// In the first case the first five characters are "ab cd", so the break falls at the blank after
// ab; the rest, "cd ef", fills the width exactly and is not cut again. The blank at a break is
// dropped.
TEST(TextTable, TextCells) {
  const struct {
    const char* name;
    std::uint64_t width;
    bool wrap;
    const char* text;
    Lines lines;
  } cases[] = {
      {"break before last blank", 5, true, "ab cd ef", {"│ab   │", "│cd ef│"}},
      {"no blank: cut at width", 4, true, "abcdefghij", {"│abcd│", "│efgh│", "│ij  │"}},
      {"first blank does not count", 4, true, "abcd efgh", {"│abcd│", "│ efg│", "│h   │"}},
      {"last blank even when the piece would fit", 3, true, "a b c", {"│a  │", "│b c│"}},
      {"cyrillic counted by characters", 4, true, "дом сад", {"│дом │", "│сад │"}},
      {"no wrap: cut", 4, false, "abcd efgh", {"│abcd│"}},
      {"all blank: not wrapped", 2, true, "     ", {"│  │"}},
      {"fits: not wrapped", 5, true, "ab cd", {"│ab cd│"}},
      {"zero width: nothing to wrap into", 0, true, "ab", {"││"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextTable table = table_new(0);
    ASSERT_TRUE(table_add_column(table, "", c.width, 0, std::nullopt, c.wrap));
    ASSERT_TRUE(table_write_header(table, 0));
    EXPECT_EQ(row(table, {txt(c.text)}), c.lines);
  }
}

// The pieces of a wrapped cell as their definition gives them: while the rest is longer than the
// width, a piece up to the last blank among its first `width` characters (when that blank is not
// the first), else the first `width` characters.
Lines pieces_by_definition(std::string_view text, std::size_t width) {
  // Gives the byte offset just past the first n characters, or the end of a shorter text, so a cut
  // does not split a character.
  const auto prefix = [](std::string_view t, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < t.size(); ++k) utf8_next(t, pos);
    return pos;
  };
  Lines pieces;
  // The width must be at least 1: with 0 the head would be empty, nothing would be removed and the
  // loop would not end.
  while (utf8_length(text) > width) {
    const std::size_t head = prefix(text, width);
    // A byte search is enough, since in UTF-8 a blank byte does not occur inside a longer
    // character.
    const std::size_t blank = text.substr(0, head).rfind(' ');
    const bool at_blank = blank != std::string_view::npos && blank > 0;
    pieces.emplace_back(text.substr(0, at_blank ? blank : head));
    // A break at a blank swallows that one blank, while a cut at the width loses nothing. For "a b
    // c" in width 3 the head is "a b", the piece is a, and "b c" remains as the last piece.
    text.remove_prefix(at_blank ? blank + 1 : head);
  }
  pieces.emplace_back(text);
  return pieces;
}

TEST(TextTable, WrappedCellsAreCutAsTheirDefinitionCutsThem) {
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::uint64_t state = 3;
  const auto pick = [&state](std::uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The upper bits are used because the low bits of such a generator repeat after short periods.
    return (state >> 33) % n;
  };
  const char* const symbols[] = {"a", " ", "ж", "  "};
  for (int round = 0; round < 300; ++round) {
    // The leading x keeps the text from being all blank; such a cell is not wrapped at all, while
    // the definition would cut it into pieces.
    std::string text = "x";
    for (std::size_t n = pick(200); n > 0; --n) text += symbols[pick(4)];
    const std::size_t width = 1 + pick(12);
    SCOPED_TRACE(::testing::Message() << "'" << text << "' in " << width);
    // The frameless style with a single column makes each line just the fitted piece, with no
    // border to add to the expected lines.
    TextTable table = table_new(2);
    ASSERT_TRUE(table_add_column(table, "", width, 0, std::nullopt, true));
    ASSERT_TRUE(table_write_header(table, 0));
    Lines expected;
    for (const std::string& piece : pieces_by_definition(text, width)) {
      expected.push_back(table_fit_cell(piece, width, 0));
    }
    EXPECT_EQ(row(table, {txt(text)}), expected);
  }
}

// A long text in a narrow column is as many lines as it has pieces: they are handed out one at a
// time, each as it is cut, and the row stops at the first line the sink refuses.
TEST(TextTable, ALongWrappedCellStopsWhereItsLinesAreRefused) {
  TextTable table = table_new(0);
  ASSERT_TRUE(table_add_column(table, "", 1, 0, std::nullopt, true));
  ASSERT_TRUE(table_add_column(table, "", 2, 0, std::nullopt, false));
  ASSERT_TRUE(table_write_header(table, 0));
  // At width 1 this cell would make 8,388,608 lines, so the test also shows that the row need not
  // be finished.
  const std::vector<ExprValue> cells = {txt(std::string(8 << 20, 'a')), txt("zz")};
  Lines taken;
  // The callback returns false on the third line, after keeping it, so three lines are taken.
  // Being stopped this way is not an error: the status is still a success.
  const Status written = table_write_row(table, cells, false, [&taken](std::string_view line) {
    taken.emplace_back(line);
    return taken.size() < 3;
  });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(taken, (Lines{"│a│zz│", "│a│  │", "│a│  │"}));
}

// A number that does not fit is replaced by asterisks across the cell rather than cut, since
// twelve digits cut to ten would read as another number. Without a precision 1234.5 is shown as
// 1235. Grouping is asked for by the row, precision by the column.
TEST(TextTable, NumberCells) {
  const struct {
    double value;
    std::optional<std::uint64_t> precision;
    bool grouping;
    std::uint8_t align;
    const char* line;
  } cases[] = {
      {1234.5, 2, true, 0, "│  1,234.50│"},
      {1234.5, std::nullopt, false, 0, "│      1235│"},  // whole units, half up
      {123456789012.0, 0, false, 0, "│**********│"},
      {-7, 1, false, 2, "│      -7.0│"},  // right-aligned whatever the column says
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TextTable table = table_new(0);
    ASSERT_TRUE(table_add_column(table, "", 10, c.align, c.precision, false));
    ASSERT_TRUE(table_write_header(table, 0));
    EXPECT_EQ(row(table, {num(c.value)}, c.grouping), Lines{c.line});
  }
}

// The first cell needs three lines, so the other two are filled up with blanks below their only
// line.
TEST(TextTable, TallestCellDecidesTheLines) {
  TextTable table = table_new(0);
  ASSERT_TRUE(table_add_column(table, "", 3, 0, std::nullopt, true));
  ASSERT_TRUE(table_add_column(table, "", 2, 0, std::nullopt, false));
  ASSERT_TRUE(table_add_column(table, "", 4, 0, 0, false));
  ASSERT_TRUE(table_write_header(table, 0));
  EXPECT_EQ(row(table, {txt("abcdefg"), txt("z"), num(5)}), (Lines{
                                                                "│abc│z │   5│",
                                                                "│def│  │    │",
                                                                "│g  │  │    │",
                                                            }));
}

// The limit covers the whole line, not just the cells. Two framed columns add three border
// characters: 200 + 52 + 3 = 255 is accepted and 53 is refused. Without a frame only the blank
// between columns counts, so 200 + 54 + 1 = 255 still fits.
TEST(TextTable, LineWidthLimit) {
  const struct {
    std::uint8_t style;
    std::uint64_t second;
    bool accepted;
  } cases[] = {
      {0, 60, false},                                 // 263 characters
      {0, 52, true},                                  // exactly 255
      {0, 53, false}, {1, 53, false}, {2, 54, true},  // no frame characters
      {2, 55, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    TextTable table = table_new(c.style);
    ASSERT_TRUE(table_add_column(table, "", 200, 0, std::nullopt, false));
    const Status added = table_add_column(table, "", c.second, 0, std::nullopt, false);
    EXPECT_EQ(added.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(added.error().message, "Общая ширина таблицы превышает 255 символов");
    }
    EXPECT_EQ(table.columns.size(), 2u);  // a refused column stays declared
  }
}

// One table goes through its stages, with the calls that do not belong to a stage tried along the
// way. A refusal must leave the table as it was, so the same object is used on after each error.
TEST(TextTable, OutOfOrderCallsAreRefused) {
  // Generic because the calls return different result types; a call that wrongly succeeds shows up
  // as a text no expected message equals.
  const auto message = [](const auto& result) {
    return result.has_value() ? std::string("(no error)") : result.error().message;
  };
  TextTable empty = table_new(0);
  EXPECT_EQ(message(table_write_header(empty, 0)), "В таблице не объявлены колонки");
  EXPECT_EQ(message(table_write_row(empty, {}, false)), "В таблице не объявлены колонки");
  EXPECT_EQ(message(table_close(empty)), "В таблице не объявлены колонки");
  EXPECT_FALSE(empty.header_written);

  TextTable table = table_new(0);
  ASSERT_TRUE(table_add_column(table, "A", 3, 0, std::nullopt, false));
  const std::vector<ExprValue> one = {txt("x")};
  EXPECT_EQ(message(table_write_row(table, one, false)),
            "Строка таблицы выводится после её заголовка");
  EXPECT_EQ(message(table_close(table)), "Таблица закрывается после её заголовка");
  ASSERT_TRUE(table_write_header(table, 0));
  EXPECT_EQ(message(table_write_header(table, 0)), "Заголовок таблицы уже выведен");
  EXPECT_EQ(message(table_add_column(table, "B", 3, 0, std::nullopt, false)),
            "Колонку нельзя добавить после заголовка таблицы");
  // Unlike a column that is too wide, one added after the header is not kept.
  EXPECT_EQ(table.columns.size(), 1u);
  const std::vector<ExprValue> two = {txt("x"), txt("y")};
  EXPECT_EQ(message(table_write_row(table, two, false)),
            "Число ячеек не совпадает с числом колонок таблицы");
  // The row with two cells for one column was refused whole and does not count.
  EXPECT_EQ(table.rows_written, 0u);

  // Separators may still be enabled after the header; it is this first row that closes the door to
  // them.
  ASSERT_TRUE(table_write_row(table, one, false));
  EXPECT_EQ(message(table_enable_separators(table)),
            "Разделители строк включаются до начала данных таблицы");
  EXPECT_FALSE(table.separators);
  EXPECT_EQ(row(table, one), (Lines{"│x  │"}));  // no rule before the second row
}

}  // namespace
}  // namespace qor

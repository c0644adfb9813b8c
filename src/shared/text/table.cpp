/*
 * Lays out text tables as finished UTF-8 lines, with TextTable holding the state between calls.
 * Columns are declared first, the header then fixes them, and rows and the closing are refused
 * until it is written. A row turns number cells into text with fst_format and cuts text cells with
 * CellPieces. Each piece is padded by table_fit_cell and the line assembled by table_join_cells.
 * Rules, header and rows take their widths from the same columns, which keeps the lines aligned.
 */
#include "shared/text/table.hpp"

#include <algorithm>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {
namespace {

// Counts the whole line: column widths, separators and frame edges.
constexpr std::uint64_t kMaxLineWidth = 255;

constexpr RuleChars kTopSingle{"┌", "┬", "┐"};
constexpr RuleChars kTopDouble{"╔", "╦", "╗"};
constexpr RuleChars kMiddleSingle{"├", "┼", "┤"};
constexpr RuleChars kMiddleDouble{"╠", "╬", "╣"};
constexpr RuleChars kBottomSingle{"└", "┴", "┘"};
constexpr RuleChars kBottomDouble{"╚", "╩", "╝"};

constexpr std::uint8_t kNoFrame = 2;
constexpr std::uint8_t kAlignRight = 1;

const char* const kNoColumns = "В таблице не объявлены колонки";

// Byte length of the first `count` characters of a UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::uint64_t count) {
  // A text shorter than `count` gives its full size, so callers compare the result with
  // text.size() to learn whether the text fits. The cut falls between characters, not inside one.
  std::size_t pos = 0;
  for (std::uint64_t n = 0; n < count && pos < text.size(); ++n) utf8_next(text, pos);
  return pos;
}

// True for an empty text as well, so table_write_row gives such a cell as one piece instead of
// wrapping it.
bool all_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!chars::is_white_space(utf8_next(text, pos))) return false;
  }
  return true;
}

// The pieces of a cell, each cut when it is asked for: a wrapped text in pieces of at most `width`
// (at least 1) characters, each broken before the last blank among its characters when that blank
// is not the first one; any other text in one piece. A piece reads no more of the text than its
// own characters, so a long text costs its length once.
class CellPieces {
 public:
  CellPieces(std::string_view text, std::uint64_t width, bool wrap)
      : rest_(text), width_(width), wrap_(wrap) {}

  bool done() const { return done_; }
  // The next piece; empty once done.
  std::string_view next() {
    if (done_) return {};
    // Without wrapping the head is the whole text, so the first call ends the cell and
    // table_fit_cell does the cutting.
    const std::size_t head = wrap_ ? prefix_bytes(rest_, width_) : rest_.size();
    if (head == rest_.size()) {
      done_ = true;
      return rest_;
    }
    // With width 4, "ab cd" has the head "ab c" and gives "ab", then "cd": the blank at the break
    // is dropped. With width 2 it gives "ab", " c" and "d", since a blank in first place is no
    // break and stays in the piece. The cut is never 0, so each call makes progress.
    const std::size_t blank = rest_.substr(0, head).rfind(' ');
    const std::size_t cut = blank != std::string_view::npos && blank > 0 ? blank : head;
    const std::string_view piece = rest_.substr(0, cut);
    rest_.remove_prefix(cut == blank ? cut + 1 : cut);
    return piece;
  }

 private:
  std::string_view rest_;
  std::uint64_t width_;
  bool wrap_;
  bool done_ = false;
};

std::uint64_t line_width(const TextTable& table) {
  // The frame adds 2 edges, and each column after the first adds 1 separator: framed columns of 10
  // and 20 make 2 + 10 + 21 = 33.
  std::uint64_t total = table.style == kNoFrame ? 0 : 2;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    // Saturates: only the comparison with the limit matters.
    const std::uint64_t add = table.columns[i].width + (i > 0 ? 1 : 0);
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
  }
  return total;
}

std::string repeat(std::string_view piece, std::uint64_t count) {
  std::string out;
  // Reserved in bytes, not characters: a box-drawing character takes 3 bytes in UTF-8.
  out.reserve(piece.size() * count);
  for (std::uint64_t i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace

TextTable table_new(std::uint8_t style) {
  TextTable table;
  table.style = style;
  return table;
}

Status table_add_column(TextTable& table, std::string_view title, std::uint64_t width,
                        std::uint8_t align, std::optional<std::uint64_t> precision, bool wrap) {
  if (table.header_written) return fail("Колонку нельзя добавить после заголовка таблицы");
  // The header shows no more of the title than the column's width.
  const std::string_view shown = title.substr(0, prefix_bytes(title, width));
  // Added before the check because line_width sums the declared columns. After a failure here the
  // total stays over the limit, so adding further columns fails too.
  table.columns.push_back(TextColumn{precision, std::string(shown), width, wrap, align});
  if (line_width(table) > kMaxLineWidth) {
    return fail("Общая ширина таблицы превышает 255 символов");
  }
  return {};
}

Status table_enable_separators(TextTable& table) {
  // Only rows matter here, so separators may still be switched on after the header.
  if (table.rows_written > 0) return fail("Разделители строк включаются до начала данных таблицы");
  table.separators = true;
  return {};
}

Result<std::vector<std::string>> table_write_header(TextTable& table, std::uint8_t align) {
  if (table.columns.empty()) return fail(kNoColumns);
  if (table.header_written) return fail("Заголовок таблицы уже выведен");
  // From here on table_add_column refuses, which keeps the column count and widths the same for
  // the header, the rows and the closing rule.
  table.header_written = true;
  std::vector<std::string> titles;
  titles.reserve(table.columns.size());
  for (const TextColumn& column : table.columns) {
    titles.push_back(table_fit_cell(column.title, column.width, align));
  }
  if (table.style == kNoFrame) return std::vector<std::string>{table_join_cells(kNoFrame, titles)};
  return std::vector<std::string>{table_rule(table, kTopSingle, kTopDouble),
                                  table_join_cells(table.style, titles),
                                  table_rule(table, kMiddleSingle, kMiddleDouble)};
}

Status table_write_row(TextTable& table, std::span<const ExprValue> cells, bool grouping,
                       const TableLineSink& sink) {
  if (table.columns.empty()) return fail(kNoColumns);
  if (!table.header_written) return fail("Строка таблицы выводится после её заголовка");
  if (cells.size() != table.columns.size()) {
    return fail("Число ячеек не совпадает с числом колонок таблицы");
  }
  // Sized in full before the loop: the pieces are views into these strings, so the vector must not
  // grow or be destroyed while they are in use.
  std::vector<std::string> numbers(cells.size());
  std::vector<CellPieces> pieces;
  pieces.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const TextColumn& column = table.columns[i];
    const ExprValue& cell = cells[i];
    if (cell.is_number()) {
      numbers[i] = fst_format(cell.number(), static_cast<unsigned>(column.width),
                              static_cast<unsigned>(column.precision.value_or(0)), true, grouping);
      pieces.emplace_back(numbers[i], column.width, false);
    } else {
      const bool wrap = column.wrap && column.width > 0 && !all_white_space(cell.text());
      pieces.emplace_back(cell.text(), column.width, wrap);
    }
  }
  // Counted before output, so a row that the sink stops still counts. The rule is drawn ahead of
  // the second and later rows, which leaves none after the last one.
  ++table.rows_written;
  if (table.separators && table.rows_written > 1 && table.style != kNoFrame) {
    if (!sink(table_rule(table, kMiddleSingle, kMiddleDouble))) return {};
  }
  std::vector<std::string> fitted(cells.size());
  // Runs at least once, so a row of empty cells still gives a line. A cell that is done yields
  // empty pieces, padded to blanks: a number beside a text of three pieces stands on the first
  // line only.
  do {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::uint8_t align = cells[i].is_number() ? kAlignRight : table.columns[i].align;
      fitted[i] = table_fit_cell(pieces[i].next(), table.columns[i].width, align);
    }
    // A refusal by the sink ends the row as a success, not as an error.
    if (!sink(table_join_cells(table.style, fitted))) return {};
  } while (std::ranges::any_of(pieces, [](const CellPieces& p) { return !p.done(); }));
  return {};
}

Result<std::vector<std::string>> table_write_row(TextTable& table, std::span<const ExprValue> cells,
                                                 bool grouping) {
  std::vector<std::string> lines;
  const Status written = table_write_row(table, cells, grouping, [&lines](std::string_view line) {
    // Copied, because the view is of a temporary string that lives only for the call.
    lines.emplace_back(line);
    return true;
  });
  if (!written) return std::unexpected(written.error());
  return lines;
}

// No row is required: a table with only a header can be closed.
Result<std::vector<std::string>> table_close(const TextTable& table) {
  if (table.columns.empty()) return fail(kNoColumns);
  if (!table.header_written) return fail("Таблица закрывается после её заголовка");
  if (table.style == kNoFrame) return std::vector<std::string>{};
  return std::vector<std::string>{table_rule(table, kBottomSingle, kBottomDouble)};
}

// Widths 3 and 2 in single style give "┌───┬──┐", 8 characters, as line_width counts them.
std::string table_rule(const TextTable& table, const RuleChars& single, const RuleChars& dbl) {
  const bool is_double = table.style == 1;
  const RuleChars& chars = is_double ? dbl : single;
  const std::string_view horizontal = is_double ? "═" : "─";
  std::string line(chars.left);
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) line += chars.junction;
    line += repeat(horizontal, table.columns[i].width);
  }
  line += chars.right;
  return line;
}

std::string table_join_cells(std::uint8_t style, std::span<const std::string> cells) {
  const std::string_view bar = style == 1 ? "║" : style == kNoFrame ? " " : "│";
  // Without a frame the blank stands between cells only, matching the 0 edges in line_width.
  const std::string_view edge = style == kNoFrame ? "" : bar;
  std::string line(edge);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += bar;
    line += cells[i];
  }
  line += edge;
  return line;
}

std::string table_fit_cell(std::string_view text, std::uint64_t width, std::uint8_t align) {
  // Measured no further than the width: a longer text is cut there.
  const std::size_t head = prefix_bytes(text, width);
  if (head < text.size()) return std::string(text.substr(0, head));
  const std::uint64_t length = utf8_length(text);
  // The text fits here, so the subtraction does not go below 0. When centred, an odd pad puts the
  // extra blank behind: "abc" at width 6 gets 1 in front and 2 after.
  const std::uint64_t pad = width - length;
  const std::uint64_t front = align == 0 ? 0 : align == kAlignRight ? pad : pad / 2;
  std::string out(front, ' ');
  out += text;
  out.append(pad - front, ' ');
  return out;
}

}  // namespace qor

#include "shared/text/table.hpp"

#include <algorithm>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {
namespace {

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
  std::size_t pos = 0;
  for (std::uint64_t n = 0; n < count && pos < text.size(); ++n) utf8_next(text, pos);
  return pos;
}

bool all_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!chars::is_white_space(utf8_next(text, pos))) return false;
  }
  return true;
}

// Pieces of at most `width` (at least 1) characters, each broken before the last blank among its
// characters when that blank is not the first one.
std::vector<std::string> wrap_text(std::string_view text, std::uint64_t width) {
  std::vector<std::string> lines;
  while (utf8_length(text) > width) {
    const std::size_t head = prefix_bytes(text, width);
    const std::size_t blank = text.substr(0, head).rfind(' ');
    if (blank != std::string_view::npos && blank > 0) {
      lines.emplace_back(text.substr(0, blank));
      text.remove_prefix(blank + 1);
    } else {
      lines.emplace_back(text.substr(0, head));
      text.remove_prefix(head);
    }
  }
  lines.emplace_back(text);
  return lines;
}

std::uint64_t line_width(const TextTable& table) {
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
  table.columns.push_back(TextColumn{precision, std::string(title), width, wrap, align});
  if (line_width(table) > kMaxLineWidth) {
    return fail("Общая ширина таблицы превышает 255 символов");
  }
  return {};
}

Status table_enable_separators(TextTable& table) {
  if (table.rows_written > 0) return fail("Разделители строк включаются до начала данных таблицы");
  table.separators = true;
  return {};
}

Result<std::vector<std::string>> table_write_header(TextTable& table, std::uint8_t align) {
  if (table.columns.empty()) return fail(kNoColumns);
  if (table.header_written) return fail("Заголовок таблицы уже выведен");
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

Result<std::vector<std::string>> table_write_row(TextTable& table, std::span<const ExprValue> cells,
                                                 bool grouping) {
  if (table.columns.empty()) return fail(kNoColumns);
  if (!table.header_written) return fail("Строка таблицы выводится после её заголовка");
  if (cells.size() != table.columns.size()) {
    return fail("Число ячеек не совпадает с числом колонок таблицы");
  }
  std::vector<std::vector<std::string>> pieces(cells.size());
  std::size_t height = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const TextColumn& column = table.columns[i];
    const ExprValue& cell = cells[i];
    if (cell.is_number()) {
      pieces[i].push_back(fst_format(cell.number(), static_cast<unsigned>(column.width),
                                     static_cast<unsigned>(column.precision.value_or(0)), true,
                                     grouping));
    } else if (column.wrap && column.width > 0 && utf8_length(cell.text()) > column.width &&
               !all_white_space(cell.text())) {
      pieces[i] = wrap_text(cell.text(), column.width);
    } else {
      pieces[i].push_back(cell.text());
    }
    height = std::max(height, pieces[i].size());
  }
  std::vector<std::string> lines;
  if (table.separators && table.rows_written > 0 && table.style != kNoFrame) {
    lines.push_back(table_rule(table, kMiddleSingle, kMiddleDouble));
  }
  std::vector<std::string> fitted(cells.size());
  for (std::size_t line = 0; line < height; ++line) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const TextColumn& column = table.columns[i];
      const std::string_view piece =
          line < pieces[i].size() ? std::string_view(pieces[i][line]) : std::string_view();
      const std::uint8_t align = cells[i].is_number() ? kAlignRight : column.align;
      fitted[i] = table_fit_cell(piece, column.width, align);
    }
    lines.push_back(table_join_cells(table.style, fitted));
  }
  ++table.rows_written;
  return lines;
}

Result<std::vector<std::string>> table_close(const TextTable& table) {
  if (table.columns.empty()) return fail(kNoColumns);
  if (!table.header_written) return fail("Таблица закрывается после её заголовка");
  if (table.style == kNoFrame) return std::vector<std::string>{};
  return std::vector<std::string>{table_rule(table, kBottomSingle, kBottomDouble)};
}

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
  const std::uint64_t length = utf8_length(text);
  if (length > width) return std::string(text.substr(0, prefix_bytes(text, width)));
  const std::uint64_t pad = width - length;
  const std::uint64_t front = align == 0 ? 0 : align == kAlignRight ? pad : pad / 2;
  std::string out(front, ' ');
  out += text;
  out.append(pad - front, ' ');
  return out;
}

}  // namespace qor

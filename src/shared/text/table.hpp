// Box-drawn text tables of the report forms: declared columns, a header, rows of cell values and
// the closing, each turned into finished lines of equal width (at most 255 characters). Frame
// styles: 0 single lines, 1 double lines, 2 no frame (cells separated by one blank, no rules).
// Widths count characters, never bytes. Operations called out of order give an error text and
// leave the table as it was (a too-wide column is the one exception: it stays declared).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/expr_value.hpp"

namespace qor {

struct TextColumn {
  std::optional<std::uint64_t> precision;  // decimals of numbers (0 when absent)
  std::string title;
  std::uint64_t width = 0;  // characters
  bool wrap = false;        // long texts wrap at blanks onto further lines
  std::uint8_t align = 0;   // texts: 0 left, 1 right, other values centred
};

struct TextTable {
  std::vector<TextColumn> columns;
  std::uint64_t rows_written = 0;  // a row of several lines counts once
  bool separators = false;         // a rule between rows
  bool header_written = false;
  std::uint8_t style = 0;
};

// Left, junction and right character of one rule.
struct RuleChars {
  std::string_view left;
  std::string_view junction;
  std::string_view right;
};

TextTable table_new(std::uint8_t style);

Status table_add_column(TextTable& table, std::string_view title, std::uint64_t width,
                        std::uint8_t align, std::optional<std::uint64_t> precision, bool wrap);
Status table_enable_separators(TextTable& table);
// The header lines, titles fitted with `align`.
Result<std::vector<std::string>> table_write_header(TextTable& table, std::uint8_t align);
// Takes the lines of a row one at a time; false: no more are wanted.
using TableLineSink = std::function<bool(std::string_view line)>;
// The lines of one row, each handed to `sink` as it is made, a wrapped cell cut as its lines are
// (a long text in a narrow column makes as many lines as it has pieces, and no more is held than
// one line); `grouping` puts commas between thousands of number cells. The row stops at a line
// the sink refuses.
Status table_write_row(TextTable& table, std::span<const ExprValue> cells, bool grouping,
                       const TableLineSink& sink);
// The same lines gathered.
Result<std::vector<std::string>> table_write_row(TextTable& table, std::span<const ExprValue> cells,
                                                 bool grouping);
// The closing lines; the table itself is not changed.
Result<std::vector<std::string>> table_close(const TextTable& table);

// One rule in the table's style (double for style 1, single otherwise).
std::string table_rule(const TextTable& table, const RuleChars& single, const RuleChars& dbl);
// One line from the fitted cell texts.
std::string table_join_cells(std::uint8_t style, std::span<const std::string> cells);
// The text at exactly `width` characters: cut, or padded by `align`.
std::string table_fit_cell(std::string_view text, std::uint64_t width, std::uint8_t align);

}  // namespace qor

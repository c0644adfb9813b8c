/*
 * Asks a server for reports and single values through its box and checks a printed turnover sheet
 * against them. A report's text is cut into lines by report_lines, and report_amounts reads the
 * money columns of one line. expect_turnover_sheet then asks for each figure again as an
 * expression, so the sheet is compared with the server's own calculation and not with fixed
 * numbers.
 */
#include "support/report_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor::testing {
namespace {

// Drops the grouping commas and the padding, so " 1,234.50" gives 1234.5 and a blank column 0.
// Text that does not start as a number makes std::stod throw.
double amount(std::string_view field) {
  std::string digits;
  for (char c : field) {
    if (c != ',' && c != ' ') digits += c;
  }
  return digits.empty() ? 0.0 : std::stod(digits);
}

}  // namespace

// Text after the last CR LF is dropped: "a\r\nb" gives only "a".
std::vector<std::string> report_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::vector<double> report_amounts(const std::string& line, std::size_t count) {
  std::vector<double> values;
  // Columns are 13 bytes wide with one byte between them, so six take 6 * 14 - 1 = 83. They are
  // counted from the line's end, which lets the text before them have any length. A shorter line
  // gives an empty result, which the caller must check.
  const std::size_t width = count * 14 - 1;
  if (line.size() < width) return values;
  for (std::size_t k = 0; k < count; ++k) {
    values.push_back(amount(std::string_view(line).substr(line.size() - width + 14 * k, 13)));
  }
  return values;
}

std::string ReportAsker::ask(std::string_view directive, std::string_view header) {
  return ask_as(user_, key_, directive, header);
}

std::string ReportAsker::ask_as(std::string_view user, std::string_view key,
                                std::string_view directive, std::string_view header) {
  // The header goes before the directive on the line, the reverse of the parameter order. The
  // whole line is converted to Cp866, separators included.
  return box_.ask(
      BytesView(to_cp866_bytes(fmt::format("{}·{}·{}·{}\r\n", user, key, header, directive))));
}

double ReportAsker::number(const std::string& expression) {
  const std::string text = ask("E " + expression);
  try {
    return std::stod(text);
  } catch (...) {
    ADD_FAILURE() << expression << " gave " << text;
    // NAN fails any later EXPECT_NEAR, so an unreadable answer cannot pass for a value.
    return NAN;
  }
}

void expect_turnover_sheet(const std::vector<std::string>& lines,
                           const std::vector<std::string>& codes, int first, int last,
                           ReportAsker& asker) {
  // Five heading lines, a row for each code, one line between and the total: two codes have rows 5
  // and 6 and the total at 8, so at least nine lines.
  ASSERT_GE(lines.size(), codes.size() + 7);
  std::vector<double> totals(6, 0.0);
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::string& row = lines[5 + k];
    const std::string& code = codes[k];
    EXPECT_EQ(trim_blanks(row.substr(0, 10)), code) << row;
    const std::vector<double> got = report_amounts(row, 6);
    ASSERT_EQ(got.size(), 6u) << row;
    // In the order of the printed columns, debit before credit: opening balances, turnovers,
    // closing balances.
    const std::vector<std::string> expressions = {
        fmt::format("[BD({}, {})]", code, first),
        fmt::format("[BK({}, {})]", code, first),
        fmt::format("[OD({}, {}, {})]", code, first, last),
        fmt::format("[OK({}, {}, {})]", code, first, last),
        fmt::format("[ED({}, {})]", code, last),
        fmt::format("[EK({}, {})]", code, last)};
    for (std::size_t c = 0; c < 6; ++c) {
      EXPECT_NEAR(got[c], asker.number(expressions[c]), kCent) << expressions[c] << " in " << row;
      // Sums the printed figures, so the total row is checked against the rows above it.
      totals[c] += got[c];
    }
    // The balances by side make the account's balance at both ends.
    EXPECT_NEAR(got[0] - got[1], asker.number(fmt::format("[BA({}, {})]", code, first)), kCent)
        << row;
    EXPECT_NEAR(got[4] - got[5], asker.number(fmt::format("[EA({}, {})]", code, last)), kCent)
        << row;
  }
  const std::vector<double> total = report_amounts(lines[5 + codes.size() + 1], 6);
  ASSERT_EQ(total.size(), 6u);
  for (std::size_t c = 0; c < 6; ++c) EXPECT_NEAR(total[c], totals[c], kCent) << c;
}

}  // namespace qor::testing

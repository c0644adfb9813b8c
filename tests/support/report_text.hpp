// The answers of report forms as tests read them: their lines, the amounts in the columns of 13
// characters that the account reports print (one blank between columns, the amounts last on the
// line, commas between thousands, blanks for zero), a user's requests of a box with the figures
// E gives, and the check of a turnover sheet against those figures.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.hpp"

namespace qor::testing {

// Two amounts of a report are the same when they differ by less than half a cent.
inline constexpr double kCent = 0.005;

// The lines of an answer, each ended by CR LF (what follows the last CR LF is no line).
std::vector<std::string> report_lines(const std::string& text);
// The amounts of the last `count` columns of a report line; empty when the line is too short.
// The names before them may hold Cyrillic letters, the amounts never do.
std::vector<double> report_amounts(const std::string& line, std::size_t count);

// One user's requests of a box, one after another.
class ReportAsker {
 public:
  ReportAsker(std::filesystem::path box, std::string user, std::string key)
      : box_(std::move(box)), user_(std::move(user)), key_(std::move(key)) {}
  // The answer to a directive under a request header ("<no answer>" when none came).
  std::string ask(std::string_view directive, std::string_view header = "h");
  // The same for another user.
  std::string ask_as(std::string_view user, std::string_view key, std::string_view directive,
                     std::string_view header = "h");
  // The number E answers for an expression; a failure of the test when it is none.
  double number(const std::string& expression);

 private:
  BoxAsker box_;
  std::string user_;
  std::string key_;
};

// Checks the lines of a turnover sheet (__SYS001, __SYS002) of the months first..last whose rows
// are the accounts `codes`: every row's six figures are its account's BD, BK, OD, OK, ED and EK
// as E gives them, its balances by side make BA and EA, and the totals are the sums of the rows.
void expect_turnover_sheet(const std::vector<std::string>& lines,
                           const std::vector<std::string>& codes, int first, int last,
                           ReportAsker& asker);

}  // namespace qor::testing

// The account references of a run as the expression evaluator asks for them (the account_name and
// account_exists operations of the run's EvalHost): "$D", "$K", "$P" stand for the run's posting
// texts, "%" for itself, "#" for the account of the innermost "#" loop, "@name" for a named
// reference of the run, anything else for an account code written with or without blanks.
// Reads the run through an AccountRefSource; never fails: an unknown account has no name or does
// not exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor {

class AccountRefSource {
 public:
  virtual ~AccountRefSource() = default;
  // The run's text of "$D", "$K" or "$P" ('D', 'K' or 'P').
  virtual std::string posting_text(char which) const = 0;
  // A named account reference of the run; none when it has no such name.
  virtual std::optional<std::string> named_ref(std::string_view name) const = 0;
  virtual bool has_chart() const = 0;
  // The code of an account as the chart stores it, found by its exact code or else by the
  // upper-cased code; none when absent.
  virtual std::optional<std::string> chart_code(std::string_view code) const = 0;
  // The code of the account at the current position of the innermost active "#" loop; none
  // when no loop is active or the run has no chart.
  virtual std::optional<std::string> loop_account_code() const = 0;
};

// The account code a reference stands for; none when the run has no chart (or, for "#", no
// loop). A code the chart lacks stands for itself.
std::optional<std::string> host_account_name(const AccountRefSource& source, std::string_view ref);

// Whether the account of a reference exists; every non-empty reference exists in a run without a
// chart.
bool host_account_exists(const AccountRefSource& source, std::string_view ref);

}  // namespace qor

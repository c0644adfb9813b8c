// A run for the built-in tests: flags, a profile record, variables, arrays, a clock, request
// parameters, a tick source and a chart of account codes, all set directly by the test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/lang/builtins/frame.hpp"
#include "shared/lang/expr/builtin_row.hpp"

namespace qor::test {

class FakeContext : public BuiltinContext {
 public:
  bool restricted_flag = false;
  bool coefficient_flag = true;
  bool comma = false;
  bool cents = false;

  bool profile_present = false;
  bool profile_on = false;
  std::array<std::uint64_t, 256> builtin_counts{};
  std::uint8_t current_builtin = 0;
  // Every value stored into current_builtin, in order.
  std::vector<std::uint8_t> current_history;

  std::map<std::pair<char32_t, char32_t>, ExprValue> variables;
  LetterArrays letter_arrays;
  std::optional<ServerClock> run_clock;
  std::map<std::string, std::string, std::less<>> params;
  std::optional<std::uint64_t> tick_value;
  std::vector<std::string> chart;  // account codes; the node index is the position
  std::vector<std::string> label_calls;
  RunStores stores_part;
  mutable RunRequest request_part;
  mutable RunPolicy policy_part;

  // The parts of the environment as the fields above make them.
  const RunStores& stores() const override { return stores_part; }
  const RunRequest& request() const override {
    request_part.request_params = {params.begin(), params.end()};
    return request_part;
  }
  const RunPolicy& policy() const override {
    policy_part.restricted = restricted_flag;
    policy_part.clock = run_clock ? &*run_clock : nullptr;
    return policy_part;
  }
  bool coefficient_mode() const override { return coefficient_flag; }
  bool comma_mode() const override { return comma; }
  bool cents_mode() const override { return cents; }
  bool has_profile() const override { return profile_present; }
  bool profile_enabled() const override { return profile_on; }
  void profile_count_builtin(std::uint8_t slot) override { ++builtin_counts[slot]; }
  void profile_set_current_builtin(std::uint8_t slot) override {
    current_builtin = slot;
    current_history.push_back(slot);
  }
  CallResult call_label(std::string_view label, BuiltinArgs args) override {
    label_calls.emplace_back(label);
    return ExprValue(static_cast<double>(args.size()));
  }
  ExprValue variable(char32_t c1, char32_t c2) const override {
    auto it = variables.find({c1, c2});
    return it == variables.end() ? ExprValue(0.0) : it->second;
  }
  LetterArrays& arrays() override { return letter_arrays; }
  std::optional<std::uint64_t> tick() override { return tick_value; }
  std::optional<std::size_t> find_account(std::string_view code) const override {
    for (std::size_t i = 0; i < chart.size(); ++i) {
      if (chart[i] == code) return i;
    }
    return std::nullopt;
  }

  // A call as the compiler hands it over: the name upper-cased and resolved to its code.
  CallResult call(std::string_view name, std::vector<ExprValue> args = {}) {
    FunctionCall item;
    item.name = std::string(name);
    for (char c : name) item.upper_name.push_back(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    item.code = builtin_code(item.upper_name);
    item.arg_count = static_cast<std::uint32_t>(args.size());
    return call_builtin(*this, item, args);
  }
};

inline ExprValue num(double x) { return ExprValue(x); }
inline ExprValue txt(std::string_view text) { return ExprValue::of_text(text); }

// The expected outcome of one call: a value or an error text.
struct Expected {
  std::optional<ExprValue> value;
  std::string error;

  static Expected of(ExprValue v) { return {std::move(v), {}}; }
  static Expected fails(std::string_view text) { return {std::nullopt, std::string(text)}; }
};

inline Expected is(double x) { return Expected::of(num(x)); }
inline Expected is(std::string_view text) { return Expected::of(txt(text)); }
inline Expected fails(std::string_view text) { return Expected::fails(text); }

inline std::string describe(const CallResult& r) {
  if (!r) return "error \"" + r.error() + "\"";
  if (r->is_text()) return "text \"" + std::string(r->text()) + "\"";
  return "number " + std::to_string(r->number());
}

inline bool matches(const CallResult& r, const Expected& e) {
  if (e.value) return r.has_value() && *r == *e.value;
  return !r.has_value() && r.error() == e.error;
}

// One call and its outcome; a table of them runs in order on one run, so later calls see what
// earlier ones stored.
struct CallCase {
  std::string_view name;
  std::vector<ExprValue> args;
  Expected expected;
};

inline void run_cases(FakeContext& context, const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) {
    CallResult r = context.call(c.name, c.args);
    EXPECT_TRUE(matches(r, c.expected))
        << c.name << "(" << c.args.size() << " arguments) gave " << describe(r);
  }
}

}  // namespace qor::test

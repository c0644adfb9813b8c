// The call frame of the form language's functions: label calls, one-letter array access, and for
// a built-in what the row of its code says (profiler counting, the argument-count rule, the
// rights check, the body; shared/lang/expr/builtin_row.hpp). Also the argument accessors that all
// bodies share. Everything a body needs of the run it asks of a BuiltinContext, which the run
// context implements.
// Finds the row by the code the compiler stored; never looks a name up. Every failure is an error
// text for the expression; a call never stops the run by itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/base/rights.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/expr_value.hpp"
#include "shared/lang/builtins/letter_array.hpp"
#include "shared/lang/builtins/run_parts.hpp"
#include "shared/lang/expr/builtin_row.hpp"
#include "shared/lang/expr/eval_expr.hpp"
#include "shared/text/table.hpp"
#include "shared/work_meter.hpp"

namespace qor {

// The stores' types are declared with the run's parts.
struct InputLines;

using BuiltinArgs = std::span<const ExprValue>;

// The arrays of a run by their (upper-cased) character. An array of an ASCII character, which
// nearly every program uses, is found through a table of its own, not a hash; a copy or a move
// finds its arrays anew.
class LetterArrays {
 public:
  using Map = std::unordered_map<char32_t, LetterArray>;

  LetterArrays() = default;
  LetterArrays(const LetterArrays& other) : map_(other.map_) {}
  LetterArrays(LetterArrays&& other) noexcept : map_(std::move(other.map_)) { other.ascii_ = {}; }
  LetterArrays& operator=(const LetterArrays& other) {
    map_ = other.map_;
    ascii_ = {};
    return *this;
  }
  LetterArrays& operator=(LetterArrays&& other) noexcept {
    map_ = std::move(other.map_);
    ascii_ = {};
    other.ascii_ = {};
    return *this;
  }

  // The array, made empty when the run has none yet.
  LetterArray& operator[](char32_t letter) {
    if (letter >= kAscii) return map_[letter];
    LetterArray*& known = ascii_[letter];
    if (known == nullptr) known = &map_[letter];  // a map keeps its elements where they are
    return *known;
  }
  Map::iterator find(char32_t letter) { return map_.find(letter); }
  Map::const_iterator find(char32_t letter) const { return map_.find(letter); }
  Map::iterator begin() { return map_.begin(); }
  Map::iterator end() { return map_.end(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  bool contains(char32_t letter) const { return map_.contains(letter); }
  std::size_t size() const { return map_.size(); }
  std::size_t erase(char32_t letter) {
    if (letter < kAscii) ascii_[letter] = nullptr;
    return map_.erase(letter);
  }

 private:
  static constexpr char32_t kAscii = 128;

  Map map_;
  std::array<LetterArray*, kAscii> ascii_{};
};

// The open tables of one run by their lower-cased name.
using OpenTables = std::unordered_map<std::string, TextTable>;

// The texts the caller of a run hands it.
enum class RunText { kF1, kF2, kDebit, kCredit, kThird, kUser };

// The failure of a call with its message text.
inline std::unexpected<std::string> call_error(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}

// What the built-ins read and change of one run. The run context implements it over its run
// environment, whose parts a body asks for (run_parts.hpp), and over the run's own state: its
// modes, profile record, variables, arrays, open tables, EXTRD values, answer lines, meter and
// output; what a run lacks answers as absent.
class BuiltinContext {
 public:
  virtual ~BuiltinContext() = default;

  // The parts of the run's environment.
  virtual const RunStores& stores() const = 0;
  virtual const RunRequest& request() const = 0;
  virtual const RunPolicy& policy() const = 0;
  // What the run may reach (run_reach); without a run, everything.
  virtual const RunReach& reach() const { return kReachesAll; }
  // Whether the run wrote the EXTRD value of the key itself (kept for users_list_key keys only,
  // and only in a run that sees the users as U does).
  virtual bool wrote_users_list_key(std::string_view /*key*/) const { return false; }

  // The modes of the run as it stands: an ERROR prints its message as a report form does, and
  // "*," and "*." change the number texts.
  virtual bool coefficient_mode() const = 0;  // not a report form: calls are counted
  virtual bool comma_mode() const = 0;        // "*," : group digits in SN
  virtual bool cents_mode() const = 0;        // "*." : decimals in SN

  // The run's profile record, when it has one.
  virtual bool has_profile() const = 0;
  virtual bool profile_enabled() const = 0;
  // Adds 1 atomically to the counter of the slot.
  virtual void profile_count_builtin(std::uint8_t slot) = 0;
  // The slot now running; 0 when none.
  virtual void profile_set_current_builtin(std::uint8_t slot) = 0;

  // Runs a label of the running program with the arguments as its parameters.
  virtual CallResult call_label(std::string_view label, BuiltinArgs args) = 0;
  // The value of a variable of the run.
  virtual ExprValue variable(char32_t c1, char32_t c2) const = 0;
  virtual LetterArrays& arrays() = 0;
  // The run's own tick source; none when it has none (the system's millisecond tick is used).
  virtual std::optional<std::uint64_t> tick() = 0;
  // The node index of an account in the run's chart, found by the exact code, else by the
  // upper-cased code; none without a chart or when absent.
  virtual std::optional<std::size_t> find_account(std::string_view code) const = 0;

  // The run's text argument ("$"); none when the caller gave none.
  virtual std::optional<ExprValue> text_argument() const { return std::nullopt; }
  // The size of the regular file a name of the program leads to, the name itself never followed
  // when it is a link; none when there is none or the run may not reach it.
  virtual std::optional<std::uint64_t> file_size(std::string_view /*name*/) const {
    return std::nullopt;
  }
  // The run's EXTRD values, opened in the data directory when the run has none yet; null when
  // the run cannot have them, an error text when opening failed.
  virtual std::expected<ExtrdRuntime*, std::string> ensure_extrd() { return nullptr; }
  // The run's EXTRD values as they are; null when none is open.
  virtual ExtrdRuntime* extrd() { return nullptr; }
  // Stores one value into the run's EXTRD (saving the file for the request's rollback first).
  virtual std::expected<void, std::string> extrd_write(std::string_view key, std::string_view text,
                                                       double number);
  // The listing lines of a journal query for the requester; none when the run has no hook.
  virtual std::optional<std::vector<std::string>> journal_query(std::string_view /*text*/) {
    return std::nullopt;
  }
  // The answer lines a question takes; null when the run has none.
  virtual InputLines* input_lines() { return nullptr; }
  virtual OpenTables* open_tables() { return nullptr; }
  // Prints one line on a line of its own in the run's output.
  virtual void print_line(std::string_view /*line*/) {}
  // Whether the run's answer has room for `bytes` of a text a body is about to make for it (the
  // question a run ends with); false when it would pass its bound, the run then ended with the
  // bound's error. The room is taken when the text becomes the answer.
  virtual bool answer_has_room(std::size_t /*bytes*/) { return true; }
  // The outline of the operation kinds the branches let through; none when it cannot be made.
  virtual std::optional<std::vector<KindOutlineLine>> outline_kinds(
      std::span<const BranchEntry> /*branches*/) const {
    return std::nullopt;
  }
  // What a body whose work grows with its arguments charges that work to as it goes; when the
  // meter says the run has to end, the body gives up with any error text (the run drops it).
  // Without a run, a meter that never ends.
  virtual WorkMeter& work_meter() { return unmetered_; }

 private:
  static constexpr RunReach kReachesAll{};
  WorkMeter unmetered_;
};

// The whole frame of one call, for every name that is not an operator.
CallResult call_builtin(BuiltinContext& context, const FunctionCall& call, BuiltinArgs args);

namespace frame_detail {

// The message of a call whose argument count breaks the rule of its code; none when it keeps it.
std::optional<std::string_view> count_violation(ArgRule rule, std::size_t n);
// The rows' rules one by one, out of the way of a call that keeps them: the count, the rights, the
// body, the work of long texts; then the body.
CallResult checked_call(BuiltinContext& context, const BuiltinRow& row, BuiltinArgs args);
// The refusal of a restricted run's call of a row that checks the rights.
CallResult refused(const BuiltinRow& row);
// A call of a label or an array.
CallResult routed_call(BuiltinContext& context, const FunctionCall& call, BuiltinArgs args,
                       CallRoute route);
// A call the profile counts: the slot is the running one until the call returns.
CallResult counted_call(BuiltinContext& context, const BuiltinRow& row, BuiltinArgs args);
CallResult unknown_function();
CallResult ended_run();

// The row's rules and its body. Returned as it is made: a result held in a local and copied out
// would be read back right after the body wrote it, which costs more than the copy.
template <class Context>
[[gnu::always_inline]] inline CallResult run_row(Context& context, const BuiltinRow& row,
                                                 BuiltinArgs args, bool counts_fit) {
  // A call whose count fits, of a free row with a body, over short texts: the body at once.
  if (counts_fit && row.rights == RightsCheck::kFree && row.body != nullptr) {
    std::size_t bytes = 0;
    for (const ExprValue& arg : args) bytes += arg.text().size();
    if (bytes <= kLongTextBytes) return row.body(context, args);
  }
  return checked_call(context, row, args);
}

}  // namespace frame_detail

// call_builtin for a context of a known type, so that what the frame asks of it is no virtual
// call: the run's host calls every built-in through it.
template <class Context>
CallResult call_builtin_in(Context& context, const FunctionCall& call, BuiltinArgs args) {
  const CallRoute route =
      call.route == CallRoute::kByName ? call_route(call, args.size()) : call.route;
  if (route != CallRoute::kBuiltin) return frame_detail::routed_call(context, call, args, route);
  const BuiltinRow* row = call.row;
  if (row == nullptr) {
    if (call.code < 0 || call.code >= kBuiltinCount) return frame_detail::unknown_function();
    row = &builtin_row(static_cast<BuiltinCode>(call.code));
  }
  if (row->slot != 0 && context.has_profile())
    return frame_detail::counted_call(context, *row, args);
  return frame_detail::run_row(context, *row, args,
                               call.counts_fit && args.size() == call.arg_count);
}

// Argument accessors; an index at or past the count is a missing argument.
std::expected<double, std::string> number_arg(BuiltinArgs args, std::size_t index);
// The text of a text argument, which lives as long as the call.
std::expected<std::string_view, std::string> text_arg(BuiltinArgs args, std::size_t index);
std::string key_arg(BuiltinArgs args, std::size_t index);
std::expected<std::size_t, std::string> account_arg(const BuiltinContext& context, BuiltinArgs args,
                                                    std::size_t index);
std::expected<std::int64_t, std::string> month_arg(BuiltinArgs args, std::size_t index,
                                                   std::int64_t default_month);
std::expected<double, std::string> value_as_number(const ExprValue& value);
std::int64_t variable_as_integer(const BuiltinContext& context, char32_t c1, char32_t c2);

// The code point of the first character of a text (of the Cp866 code page); 0 for an empty text.
char32_t first_character(std::string_view text);

// A parameter of the request line; none when absent.
std::optional<std::string> request_param(const BuiltinContext& context, std::string_view name);

// The account of a code: blanks removed first; none without a chart or when absent.
std::optional<std::size_t> find_account_ignoring_blanks(const BuiltinContext& context,
                                                        std::string_view code);

}  // namespace qor

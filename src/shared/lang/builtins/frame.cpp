/*
 * Takes one compiled call of the form language to its body and turns each broken rule into an
 * error text. A call goes through call_builtin_in to a label or array, to the profile's counting,
 * or straight to the row's rules, which checked_call applies before it runs the body. The
 * accessors in the second half are what bodies use to read their arguments: most answer with a
 * value or a ready message, so a body can hand the error on unchanged. They test the index
 * themselves, so a body may ask for an argument the call did not give.
 */
#include "shared/lang/builtins/frame.hpp"

#include <fmt/format.h>

#include "shared/encoding.hpp"
#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/lang/expr/builtin_row.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

using namespace builtin_text;

// The name the refusal of a restricted run shows.
std::string rights_shown_name(const BuiltinRow& row) {
  std::string name(row.name);
  if (row.rights == RightsCheck::kCheckedLower) {
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

}  // namespace

namespace frame_detail {

// Rules with two accepted counts let the smaller one pass first and measure the rest against the
// larger. Under kOneOrThree, 2 arguments ask for a comma, 4 for a closing bracket, and 0 gives the
// unexpected-end kind of message, kMsgUnexpected.
std::optional<std::string_view> count_violation(ArgRule rule, std::size_t n) {
  auto exactly = [n](std::size_t wanted) -> std::optional<std::string_view> {
    if (n == wanted) return std::nullopt;
    if (n == 0) return kMsgUnexpected;
    return n < wanted ? kMsgCommaExpected : kMsgBracketExpected;
  };
  switch (rule) {
    case ArgRule::kAny:
      return std::nullopt;
    case ArgRule::kNone:
      return exactly(0);
    case ArgRule::kOne:
      return exactly(1);
    case ArgRule::kTwo:
      return exactly(2);
    case ArgRule::kThree:
      return exactly(3);
    case ArgRule::kZeroOrThree:
      return n == 0 ? std::nullopt : exactly(3);
    case ArgRule::kAtLeastOne:
      return n == 0 ? std::optional(kMsgUnexpected) : std::nullopt;
    case ArgRule::kOneOrTwo:
      return n == 1 ? std::nullopt : exactly(2);
    case ArgRule::kOneToThree:
      return n == 1 || n == 2 ? std::nullopt : exactly(3);
    case ArgRule::kOneOrThree:
      return n == 1 ? std::nullopt : exactly(3);
    case ArgRule::kTwoOrFour:
      return n == 2 ? std::nullopt : exactly(4);
  }
  return std::nullopt;
}

// The order decides which message wins: a wrong count is reported before missing rights, and a
// restricted run is refused a checked row even when that row has no body.
CallResult checked_call(BuiltinContext& context, const BuiltinRow& row, BuiltinArgs args) {
  if (auto violation = count_violation(row.frame, args.size())) return call_error(*violation);
  if (row.rights != RightsCheck::kFree && context.policy().restricted) return refused(row);
  if (row.body == nullptr) return unknown_function();
  // The work of reading long texts is charged here for every row, before the body reads them:
  // a call over the longest texts a run may hold looks up first (the clock, B, Ctrl-C), and the
  // body's one pass over them takes a fraction of a second at most.
  std::size_t bytes = 0;
  for (const ExprValue& arg : args) bytes += arg.text().size();
  // The bound matches the short path of run_row, which takes texts up to and including
  // kLongTextBytes, so both paths leave the same calls uncharged.
  if (bytes > kLongTextBytes && !context.work_meter().charge(bytes / kTextBytesPerUnit)) {
    return ended_run();
  }
  return row.body(context, args);
}

CallResult refused(const BuiltinRow& row) {
  // The format is a message constant read at run time, so a placeholder that does not fit the
  // single argument throws here instead of failing the build.
  return call_error(fmt::format(fmt::runtime(kMsgNoRight), rights_shown_name(row)));
}

CallResult unknown_function() { return call_error(kMsgUnknown); }

CallResult ended_run() { return call_error(""); }

CallResult routed_call(BuiltinContext& context, const FunctionCall& call, BuiltinArgs args,
                       CallRoute route) {
  if (route == CallRoute::kLabel) {
    // The first character only marks the call as a label and is dropped; the name must not be
    // empty, since substr(1) would throw.
    return context.call_label(std::string_view(call.name).substr(1), args);
  }
  const char32_t letter =
      call.array_letter != 0 ? call.array_letter : first_character(call.upper_name);
  return builtin_body::array_access(context, letter, args);
}

CallResult counted_call(BuiltinContext& context, const BuiltinRow& row, BuiltinArgs args) {
  if (context.profile_enabled() && context.coefficient_mode()) {
    context.profile_count_builtin(row.slot);
    context.profile_set_current_builtin(row.slot);
  }
  // Passing false keeps run_row off its short path, so a counted call has its argument count
  // checked in checked_call.
  CallResult result = run_row(context, row, args, false);
  context.profile_set_current_builtin(0);
  return result;
}

}  // namespace frame_detail

CallResult call_builtin(BuiltinContext& context, const FunctionCall& call, BuiltinArgs args) {
  return call_builtin_in(context, call, args);
}

// Opens nothing itself: a body calls ensure_extrd first, as sed and jf do, or gets kMsgUnexpected.
std::expected<void, std::string> BuiltinContext::extrd_write(std::string_view key,
                                                             std::string_view text, double number) {
  ExtrdRuntime* runtime = extrd();
  if (runtime == nullptr) return call_error(kMsgUnexpected);
  if (auto put = extrd_put(*runtime, key, text, number); !put) {
    return call_error(put.error().message);
  }
  return {};
}

// A missing argument and a text give the same message, so a body with a default tests args.size()
// first, as get does.
std::expected<double, std::string> number_arg(BuiltinArgs args, std::size_t index) {
  if (index >= args.size() || !args[index].is_number()) return call_error(kMsgNotNumber);
  return args[index].number();
}

std::expected<std::string_view, std::string> text_arg(BuiltinArgs args, std::size_t index) {
  if (index >= args.size() || !args[index].is_text()) return call_error(kMsgNotText);
  return args[index].text();
}

// Never fails: a missing argument gives the empty key, the same as an empty text.
std::string key_arg(BuiltinArgs args, std::size_t index) {
  if (index >= args.size()) return {};
  return value_as_key_text(args[index]);
}

char32_t first_character(std::string_view text) {
  return text.empty() ? 0 : cp866_decode_byte(char_to_cp866(text));
}

// A parameter present with an empty value comes back as an empty text, not as none.
std::optional<std::string> request_param(const BuiltinContext& context, std::string_view name) {
  const auto& params = context.request().request_params;
  const auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> find_account_ignoring_blanks(const BuiltinContext& context,
                                                        std::string_view code) {
  if (code.find(' ') == std::string_view::npos) return context.find_account(code);
  return context.find_account(replace_blanks(code, ""));
}

// The lookup ignores blanks but the message shows the code as given: "12 34" is sought as "1234"
// and reported as "12 34".
std::expected<std::size_t, std::string> account_arg(const BuiltinContext& context, BuiltinArgs args,
                                                    std::size_t index) {
  std::string code = key_arg(args, index);
  if (auto found = find_account_ignoring_blanks(context, code)) return *found;
  return call_error(fmt::format(fmt::runtime(kMsgNoAccount), code));
}

// The default is returned without a range check. A given month is rounded before the check, so
// 12.4 passes as 12 while 12.5 becomes 13 and is refused; 0 is accepted.
std::expected<std::int64_t, std::string> month_arg(BuiltinArgs args, std::size_t index,
                                                   std::int64_t default_month) {
  if (index >= args.size()) return default_month;
  if (!args[index].is_number()) return call_error(kMsgNotNumber);
  std::int64_t month = round_half_away(args[index].number());
  if (month < 0 || month > 12) return call_error(kMsgMonthRange);
  return month;
}

std::expected<double, std::string> value_as_number(const ExprValue& value) {
  if (!value.is_number()) return call_error(kMsgNotNumber);
  return value.number();
}

// A text variable counts as 0 too. Both limits are exclusive, so exactly -2^63 also gives 0, and
// the negated test catches NaN, for which every comparison is false.
std::int64_t variable_as_integer(const BuiltinContext& context, char32_t c1, char32_t c2) {
  ExprValue value = context.variable(c1, c2);
  if (!value.is_number()) return 0;
  double x = value.number();
  // Beyond the signed 64-bit range (and NaN) the variable counts as 0, unlike rounding, which
  // saturates.
  if (!(x > -9223372036854775808.0 && x < 9223372036854775808.0)) return 0;
  return round_half_away(x);
}

}  // namespace qor

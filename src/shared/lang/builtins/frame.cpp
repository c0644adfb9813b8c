#include "shared/lang/builtins/frame.hpp"

#include <fmt/format.h>

#include "shared/encoding.hpp"
#include "shared/lang/builtins/accounts.hpp"
#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/lang/expr/builtin_names.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

using namespace builtin_text;

// The message of a call whose argument count breaks the rule of its code; none when it keeps it.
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

// The name shown by the rights message: five of the names are shown in lower case.
std::string rights_name(BuiltinCode code, std::string_view upper_name) {
  switch (code) {
    case BuiltinCode::kSET:
      return "set";
    case BuiltinCode::kGET:
      return "get";
    case BuiltinCode::kSED:
      return "sed";
    case BuiltinCode::kGED:
      return "ged";
    case BuiltinCode::kPLUS:
      return "plus";
    default:
      return std::string(upper_name);
  }
}

CallResult run_body(BuiltinContext& context, BuiltinCode code, BuiltinArgs args) {
  namespace body = builtin_body;
  using enum BuiltinCode;
  switch (code) {
    // Dates and the clock.
    case kDA:
      return body::da(context, args);
    case kDW:
      return body::dw(context, args);
    case kANTIDA:
      return body::antida(args);
    case kDT:
      return body::dt(context, args);
    case kTM:
      return body::tm(context);
    case kSF:
      return body::sf(context, args);
    // Numbers and texts.
    case kABS:
      return body::abs(args);
    case kARCTAN:
      return body::arctan(args);
    case kFSIN:
      return body::fsin(args);
    case kFCOS:
      return body::fcos(args);
    case kSQRT:
      return body::sqrt(args);
    case kRAD:
      return body::rad(args);
    case kDGR:
      return body::dgr(args);
    case kRO:
      return body::ro(args);
    case kTR:
      return body::tr(args);
    case kCE:
      return body::ce(args);
    case kINTSN:
      return body::intsn(args);
    case kINTERNAL:
      return body::internal(args);
    case kTYPE:
      return body::type(args);
    case kVL:
      return body::vl(args);
    case kSN:
      return body::sn(context, args);
    case kWN:
      return body::wn(args);
    case kLENGTH:
      return body::length(args);
    case kCH:
      return body::ch(args);
    case kHC:
      return body::hc(args);
    case kCP:
      return body::cp(args);
    case kPS:
      return body::ps(args);
    case kSTRIP:
      return body::strip(args);
    case kCRC:
      return body::crc(args);
    case kDOS:
      return body::dos(args);
    case kWIN:
      return body::win(args);
    case kRU:
      return body::ru();
    // Matrix determinant and unique file names.
    case kDET:
      return body::det(context, args);
    case kUNICFILE:
      return body::unicfile(context);

    // Account turnovers, balances and extra-parameter values.
    case kAD:
    case kAK:
    case kAP:
    case kBA:
    case kBD:
    case kBK:
    case kBP:
    case kEA:
    case kED:
    case kEK:
    case kEP:
    case kMD:
    case kMK:
    case kMP:
    case kOD:
    case kOK:
    case kOP:
    case k_BA:
    case k_BD:
    case k_BK:
    case k_EP:
    case k_OD:
    case k_OK:
    case k_OP:
      return body::account_value(context, code, args);
    // Account properties.
    case kAA:
    case kAS:
    case kEX:
    case kN1:
    case kN2:
    case kNA:
    case kNP:
    case kPA:
    case kSA:
      return body::account_property(context, code, args);

    // Run context, requester and files.
    case kDollar:
      return body::text_argument(context);
    case kDollarD:
      return body::run_text(context, RunText::kDebit, args);
    case kDollarK:
      return body::run_text(context, RunText::kCredit, args);
    case kDollarP:
      return body::run_text(context, RunText::kThird, args);
    case kF1:
      return body::run_text(context, RunText::kF1, args);
    case kF2:
      return body::run_text(context, RunText::kF2, args);
    case kUSER:
      return body::run_text(context, RunText::kUser, args);
    case kCT:
      return body::ct(context, args);
    case kHA:
      return body::ha(context);
    case kCO:
      return body::co(context);
    case kRE:
      return body::re(context);
    case kDIR:
      return body::dir(context, args);
    case kFE:
      return body::fe(context, args);
    case kTA:
      return body::ta(context, args);
    case kTAFACTS:
      return body::tafacts(context, args);
    case kPW:
      return body::pw(context, args);
    case kVER:
      return body::ver();
    case kHZ:
      return body::hz();
    // Facts, EXTRD values and journal listings.
    case kFOUND:
    case kSUCCESS:
    case kSELECTED:
    case kFACT_Y:
    case kFACT_M:
    case kFACT_D:
      return body::facts_result(context, code);
    case kFACT_F:
      return body::fact_f(context, args);
    case kGED:
      return body::ged(context, args);
    case kSED:
      return body::sed(context, args);
    case kJF:
      return body::jf(context, args);
    // Tables and stamps.
    case kTABLE:
      return body::table(context, args);
    case kSTAMP:
      return body::stamp(context, args);
    case kSTAMP1:
      return body::stamp_variant(context, 1);
    case kSTAMP2:
      return body::stamp_variant(context, 2);
    case kSTAMP3:
      return body::stamp_variant(context, 3);
    // Extra parameters.
    case kSET:
      return body::set_or_plus(context, false, args);
    case kPLUS:
      return body::set_or_plus(context, true, args);
    case kGET:
      return body::get(context, args);
    // Table fields.
    case kTF:
      return body::tf(context, args);
    case kUF:
      return body::uf(context, args);
    // Questions.
    case kIA:
      return body::ia(context, args);
    case kIY:
      return body::iy(context, args);
    case kIM:
      return body::im(context, args);
    case kIR:
      return body::ir(context, args);
    case kIS:
      return body::is(context, args);
    default:
      // Also the codes that have no body: $$ADDR1 $$ADDR2 $$TISIG 0 115 60 and the short forms.
      return call_error(kMsgUnknown);
  }
}

}  // namespace

CallResult call_builtin(BuiltinContext& context, const FunctionCall& call, BuiltinArgs args) {
  if (call.name.starts_with(':')) {
    return context.call_label(std::string_view(call.name).substr(1), args);
  }
  if (!args.empty() && !call.upper_name.empty() && utf8_length(call.upper_name) == 1) {
    return builtin_body::array_access(context, first_character(call.upper_name), args);
  }
  if (call.code < 0 || call.code >= kBuiltinCount) return call_error(kMsgUnknown);

  auto code = static_cast<BuiltinCode>(call.code);
  const BuiltinInfo& info = builtin_info(code);
  if (info.slot != 0 && context.has_profile() && context.profile_enabled() &&
      context.coefficient_mode()) {
    context.profile_count_builtin(info.slot);
    context.profile_set_current_builtin(info.slot);
  }
  CallResult result = [&]() -> CallResult {
    if (auto violation = count_violation(info.args, args.size())) return call_error(*violation);
    if (info.rights_checked && context.restricted()) {
      return call_error(fmt::format(fmt::runtime(kMsgNoRight), rights_name(code, call.upper_name)));
    }
    return run_body(context, code, args);
  }();
  if (info.slot != 0 && context.has_profile()) context.profile_set_current_builtin(0);
  return result;
}

std::expected<void, std::string> BuiltinContext::extrd_write(std::string_view key,
                                                             std::string_view text, double number) {
  ExtrdRuntime* runtime = extrd();
  if (runtime == nullptr) return call_error(kMsgUnexpected);
  if (auto put = extrd_put(*runtime, key, text, number); !put) {
    return call_error(put.error().message);
  }
  return {};
}

std::expected<double, std::string> number_arg(BuiltinArgs args, std::size_t index) {
  if (index >= args.size() || !args[index].is_number()) return call_error(kMsgNotNumber);
  return args[index].number();
}

std::expected<SharedText, std::string> text_arg(BuiltinArgs args, std::size_t index) {
  if (index >= args.size() || !args[index].is_text()) return call_error(kMsgNotText);
  return args[index].shared_text();
}

std::string key_arg(BuiltinArgs args, std::size_t index) {
  if (index >= args.size()) return {};
  return value_as_key_text(args[index]);
}

char32_t first_character(std::string_view text) {
  return text.empty() ? 0 : cp866_decode_byte(char_to_cp866(text));
}

std::optional<std::size_t> find_account_ignoring_blanks(const BuiltinContext& context,
                                                        std::string_view code) {
  if (code.find(' ') == std::string_view::npos) return context.find_account(code);
  return context.find_account(replace_blanks(code, ""));
}

std::expected<std::size_t, std::string> account_arg(const BuiltinContext& context, BuiltinArgs args,
                                                    std::size_t index) {
  std::string code = key_arg(args, index);
  if (auto found = find_account_ignoring_blanks(context, code)) return *found;
  return call_error(fmt::format(fmt::runtime(kMsgNoAccount), code));
}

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

// SET, PLUS and GET: dated extra-parameter values of an account in the extra store. Report forms
// write only the parameters of the pseudo-account "%", which keep a report's values apart; other
// runs write dated values of real accounts as of the run's MC and DC. A name's history grows by a
// value for every new day it is set on, and each call walks it, so the walk is charged first.
// A text is kept as the store's own, so the one it replaces is let go; PLUS of a text grows the
// stored one where it lies when nothing else holds it, so that a loop of PLUS costs and keeps
// what it adds, not every text on the way. The bytes a text adds are charged as they are copied.
#include <algorithm>
#include <limits>
#include <string>

#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/stores/extra_store.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor::builtin_body {
namespace {

using namespace builtin_text;

constexpr std::string_view kMsgPercentInCoefficients =
    " Функции SET и PLUS в файлах-коэффицентах не должны сочетаться со счетом %";
constexpr std::string_view kMsgPercentOnlyInForms =
    " Функции SET и PLUS пpименимы в отчетных фоpмах только в сочетании со счетом %";
constexpr std::string_view kMsgPlusTypes = " Несовместимые типы слагаемых в функции PLUS";
// The months a value may be dated in: 0 (before the year) and 1..12. The store would keep later
// months that the base image cannot hold.
constexpr std::int64_t kLastParamMonth = 12;

bool is_no_number(double x) { return x > 3.14e27 && x < 3.15e27; }

// "name with _ for blanks" + " " + "account without blanks", made in one piece: the name may be
// a long text.
std::string store_name(BuiltinArgs args) {
  if (args.empty()) return " ";
  const std::string account = replace_blanks(key_arg(args, 0), "");
  std::string name;
  if (args.size() >= 2) {
    const ExprValue& given = args[1];
    const std::string number = given.is_text() ? std::string() : integer_text(given.number());
    const std::string_view text = given.is_text() ? std::string_view(given.text()) : number;
    name.reserve(text.size() + 1 + account.size());
    for (const char c : text) name.push_back(c == ' ' ? '_' : c);
  }
  name += ' ';
  name += account;
  return name;
}

// Charges the walk of the name's history; false when the meter says the run has to end.
bool charge_history(BuiltinContext& context, const ExtraStore& store, std::string_view name) {
  return context.work_meter().charge(1 + extra_history_length(store, name) / 8);
}

ExprValue stored_value(const ExtraLookup& found) {
  if (is_no_number(found.number)) {
    return found.text ? ExprValue(found.text) : ExprValue::of_text("");
  }
  return ExprValue(found.number);
}

CallResult stored(const Status& status) {
  if (!status) return call_error(status.error().message);
  return ExprValue(0.0);
}

// The copy of `bytes` charged to the run, as a join charges it; false when the run has to end.
bool charge_copy(BuiltinContext& context, std::size_t bytes) {
  return context.work_meter().charge(bytes / 64);
}

// PLUS of a text: the stored text grows where it lies when it can, else the two are joined into
// a new text that replaces it.
CallResult plus_text(BuiltinContext& context, ExtraStore& store, const std::string& name,
                     const ExprValue& operand, std::uint64_t month, std::int32_t day) {
  const std::string_view tail = operand.text();
  if (!charge_copy(context, tail.size())) return call_error("");
  if (grow_extra_text(store, name, tail, month, day)) return ExprValue(0.0);
  ExprValue value = operand;
  if (auto current = extra_value_at(store, name, month, day)) {
    value = stored_value(*current);
    current.reset();
    if (value.is_number()) return call_error(kMsgPlusTypes);
    if (!charge_copy(context, value.text().size())) return call_error("");
    value.append_text(tail);
  }
  return stored(set_extra_text(store, name, std::move(value).take_shared_text(), month, day));
}

}  // namespace

CallResult set_or_plus(BuiltinContext& context, bool plus, BuiltinArgs args) {
  const std::string account = replace_blanks(key_arg(args, 0), "");
  std::int64_t month = 0;
  std::int64_t day = 0;
  if (context.coefficient_mode()) {
    if (account == "%") return call_error(kMsgPercentInCoefficients);
    month = variable_as_integer(context, 'M', 'C');
    if (month < 1) month = 0;
    day = variable_as_integer(context, 'D', 'C');
  } else if (account != "%") {
    return call_error(kMsgPercentOnlyInForms);
  }
  if (month > kLastParamMonth) return call_error(kMsgMonthRange);
  const std::string name = store_name(args);
  const ExprValue operand = args.size() >= 3 ? args[2] : ExprValue(0.0);
  ExtraStore* store = context.stores().extra_store;
  if (store == nullptr) return call_error(kMsgUnexpected);
  if (!charge_history(context, *store, name)) return call_error("");
  // The store keeps days as 32-bit numbers; a day beyond them is clamped, never wrapped.
  const auto store_day = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      day, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  const auto at_month = static_cast<std::uint64_t>(month);
  if (!plus || operand.is_number()) {
    if (plus) {
      if (auto current = extra_value_at(*store, name, at_month, store_day)) {
        const ExprValue now = stored_value(*current);
        if (!now.is_number()) return call_error(kMsgPlusTypes);
        return stored(set_extra_value(*store, name, "", now.number() + operand.number(), at_month,
                                      store_day));
      }
    }
    return operand.is_text()
               ? stored(set_extra_text(*store, name, operand.to_shared_text(), at_month, store_day))
               : stored(set_extra_value(*store, name, "", operand.number(), at_month, store_day));
  }
  return plus_text(context, *store, name, operand, at_month, store_day);
}

CallResult get(BuiltinContext& context, BuiltinArgs args) {
  const std::string name = store_name(args);
  std::int64_t month = 12;
  std::int64_t day = 31;
  if (args.size() < 3) {
    if (context.coefficient_mode()) {
      month = variable_as_integer(context, 'M', 'C');
      day = variable_as_integer(context, 'D', 'C');
    }
  } else {
    auto m = number_arg(args, 2);
    if (!m) return std::unexpected(std::move(m.error()));
    month = round_half_away(*m);
    if (month < 1) month = 0;
    if (args.size() >= 4) {
      auto d = number_arg(args, 3);
      if (!d) return std::unexpected(std::move(d.error()));
      day = round_half_away(*d);
    }
  }
  ExtraStore* store = context.stores().extra_store;
  if (store == nullptr) return call_error(kMsgUnexpected);
  if (!charge_history(context, *store, name)) return call_error("");
  if (month < 0) month = 0;
  const auto store_day = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      day, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  const std::optional<ExtraLookup> found =
      extra_value_at(*store, name, static_cast<std::uint64_t>(month), store_day);
  if (!found) return ExprValue(0.0);
  return stored_value(*found);
}

}  // namespace qor::builtin_body

// What the caller handed to the run and what is known of the requester: "$", "$D", "$K", "$P",
// F1, F2, USER, CT, HA, CO, RE, DIR, FE, TA, PW, VER and HZ. None of them changes anything.
#include <cmath>
#include <string>

#include "shared/base/records/journal_record.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text_util.hpp"

namespace qor::builtin_body {
namespace {

using namespace builtin_text;

constexpr std::string_view kMsgContextInForms =
    "Функцию CT (Context) можно вызывать только из отчетных фоpм";
constexpr std::string_view kMsgDirMode = " Номеp pежима для DIR должен быть 0 или 1";
constexpr std::string_view kMsgMonthOutside = "Номеp месяца вне диапазона 1..12";
constexpr std::string_view kMsgFirstAfterSecond = "Пеpвый месяц больше втоpого";
constexpr std::string_view kNoRecord = "*** [CO] ***";
constexpr std::size_t kLongestPath = 32767;

ExprValue text_value(std::string_view text) { return ExprValue::of_text(text); }

std::string param_or_blank(const BuiltinContext& context, std::string_view name) {
  return request_param(context, name).value_or(" ");
}

}  // namespace

CallResult text_argument(BuiltinContext& context) {
  return context.text_argument().value_or(ExprValue(0.0));
}

CallResult run_text(BuiltinContext& context, RunText which, BuiltinArgs args) {
  // Only USER ignores arguments; the posting texts take none.
  if (which != RunText::kUser && which != RunText::kF1 && which != RunText::kF2 && !args.empty()) {
    return call_error(kMsgUnknown);
  }
  const RunRequest& request = context.request();
  switch (which) {
    case RunText::kF1:
      return text_value(request.text_f1);
    case RunText::kF2:
      return text_value(request.text_f2);
    case RunText::kDebit:
      return text_value(request.text_d);
    case RunText::kCredit:
      return text_value(request.text_k);
    case RunText::kThird:
      return text_value(request.text_p);
    case RunText::kUser:
      return text_value(request.user_name);
  }
  return text_value("");
}

CallResult ct(BuiltinContext& context, BuiltinArgs args) {
  if (context.coefficient_mode()) return call_error(kMsgContextInForms);
  auto name = text_arg(args, 0);
  if (!name) return std::unexpected(std::move(name.error()));
  return text_value(param_or_blank(context, *name));
}

CallResult ha(BuiltinContext& context) {
  std::string a = param_or_blank(context, "$$ADDR1");
  const std::string b = param_or_blank(context, "$$ADDR2");
  if (b != "null") a += b;
  return text_value(a);
}

CallResult co(BuiltinContext& context) {
  const JournalRecord* record = context.request().current_record;
  if (record == nullptr) return text_value(kNoRecord);
  return text_value(operation_text_head(record->text()));
}

CallResult re(BuiltinContext& context) {
  if (context.coefficient_mode()) return ExprValue(0.0);
  return ExprValue(context.request().current_record != nullptr ? 2.0 : 1.0);
}

CallResult dir(BuiltinContext& context, BuiltinArgs args) {
  auto mode = number_arg(args, 0);
  if (!mode) return std::unexpected(std::move(mode.error()));
  int which = 0;
  if (std::fabs(*mode) < 0.000001) {
    which = 0;
  } else if (std::fabs(*mode - 1.0) < 0.000001) {
    which = 1;
  } else {
    return call_error(kMsgDirMode);
  }
  const std::optional<std::filesystem::path>& path =
      which == 0 ? context.policy().base_dir : context.policy().dir1;
  if (!path) return text_value("");
  std::string text = path->string();
  if (text.empty() || text.back() != '\\') text += '\\';
  return text_value(text);
}

CallResult fe(BuiltinContext& context, BuiltinArgs args) {
  auto name = text_arg(args, 0);
  if (!name) return std::unexpected(std::move(name.error()));
  // No system has a path of more characters: a longer name names no file and is not looked for.
  if (name->size() > kLongestPath && utf8_length(*name) > kLongestPath) return ExprValue(-1.0);
  const std::optional<std::uint64_t> size = context.file_size(*name);
  return ExprValue(size ? static_cast<double>(*size) : -1.0);
}

namespace {

// 1 when every month of the range of two month arguments is set in the flags; 0 when a month of it
// is not, when one is 0, or when there are no flags.
template <typename Flag>
CallResult months_all_set(BuiltinArgs args, const std::optional<std::array<Flag, 12>>& flags,
                          Flag set) {
  auto first = number_arg(args, 0);
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = number_arg(args, 1);
  if (!last) return std::unexpected(std::move(last.error()));
  const auto outside = [](double m) { return !(m >= -0.01 && m <= 12.01); };
  if (outside(*first) || outside(*last)) return call_error(kMsgMonthOutside);
  const std::int64_t a = round_half_away(*first);
  const std::int64_t b = round_half_away(*last);
  if (a > b) return call_error(kMsgFirstAfterSecond);
  if (!flags) return ExprValue(0.0);
  for (std::int64_t m = a; m <= b; ++m) {
    if (m < 1 || (*flags)[static_cast<std::size_t>(m - 1)] != set) return ExprValue(0.0);
  }
  return ExprValue(1.0);
}

}  // namespace

CallResult ta(BuiltinContext& context, BuiltinArgs args) {
  return months_all_set<Byte>(args, context.request().month_rights, 1);
}

CallResult tafacts(BuiltinContext& context, BuiltinArgs args) {
  return months_all_set<bool>(args, context.policy().fact_months, true);
}

CallResult pw(BuiltinContext& context, BuiltinArgs args) {
  auto name = text_arg(args, 0);
  if (!name) return std::unexpected(std::move(name.error()));
  auto key_text = text_arg(args, 1);
  if (!key_text) return std::unexpected(std::move(key_text.error()));
  std::string key(trim_blanks(*key_text));
  if (key.empty()) key = " ";
  // Telling whether a key fits a user lets a program guess keys: only a user administrator may.
  const RightsTable* table = context.stores().rights_table;
  if (table == nullptr || !context.request().requester_admin()) return ExprValue(0.0);
  // The users are looked at one by one.
  if (!context.work_meter().charge(1 + table->size())) return call_error("");
  return ExprValue(static_cast<double>(find_user_rights(*table, *name, key)));
}

CallResult ver() { return ExprValue(4.4); }

CallResult hz() { return ExprValue(0.0); }

}  // namespace qor::builtin_body

// The results of the last facts statement (FOUND, SUCCESS, SELECTED, FACT_Y, FACT_M, FACT_D,
// FACT_F), the EXTRD values (GED, SED) and the journal listing fetched into EXTRD values (JF).
// GED keeps to the run's reach: the entries of the users' lists (TF, UF) are read back only by the
// run that wrote them, unless the run sees the users as an administrator does.
// The walk of JF's query and its writes are charged to the run's meter where they are made (the
// journal hook, the run's EXTRD writes).
#include <fmt/format.h>

#include <cmath>
#include <string>

#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/stores/facts_store.hpp"

namespace qor::builtin_body {
namespace {

using namespace builtin_text;

constexpr std::string_view kIoError = "I/O error";
constexpr std::string_view kNoElement = "NO ELEM";
// A listing longer than this is not fetched whole: the keys jf.1.. would fill EXTRD.DAT.
constexpr std::size_t kMaxListingLines = 100000;

bool is_no_extrd_number(double x) { return x > 3.14e27 && x < 3.15e27; }

// The (text, number) pair of a value as EXTRD keeps it.
std::pair<std::string, double> value_to_text_number(const ExprValue& value) {
  if (value.is_text()) return {std::string(value.text()), kNoNumber};
  return {std::string(), value.number()};
}

}  // namespace

CallResult facts_result(BuiltinContext& context, BuiltinCode code) {
  const FactsStore* store = context.stores().facts;
  if (store == nullptr) return ExprValue(0.0);
  switch (code) {
    case BuiltinCode::kFOUND:
      return ExprValue(static_cast<double>(store->match_count));
    case BuiltinCode::kSUCCESS:
      return ExprValue(store->found != 0 ? 1.0 : 0.0);
    case BuiltinCode::kSELECTED:
      return ExprValue(static_cast<double>(store->selection.size()));
    case BuiltinCode::kFACT_Y:
      return ExprValue(static_cast<double>(store->last_match_year));
    case BuiltinCode::kFACT_M:
      return ExprValue(static_cast<double>(store->last_match_month));
    default:
      return ExprValue(static_cast<double>(store->last_match_day));
  }
}

CallResult fact_f(BuiltinContext& context, BuiltinArgs args) {
  auto n = number_arg(args, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  if (std::fabs(*n) > 2147483647.0) return call_error(kMsgIntConversion);
  const FactsStore* store = context.stores().facts;
  if (store == nullptr) return ExprValue::of_text(kNoElement);
  return fact_field(*store, *n);
}

CallResult ged(BuiltinContext& context, BuiltinArgs args) {
  const std::string key = key_arg(args, 0);
  ExtrdRuntime* extrd = context.extrd();
  if (extrd == nullptr) return call_error(kMsgUnexpected);
  // The users' lists another run left (an administrator's UF or TF) are not the requester's to
  // read: they answer as an absent key does.
  if (context.reach().users_as_u && users_list_key(key) && !context.wrote_users_list_key(key)) {
    extrd->last_index = -1;
    return ExprValue(0.0);
  }
  ExtrdValue value = extrd_get(*extrd, key);
  if (is_no_extrd_number(value.number)) return ExprValue::of_text(value.text);
  return ExprValue(value.number);
}

CallResult sed(BuiltinContext& context, BuiltinArgs args) {
  const std::string key = key_arg(args, 0);
  const ExprValue value = args.size() >= 2 ? args[1] : ExprValue(0.0);
  auto extrd = context.ensure_extrd();
  if (!extrd) return std::unexpected(std::move(extrd.error()));
  if (*extrd == nullptr) return call_error(kMsgUnexpected);
  const auto [text, number] = value_to_text_number(value);
  if (auto put = context.extrd_write(key, text, number); !put) {
    return std::unexpected(std::move(put.error()));
  }
  return ExprValue(0.0);
}

CallResult jf(BuiltinContext& context, BuiltinArgs args) {
  auto query = text_arg(args, 0);
  if (!query) return std::unexpected(std::move(query.error()));
  std::optional<std::vector<std::string>> lines = context.journal_query(*query);
  // A walk the meter ended is no listing.
  if (context.work_meter().ended()) return call_error("");
  if (!lines) return ExprValue::of_text(kIoError);
  auto extrd = context.ensure_extrd();
  if (!extrd) return std::unexpected(std::move(extrd.error()));
  if (*extrd != nullptr) {
    if (lines->size() > kMaxListingLines) return ExprValue::of_text(kIoError);
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if (!context.extrd_write(fmt::format("jf.{}", i + 1), (*lines)[i], kNoNumber)) {
        return ExprValue::of_text(kIoError);
      }
    }
    if (!context.extrd_write("jf.N", "", static_cast<double>(lines->size()))) {
      return ExprValue::of_text(kIoError);
    }
  }
  if (lines->empty()) return ExprValue::of_text(kIoError);
  return ExprValue::of_text(lines->front());
}

}  // namespace qor::builtin_body

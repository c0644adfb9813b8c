// One-letter arrays: X(i) reads element i (i = 0: the largest index in use), X(i, a, b, ...)
// stores a, b, ... under i, i+1, .... Arrays are created on first touch (letter_array.hpp);
// indexes are bounded by 1000000 in magnitude before every read and every store. A failed store
// keeps the elements stored before it.
#include <cmath>

#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"

namespace qor::builtin_body {
namespace {

using namespace builtin_text;

constexpr double kIndexBound = 1000000.0;

CallResult array_read(const LetterArray& array, double x) {
  if (std::fabs(x) > kIndexBound) return call_error(kMsgIndexTooBig);
  std::int64_t n = round_half_away(x);
  if (n < 0) return call_error(kMsgIndexBelow0);
  if (n == 0) return ExprValue(static_cast<double>(array.last_index()));
  const ExprValue* found = array.find(n);
  return found == nullptr ? ExprValue(0.0) : *found;
}

CallResult array_write(LetterArray& array, double x, BuiltinArgs values) {
  for (const ExprValue& value : values) {
    if (std::fabs(x) > kIndexBound) return call_error(kMsgIndexTooBig);
    std::int64_t n = round_half_away(x);
    if (n < 1) return call_error(kMsgIndexBelow1);
    array.set(n, value);
    x += 1.0;
  }
  return ExprValue(x);
}

}  // namespace

CallResult array_access(BuiltinContext& context, char32_t letter, BuiltinArgs args) {
  if (!args[0].is_number()) return call_error(kMsgNotNumber);
  LetterArray& array = context.arrays()[letter];
  if (args.size() == 1) return array_read(array, args[0].number());
  return array_write(array, args[0].number(), args.subspan(1));
}

}  // namespace qor::builtin_body

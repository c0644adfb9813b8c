#include "shared/expr_value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace qor {

SharedText make_shared_text(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

const SharedText& shared_empty_text() {
  static const SharedText empty = make_shared_text("");
  return empty;
}

const std::string& ExprValue::text() const {
  static const std::string kEmpty;
  return text_ ? *text_ : kEmpty;
}

bool ExprValue::operator==(const ExprValue& other) const {
  if (is_text() != other.is_text()) return false;
  return is_text() ? *text_ == *other.text_ : number_ == other.number_;
}

ExprValue value_from_pair(const std::optional<std::string>& text, double number) {
  if (number == kNoNumber) return ExprValue::of_text(text ? *text : std::string_view());
  return ExprValue(number);
}

std::int64_t round_half_away(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::trunc(x >= 0.0 ? x + 0.5 : x - 0.5);
  // 2^63 is exact in a double; anything at or above it saturates.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string integer_text(double x) { return fmt::format("{}", round_half_away(x)); }

std::string value_as_key_text(const ExprValue& v) {
  return v.is_text() ? v.text() : integer_text(v.number());
}

}  // namespace qor

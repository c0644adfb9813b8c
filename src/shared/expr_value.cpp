#include "shared/expr_value.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "shared/error.hpp"

namespace qor {
namespace {

// The budget of the run on this thread, if any.
thread_local LongTextBudget* t_budget = nullptr;

// Out of the way of the short texts, nearly all of them, so that making one stays a few
// instructions.
[[gnu::cold, gnu::noinline]] void charge_budget(std::size_t bytes) {
  if (t_budget != nullptr) t_budget->charge(bytes);
}

void count_long_text(std::size_t bytes) {
  if (bytes > kLongTextBytes) [[unlikely]] {
    charge_budget(bytes);
  }
}

// shared_text_of, inline in the joins of append_text, which make most of the texts of a run.
[[gnu::always_inline]] inline SharedText text_of(std::string&& text) {
  count_long_text(text.size());
  return std::__make_shared<std::string, __gnu_cxx::_S_single>(std::move(text));
}

}  // namespace

LongTextBudget::LongTextBudget(Charge charge, void* owner)
    : charge_(charge), owner_(owner), outer_(t_budget) {
  t_budget = this;
}

LongTextBudget::~LongTextBudget() { t_budget = outer_; }

// Every text is made here as a string that is not itself const, so that append_text may grow
// one that nobody else holds yet.
SharedText make_shared_text(std::string_view text) {
  count_long_text(text.size());
  return std::__make_shared<std::string, __gnu_cxx::_S_single>(text);
}

SharedText shared_text_of(std::string&& text) { return text_of(std::move(text)); }

void ExprValue::append_text(std::string_view tail) {
  if (!text_) panic("append_text на числе");
  // A text only this value holds is seen by no one else: growing it changes no other value. What
  // it grows past kLongTextBytes is what it makes.
  if (text_.use_count() == 1) {
    auto& grown = const_cast<std::string&>(*text_);
    const std::size_t before = std::max(grown.size(), kLongTextBytes);
    grown.append(tail);
    if (grown.size() > before) [[unlikely]] {
      charge_budget(grown.size() - before);
    }
    return;
  }
  // Room for the rest of a chain of joins, which grows this new text in place.
  std::string joined;
  joined.reserve(text_->size() + tail.size() + 64);
  joined.append(*text_).append(tail);
  text_ = text_of(std::move(joined));
}

const SharedText& shared_empty_text() {
  static const SharedText empty = make_shared_text("");
  return empty;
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
  // Well inside the range the sum is the one below and the conversion truncates as trunc does.
  if (std::fabs(x) < 4503599627370496.0) {
    return static_cast<std::int64_t>(x >= 0.0 ? x + 0.5 : x - 0.5);
  }
  if (std::isnan(x)) return 0;
  const double r = std::trunc(x >= 0.0 ? x + 0.5 : x - 0.5);
  // 2^63 is exact in a double; anything at or above it saturates.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string integer_text(double x) {
  std::array<char, 24> digits;  // a signed 64-bit integer takes at most 20
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), round_half_away(x));
  return std::string(digits.data(), end.ptr);
}

std::string value_as_key_text(const ExprValue& v) {
  return v.is_text() ? v.text() : integer_text(v.number());
}

}  // namespace qor

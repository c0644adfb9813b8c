// The one kind of value of the form language: a 64-bit float or an immutable text shared by
// reference count. Copying a value shares its text; nothing changes a text another value holds
// (append_text grows only a text no one shares). There is
// no empty value: a default value is the number 0, and the empty text is an ordinary text.
// Also the conversions the language allows between numbers and texts. Nothing here fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

// Immutable UTF-8 text shared between values, variable cells and stores; never null in a value.
// Values live and die on the engine's thread alone (no other thread reads a value, a variable
// or a store), so the count of holders is a plain one: a run copies texts at every step, and a
// locked count would cost each copy more than the step itself.
using SharedText = std::__shared_ptr<const std::string, __gnu_cxx::_S_single>;

SharedText make_shared_text(std::string_view text);
// The same of a string of its own, taken over without a copy.
SharedText shared_text_of(std::string&& text);
// The one process-wide empty text (cells of a new variable table all refer to it).
const SharedText& shared_empty_text();

// Stands in the number field of a (text, number) pair whose value is a text.
inline constexpr double kNoNumber = 3.14159265358e27;

class ExprValue {
 public:
  ExprValue() = default;  // the number 0
  explicit ExprValue(double number) : number_(number) {}
  explicit ExprValue(SharedText text) : number_(kNoNumber), text_(std::move(text)) {
    if (!text_) text_ = shared_empty_text();
  }

  static ExprValue of_number(double number) { return ExprValue(number); }
  static ExprValue of_text(std::string_view text) { return ExprValue(make_shared_text(text)); }
  // A string made for the value is taken over, not copied.
  static ExprValue of_text(std::string&& text) {
    return ExprValue(shared_text_of(std::move(text)));
  }
  static ExprValue of_text(const char* text) { return of_text(std::string_view(text)); }

  bool is_number() const { return !text_; }
  bool is_text() const { return static_cast<bool>(text_); }

  // The number; for a text value this is kNoNumber, which is also its pair number field.
  double number() const { return number_; }
  // The text; empty for a number value.
  const std::string& text() const { return text_ ? *text_ : kNoText; }
  // The shared text; null for a number value.
  const SharedText& shared_text() const { return text_; }
  // The shared text taken out of a value that is done with; null for a number.
  SharedText take_shared_text() && { return std::move(text_); }

  // Truth for "&", "|" and "~": a non-empty text, a non-zero number (not-a-number is true).
  bool is_true() const { return text_ ? !text_->empty() : number_ != 0.0; }

  // The text with the tail after it: grown in place when this value alone holds its text (a
  // value in the making), else a new text. Only for a text value.
  void append_text(std::string_view tail);
  // Same kind and equal number (==) or equal text bytes.
  bool operator==(const ExprValue& other) const;

 private:
  inline static const std::string kNoText;

  double number_ = 0.0;
  SharedText text_;
};

// Number field of the (text, number) pair of a value: the number, or kNoNumber for a text.
inline double pair_number(const ExprValue& v) { return v.number(); }
// Text field of the pair: the text, or empty for a number.
inline const std::string& pair_text(const ExprValue& v) { return v.text(); }
// The value a pair stands for: a text when the number is kNoNumber (an absent text reads as
// empty), else the number.
ExprValue value_from_pair(const std::optional<std::string>& text, double number);

// Rounds half away from zero to a signed 64-bit integer; saturates beyond the range; NaN is 0.
std::int64_t round_half_away(double x);
// The rounded integer written in decimal ("-" when negative, no leading zeros).
std::string integer_text(double x);
// A text unchanged, a number through integer_text (account references, file names).
std::string value_as_key_text(const ExprValue& v);

}  // namespace qor

// The one kind of value of the form language: a 64-bit float or an immutable text shared by
// reference count. Copying a value shares its text; nothing changes a text another value holds
// (append_text grows only a text no one shares). There is
// no empty value: a default value is the number 0, and the empty text is an ordinary text.
// Also the conversions the language allows between numbers and texts, and the one place where a
// long text made on a run's thread is charged to that run. Nothing here fails.
#pragma once

#include <cstddef>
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

// A text longer than this is more than a variable holds (255 characters of two bytes at most):
// only what a run keeps elsewhere (arrays, stores, its value) can be that long.
inline constexpr std::size_t kLongTextBytes = 512;
// The bytes of text a step reads or writes for one unit of a run's work (shared/work_meter.hpp).
inline constexpr std::size_t kTextBytesPerUnit = 64;

// What the long texts made on this thread are charged to while it lives: a run sets up its own
// for its whole life (a run inside it sets up one in turn, and the outer one is back when that
// ends). Every text is made below (make_shared_text, shared_text_of, the growth of append_text),
// so a text of more than kLongTextBytes that anything in the run makes (a built-in, an operator, a
// statement, a store's setter) is counted, with no check of its own to forget. A maker cannot
// fail: a charge that passes the run's bound ends the run, which notices at its next step. Without
// a budget on the thread (work outside a run, other threads) a text is free.
class LongTextBudget {
 public:
  // Called with the bytes of every long text made, or added to one, on the thread.
  using Charge = void (*)(void* owner, std::size_t bytes);

  LongTextBudget(Charge charge, void* owner);
  LongTextBudget(const LongTextBudget&) = delete;
  LongTextBudget& operator=(const LongTextBudget&) = delete;
  ~LongTextBudget();

  void charge(std::size_t bytes) const { charge_(owner_, bytes); }

 private:
  Charge charge_;
  void* owner_;
  LongTextBudget* outer_;
};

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

#include "shared/expr_value.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "shared/encoding.hpp"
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

// A new block of a string of its own, counted as the texts made on the thread are.
[[gnu::always_inline]] inline TextBlock* block_of(std::string&& text) {
  count_long_text(text.size());
  auto* block = new TextBlock();
  block->text = std::move(text);
  return block;
}

TextBlock* block_of(std::string_view text) {
  count_long_text(text.size());
  auto* block = new TextBlock();
  block->text.assign(text);
  return block;
}

std::uint32_t counted(std::size_t chars) { return static_cast<std::uint32_t>(chars); }

}  // namespace

SharedText adopt_block(TextBlock* block) {
  SharedText text;
  text.block_ = block;
  return text;
}

LongTextBudget::LongTextBudget(Charge charge, void* owner)
    : charge_(charge), owner_(owner), outer_(t_budget) {
  t_budget = this;
}

LongTextBudget::~LongTextBudget() { t_budget = outer_; }

void SharedText::free_block(TextBlock* block) { delete block; }

std::size_t SharedText::chars() const {
  if (block_->chars == TextBlock::kUncounted) block_->chars = counted(utf8_length(block_->text));
  return block_->chars;
}

// Every text is made here, so that append_text may grow one that nobody else holds yet.
SharedText make_shared_text(std::string_view text) { return adopt_block(block_of(text)); }

SharedText shared_text_of(std::string&& text) { return adopt_block(block_of(std::move(text))); }

const SharedText& shared_empty_text() {
  // Never destroyed, so that a text outliving the end of the process never meets a freed block.
  static const SharedText* const empty = new SharedText(make_shared_text(""));
  return *empty;
}

TextBlock* TextHandle::new_block(std::string_view text) { return block_of(text); }

TextHandle TextHandle::of(std::string&& text) {
  TextHandle handle;
  if (text.size() <= kInlineTextBytes) {
    handle.set_inline(text);
  } else {
    handle.set_block(block_of(std::move(text)));
    handle.set_tag(kShared);
  }
  return handle;
}

std::size_t TextHandle::counted_chars() const {
  if (is_shared()) {
    TextBlock* b = block();
    if (b->chars == TextBlock::kUncounted) b->chars = counted(utf8_length(b->text));
    return b->chars;
  }
  return utf8_length(view());
}

SharedText TextHandle::to_shared() const {
  if (is_shared()) {
    ++block()->holders;
    return adopt_block(block());
  }
  return make_shared_text(view());
}

SharedText TextHandle::take_shared() && {
  if (!is_shared()) return to_shared();
  TextBlock* b = block();
  set_tag(kNone);
  return adopt_block(b);
}

void TextHandle::append_beyond(std::string_view tail) {
  const std::uint8_t t = tag();
  if (t <= kInlineTextBytes) {
    // Room for the rest of a chain of joins, which grows this new block in place.
    std::string joined;
    joined.reserve(t + tail.size() + 64);
    joined.append(bytes(), t).append(tail);
    set_block(block_of(std::move(joined)));
    set_tag(kShared);
    return;
  }
  if (t != kShared) panic("append_text на числе");
  TextBlock* b = block();
  // A block only this text holds is seen by no one else: growing it changes no other value. What
  // it grows past kLongTextBytes is what it makes.
  if (b->holders == 1) {
    const std::size_t before = std::max(b->text.size(), kLongTextBytes);
    if (b->chars != TextBlock::kUncounted) b->chars = counted(b->chars + utf8_length(tail));
    b->text.append(tail);
    if (b->text.size() > before) [[unlikely]] {
      charge_budget(b->text.size() - before);
    }
    return;
  }
  std::string joined;
  joined.reserve(b->text.size() + tail.size() + 64);
  joined.append(b->text).append(tail);
  TextBlock* grown = block_of(std::move(joined));
  if (b->chars != TextBlock::kUncounted) grown->chars = counted(b->chars + utf8_length(tail));
  SharedText::release(b);
  set_block(grown);
}

void TextHandle::keep_prefix(std::size_t bytes, std::size_t chars) {
  const std::uint8_t t = tag();
  if (t <= kInlineTextBytes) {
    set_tag(static_cast<std::uint8_t>(std::min<std::size_t>(bytes, t)));
    return;
  }
  if (t != kShared) return;
  TextBlock* b = block();
  if (bytes >= b->text.size()) return;
  if (b->holders == 1 && bytes > kInlineTextBytes) {
    b->text.resize(bytes);
    b->chars = counted(chars);
    count_long_text(bytes);
    return;
  }
  TextHandle kept = of(std::string_view(b->text).substr(0, bytes));
  if (kept.is_shared()) kept.block()->chars = counted(chars);
  *this = std::move(kept);
}

void ExprValue::not_a_text() { panic("append_text на числе"); }

bool ExprValue::operator==(const ExprValue& other) const {
  if (is_text() != other.is_text()) return false;
  return is_text() ? text() == other.text() : number_ == other.number_;
}

ExprValue value_from_pair(const std::optional<std::string>& text, double number) {
  if (number == kNoNumber) return ExprValue::of_text(text ? std::string_view(*text) : "");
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
  return v.is_text() ? std::string(v.text()) : integer_text(v.number());
}

}  // namespace qor

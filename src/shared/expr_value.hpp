// The one kind of value of the form language: a 64-bit float or an immutable text. A text of up
// to kInlineTextBytes bytes is held in the value itself (and so in a variable cell), without an
// allocation; a longer one lives in a block shared by reference count, which knows its character
// count once asked. Copying a value shares its block; nothing changes a text another value holds
// (append_text grows only a block no one shares). There is no empty value: a default value is
// the number 0, and the empty text is an ordinary text.
// Also the conversions the language allows between numbers and texts, and the one place where a
// long text made on a run's thread is charged to that run. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qor {

// A text longer than this is more than a variable holds (255 characters of two bytes at most):
// only what a run keeps elsewhere (arrays, stores, its value) can be that long.
inline constexpr std::size_t kLongTextBytes = 512;
// The bytes of text a step reads or writes for one unit of a run's work (shared/work_meter.hpp).
inline constexpr std::size_t kTextBytesPerUnit = 64;
// The longest text a value or a variable cell holds in place.
inline constexpr std::size_t kInlineTextBytes = 15;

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

// The heap block of a text, made only below. Values live and die on the engine's thread alone
// (no other thread reads a value, a variable or a store), so the count of holders is a plain one:
// a run copies texts at every step, and a locked count would cost each copy more than the step.
struct TextBlock {
  static constexpr std::uint32_t kUncounted = UINT32_MAX;

  std::uint32_t holders = 1;
  std::uint32_t chars = kUncounted;  // the character count, once counted
  std::string text;
};

// Immutable UTF-8 text shared between values, variable cells and stores; never null in a value.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::nullptr_t) {}  // NOLINT: a null text, as a pointer would be
  SharedText(const SharedText& other) : block_(other.block_) { hold(); }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(const SharedText& other) {
    SharedText copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedText() { release(block_); }

  const std::string& operator*() const { return block_->text; }
  const std::string* operator->() const { return &block_->text; }
  const std::string* get() const { return block_ != nullptr ? &block_->text : nullptr; }
  explicit operator bool() const { return block_ != nullptr; }
  long use_count() const { return block_ != nullptr ? block_->holders : 0; }
  void reset() { SharedText().swap(*this); }
  void swap(SharedText& other) noexcept { std::swap(block_, other.block_); }
  // The character count of the text, counted at the first ask and kept.
  std::size_t chars() const;

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.block_ == b.block_; }

 private:
  friend class TextHandle;
  friend SharedText adopt_block(TextBlock* block);

  void hold() const {
    if (block_ != nullptr) ++block_->holders;
  }
  static void release(TextBlock* block) {
    if (block != nullptr && --block->holders == 0) free_block(block);
  }
  static void free_block(TextBlock* block);

  TextBlock* block_ = nullptr;
};

SharedText make_shared_text(std::string_view text);
// The same of a string of its own, taken over without a copy.
SharedText shared_text_of(std::string&& text);
// The one process-wide empty shared text.
const SharedText& shared_empty_text();

// The text of a value or of a variable cell: up to kInlineTextBytes bytes in place, else a shared
// block; or no text at all (a number value). 16 bytes, copied as bytes when in place.
class TextHandle {
 public:
  // The empty text, in place.
  TextHandle() noexcept : w_{0, 0} {}
  // A shared text kept shared; null reads as the empty text.
  TextHandle(SharedText text) noexcept : w_{0, 0} {  // NOLINT: every shared text is a text
    if (text) {
      set_block(std::exchange(text.block_, nullptr));
      set_tag(kShared);
    }
  }
  // No text: what a number value holds.
  struct NoText {};
  explicit TextHandle(NoText) noexcept : w_{0, kNoneWord} {}
  static TextHandle none() { return TextHandle(NoText{}); }
  // The bytes in place when they fit, else in a new block.
  static TextHandle of(std::string_view text) {
    TextHandle handle;
    if (text.size() <= kInlineTextBytes) {
      handle.set_inline(text);
    } else {
      handle.set_block(new_block(text));
      handle.set_tag(kShared);
    }
    return handle;
  }
  // The string in place when it fits, else taken over as a new block.
  static TextHandle of(std::string&& text);

  TextHandle(const TextHandle& other) noexcept : w_{other.w_[0], other.w_[1]} {
    if (is_shared()) ++block()->holders;
  }
  TextHandle(TextHandle&& other) noexcept : w_{other.w_[0], other.w_[1]} {
    other.w_[1] = kNoneWord;
  }
  TextHandle& operator=(const TextHandle& other) noexcept {
    if (other.is_shared()) ++other.block()->holders;
    drop();
    w_[0] = other.w_[0];
    w_[1] = other.w_[1];
    return *this;
  }
  TextHandle& operator=(TextHandle&& other) noexcept {
    if (this != &other) {
      drop();
      w_[0] = other.w_[0];
      w_[1] = other.w_[1];
      other.w_[1] = kNoneWord;
    }
    return *this;
  }
  ~TextHandle() { drop(); }

  bool has_text() const { return tag() != kNone; }
  bool is_shared() const { return tag() == kShared; }
  std::string_view view() const {
    const std::uint8_t t = tag();
    if (t <= kInlineTextBytes) return {bytes(), t};
    if (t == kShared) return block()->text;
    return {};
  }
  std::string_view operator*() const { return view(); }
  std::size_t size() const { return view().size(); }
  // The character count (a text in place is counted at once, a block once and kept).
  std::size_t chars() const {
    const std::uint8_t t = tag();
    if (t <= kInlineTextBytes) {
      // A text of one byte a character, nearly every one, by its bytes.
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::uint64_t low = t >= 8 ? w_[0] : w_[0] & ((std::uint64_t{1} << (8 * t)) - 1);
      const std::uint64_t high = t <= 8 ? 0 : w_[1] & ((std::uint64_t{1} << (8 * (t - 8))) - 1);
      if (((low | high) & kHigh) == 0) return t;
    }
    return counted_chars();
  }
  // The character count of a block that has counted it; none for any other text.
  std::optional<std::size_t> known_chars() const {
    if (!is_shared() || block()->chars == TextBlock::kUncounted) return std::nullopt;
    return block()->chars;
  }
  // The shared text: the block itself, or a new one of the text in place.
  SharedText to_shared() const;
  // The same of a text that is done with: its block handed over as it is.
  SharedText take_shared() &&;
  // The holders of the block; 0 for a text in place.
  long block_holders() const { return is_shared() ? block()->holders : 0; }

  // The same text held the same way: one block, or equal bytes in place.
  bool operator==(const TextHandle& other) const {
    if (tag() != other.tag()) return false;
    if (is_shared()) return block() == other.block();
    return view() == other.view();
  }

  // The text with the tail after it: in place while it fits, grown in its block when no one else
  // holds the block (a text in the making), else a new block.
  void append(std::string_view tail) {
    const std::uint8_t t = tag();
    if (t + tail.size() <= kInlineTextBytes) {
      copy_short(bytes() + t, tail.data(), tail.size());
      set_tag(static_cast<std::uint8_t>(t + tail.size()));
      return;
    }
    append_beyond(tail);
  }
  // Keeps the first `bytes` bytes, `chars` characters: in place, in a block no one else holds,
  // else as a new text. What is kept is charged as a text made.
  void keep_prefix(std::size_t bytes, std::size_t chars);

 private:
  // The bytes in place are the first 15 of the two words (little-endian), the tag their last.
  static constexpr int kTagShift = 56;
  static constexpr std::uint64_t kBelowTag = (std::uint64_t{1} << kTagShift) - 1;
  static constexpr std::uint8_t kShared = 0x80;
  static constexpr std::uint8_t kNone = 0xFF;
  static constexpr std::uint64_t kNoneWord = std::uint64_t{kNone} << kTagShift;

  void append_beyond(std::string_view tail);
  std::size_t counted_chars() const;
  static TextBlock* new_block(std::string_view text);
  std::uint8_t tag() const { return static_cast<std::uint8_t>(w_[1] >> kTagShift); }
  void set_tag(std::uint8_t tag) {
    w_[1] = (w_[1] & kBelowTag) | (std::uint64_t{tag} << kTagShift);
  }
  const char* bytes() const { return reinterpret_cast<const char*>(w_); }
  char* bytes() { return reinterpret_cast<char*>(w_); }
  TextBlock* block() const {
    return reinterpret_cast<TextBlock*>(static_cast<std::uintptr_t>(w_[0]));
  }
  void set_block(TextBlock* b) { w_[0] = reinterpret_cast<std::uintptr_t>(b); }
  void set_inline(std::string_view text) {
    w_[0] = 0;
    w_[1] = 0;
    copy_short(bytes(), text.data(), text.size());
    set_tag(static_cast<std::uint8_t>(text.size()));
  }
  // At most kInlineTextBytes bytes, in a few moves rather than a call of memcpy.
  static void copy_short(char* to, const char* from, std::size_t n) {
    if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n >= 2) {
      std::memcpy(to, from, 2);
      std::memcpy(to + n - 2, from + n - 2, 2);
    } else if (n == 1) {
      *to = *from;
    }
  }
  void drop() {
    if (is_shared()) SharedText::release(block());
  }

  // Words, not bytes: a store of a value's text then never stands for a store into anything else.
  std::uint64_t w_[2];
};
static_assert(sizeof(TextHandle) == 16);

// Stands in the number field of a (text, number) pair whose value is a text.
inline constexpr double kNoNumber = 3.14159265358e27;

class ExprValue {
 public:
  ExprValue() : text_(TextHandle::NoText{}) {}  // the number 0
  explicit ExprValue(double number) : number_(number), text_(TextHandle::NoText{}) {}
  explicit ExprValue(SharedText text) : number_(kNoNumber), text_(std::move(text)) {}
  explicit ExprValue(TextHandle text) : number_(kNoNumber), text_(std::move(text)) {
    if (!text_.has_text()) text_ = TextHandle();
  }

  static ExprValue of_number(double number) { return ExprValue(number); }
  static ExprValue of_text(std::string_view text) { return ExprValue(TextHandle::of(text)); }
  // A string made for the value is taken over, not copied (or its bytes kept in place).
  static ExprValue of_text(std::string&& text) {
    return ExprValue(TextHandle::of(std::move(text)));
  }
  static ExprValue of_text(const char* text) { return of_text(std::string_view(text)); }

  bool is_number() const { return !text_.has_text(); }
  bool is_text() const { return text_.has_text(); }

  // The number; for a text value this is kNoNumber, which is also its pair number field.
  double number() const { return number_; }
  // The text; empty for a number value.
  std::string_view text() const { return text_.view(); }
  // The character count of the text; 0 for a number value.
  std::size_t text_chars() const { return text_.has_text() ? text_.chars() : 0; }
  // How the text is held (none for a number value).
  const TextHandle& text_handle() const { return text_; }
  // The text taken out of a value that is done with; no text for a number.
  TextHandle take_text() && { return std::move(text_); }
  // The text as a shared text (a new block for a text held in place); null for a number.
  SharedText to_shared_text() const { return is_text() ? text_.to_shared() : SharedText(); }
  // The same taken out of a value that is done with.
  SharedText take_shared_text() && {
    return is_text() ? std::move(text_).take_shared() : SharedText();
  }

  // Truth for "&", "|" and "~": a non-empty text, a non-zero number (not-a-number is true).
  bool is_true() const { return is_text() ? !text_.view().empty() : number_ != 0.0; }

  // The text with the tail after it: in place while it fits, grown in place when this value
  // alone holds its block (a value in the making), else a new text. Only for a text value.
  void append_text(std::string_view tail) {
    if (!text_.has_text()) [[unlikely]]
      not_a_text();
    text_.append(tail);
  }
  // Same kind and equal number (==) or equal text bytes.
  bool operator==(const ExprValue& other) const;

 private:
  [[noreturn]] static void not_a_text();

  double number_ = 0.0;
  TextHandle text_;
};
static_assert(sizeof(ExprValue) == 24);

// Number field of the (text, number) pair of a value: the number, or kNoNumber for a text.
inline double pair_number(const ExprValue& v) { return v.number(); }
// Text field of the pair: the text, or empty for a number.
inline std::string_view pair_text(const ExprValue& v) { return v.text(); }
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

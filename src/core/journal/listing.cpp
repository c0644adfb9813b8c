// The lines of one operation in a journal listing: the table form (date, amount and levels of
// the operation kind, wrapped onto continuation lines, then the text and filler lines) and the
// one-line O form, written either as texts of an answer or straight as answer file bytes.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "core/journal/query.hpp"
#include "shared/encoding.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {

namespace {

constexpr std::size_t kLevelArea = 55;  // characters of levels a line may hold
constexpr std::string_view kIndent = "                     ";  // 21 blanks under date and amount
constexpr std::string_view kListingDot = "\u00B7";
constexpr std::string_view kNulMark = "\u25A0";
constexpr Byte kDotByte = 0xFA;      // "·" in Cp866
constexpr Byte kNulMarkByte = 0xFE;  // "■" in Cp866

// Builds the lines of one operation in one buffer kept for the thread and hands each finished
// line to the answer as a copy of exactly its length: a listing holds hundreds of thousands of
// lines, and a line allocated once at its own size costs least to make, keep and free. A pending
// text of the answer begins the first line.
class TextSink {
 public:
  explicit TextSink(DirectiveAnswer& answer) : answer_(answer), line_(scratch()) {
    line_.clear();
    if (answer_.pending) {
      line_.append(*answer_.pending);
      answer_.pending.reset();
    }
  }

  void text(std::string_view text) { line_.append(text); }
  void text(char c) { line_ += c; }
  void bytes(BytesView bytes) { cp866_append(bytes, line_); }
  void dot() { line_.append(kListingDot); }
  void nul_mark() { line_.append(kNulMark); }

  void push() {
    answer_.lines.emplace_back(line_);
    line_.clear();
  }

  void push_empty() { answer_.lines.emplace_back(); }

 private:
  static std::string& scratch() {
    thread_local std::string buffer = [] {
      std::string b;
      b.reserve(512);
      return b;
    }();
    return buffer;
  }

  DirectiveAnswer& answer_;
  std::string& line_;
};

// Writes the lines straight as the answer file takes them: Cp866, every LF a record carries
// written as CR LF (as the answer writer does with a text line), each line closed by CR LF.
class EncodedSink {
 public:
  explicit EncodedSink(Bytes& out) : out_(out) {}

  void text(std::string_view text) {
    // The listing's own texts (amounts, dates, blanks) are plain ASCII without line feeds: they go
    // in as they are; anything else is encoded and its line feeds widened.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && c != '\n';
    });
    if (plain) {
      out_.append(as_bytes(text));
      return;
    }
    bytes(to_cp866_bytes(text));
  }
  void text(char c) {
    if (c == '\n') {
      push();
    } else {
      out_.push_back(static_cast<Byte>(c));
    }
  }
  void bytes(BytesView bytes) {
    if (bytes.empty()) return;
    while (const void* at = std::memchr(bytes.data(), '\n', bytes.size())) {
      const auto lf = static_cast<std::size_t>(static_cast<const Byte*>(at) - bytes.data());
      out_.append(bytes.substr(0, lf));
      out_.append(as_bytes("\r\n"));
      bytes.remove_prefix(lf + 1);
    }
    out_.append(bytes);
  }
  void dot() { out_.push_back(kDotByte); }
  void nul_mark() { out_.push_back(kNulMarkByte); }
  void push() { out_.append(as_bytes("\r\n")); }
  void push_empty() { push(); }

 private:
  Bytes& out_;
};

// Writes the levels of one record, wrapping onto continuation lines while any are left.
template <class Sink>
class LevelWriter {
 public:
  LevelWriter(Sink& sink, std::uint64_t lines_per_operation, bool o_form)
      : sink_(sink),
        continuation_left_(lines_per_operation >= 2 ? lines_per_operation - 2 : 0),
        o_form_(o_form) {}

  void write_levels(const JournalRecord& record) {
    for (int level = 1; level <= kJournalCasLevels && !stopped_; ++level) {
      const BytesView text = record.cas_level_bytes(level);
      if (text.empty()) break;
      if (text[0] == '<' || text[0] == '>') continue;
      if (text[0] == '?') {
        write_parameter(record, level);
      } else if (o_form_) {
        write_o_level(text);
      } else {
        write_table_level(text);
      }
    }
  }

  std::uint64_t continuations() const { return continuations_; }

 private:
  // A new line under the levels; false when the record has used all its lines.
  bool wrap() {
    if (continuation_left_ == 0) return false;
    sink_.push();
    sink_.text(kIndent);
    --continuation_left_;
    ++continuations_;
    column_ = 0;
    return true;
  }

  // Raises the column by one; past the level area nothing more of the record is written.
  bool take_column() {
    if (++column_ > kLevelArea) stopped_ = true;
    return !stopped_;
  }

  void write_table_level(BytesView text) {
    if (text.size() + column_ >= kLevelArea) wrap();
    std::size_t from = 0;  // start of the run of bytes not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
      const Byte b = text[i];
      if (b == 0 || b == '\\') {
        sink_.bytes(text.substr(from, i - from));
        from = i + 1;
        continue;
      }
      if (!take_column()) {
        sink_.bytes(text.substr(from, i - from));
        return;
      }
    }
    sink_.bytes(text.substr(from));
    if (take_column()) sink_.text(' ');
  }

  void write_o_level(BytesView text) {
    if (!take_column()) return;
    std::size_t from = 0;  // start of the run of bytes not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != 0 && text[i] != '\\') continue;
      sink_.bytes(text.substr(from, i - from));
      if (text[i] == 0) sink_.nul_mark();
      from = i + 1;
    }
    sink_.bytes(text.substr(from));
    sink_.dot();
  }

  void write_parameter(const JournalRecord& record, int level) {
    const BytesView name = record.cas_parameter_name(level);
    const BytesView value = record.cas_parameter_value(level);
    const std::size_t name_field = name.size() + 1;  // the "?" and the name
    if (name_field + column_ + 11 >= kLevelArea - 1 && !wrap()) return;
    if (o_form_) {
      sink_.dot();
      sink_.bytes(name);
      sink_.dot();
      sink_.bytes(value);
      sink_.dot();
    } else {
      sink_.bytes(name);
      sink_.text(' ');
      sink_.bytes(value);
      sink_.text(' ');
    }
    column_ += name.size() + value.size() + 2;
    if (o_form_ && column_ > kLevelArea) stopped_ = true;
  }

  Sink& sink_;
  std::uint64_t continuation_left_;
  std::uint64_t continuations_ = 0;
  std::size_t column_ = 0;
  bool stopped_ = false;
  bool o_form_;
};

// The text of the O form: the free part without its trailing blanks, then the tail.
template <class Sink>
void write_o_form_text(BytesView text, Sink& sink) {
  const std::size_t mark = text.find(kDotByte);
  if (mark == BytesView::npos) {
    sink.bytes(text);
    return;
  }
  BytesView head = text.substr(0, mark);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  sink.bytes(head);
  sink.bytes(text.substr(mark));
}

template <class Sink>
void write_number(int value, Sink& sink) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  sink.text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// "dd.mm": the day right-aligned in two characters, the month in two digits.
template <class Sink>
void write_date(int day, int month, Sink& sink) {
  if (day >= 0 && day <= 99) {
    sink.text(day < 10 ? ' ' : static_cast<char>('0' + day / 10));
    sink.text(static_cast<char>('0' + day % 10));
  } else {
    sink.text(fmt::format("{:>2}", day));
  }
  sink.text('.');
  sink.text(static_cast<char>('0' + month / 10));
  sink.text(static_cast<char>('0' + month % 10));
}

template <class Sink>
void write_operation(const JournalQueryContext& context, Sink& sink, const JournalRecord& record,
                     int month, bool o_form) {
  const int day = static_cast<std::int8_t>(record.day());
  LevelWriter<Sink> levels(sink, context.lines_per_operation, o_form);
  if (o_form) {
    sink.text("O MC=");
    write_number(month, sink);
    if (const int pd = static_cast<std::int8_t>(record.pd()); pd != 0) {
      sink.text(" PD=");
      write_number(pd, sink);
    }
    sink.text(" DC=");
    write_number(day, sink);
    sink.text(' ');
    sink.text(format_fixed(record.amount(), 5, 2));
    sink.text(' ');
    sink.dot();
    levels.write_levels(record);
    sink.dot();
    sink.dot();
    write_o_form_text(record.text_bytes(), sink);
    sink.dot();
    sink.push();
    return;
  }
  write_date(day, month, sink);
  sink.text(fst_format(record.amount(), 15, 2, context.amount_decimals, context.amount_separators));
  sink.text(' ');
  levels.write_levels(record);
  sink.push();
  sink.dot();
  sink.text(kIndent);
  sink.bytes(record.text_bytes());
  sink.push();
  for (std::uint64_t lines = 2 + levels.continuations(); lines < context.lines_per_operation;
       ++lines) {
    sink.push_empty();
  }
}

}  // namespace

void format_journal_lines(const JournalQueryContext& context, DirectiveAnswer& answer,
                          const JournalRecord& record, int month, bool o_form) {
  TextSink sink(answer);
  write_operation(context, sink, record, month, o_form);
}

void encode_journal_lines(const JournalQueryContext& context, Bytes& out,
                          const JournalRecord& record, int month, bool o_form) {
  EncodedSink sink(out);
  write_operation(context, sink, record, month, o_form);
}

}  // namespace qor

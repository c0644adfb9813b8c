// The lines of one operation in a journal listing: the table form (date, amount and levels of
// the operation kind, wrapped onto continuation lines, then the text and filler lines) and the
// one-line O form, written either as texts of an answer or straight as answer file bytes.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/journal/query.hpp"
#include "shared/encoding.hpp"
#include "shared/error.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {

namespace {

constexpr std::size_t kLevelArea = 55;  // characters of levels a line may hold
constexpr char kIndent[] = "                     ";  // 21 blanks under date and amount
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
  template <std::size_t N>
  void literal(const char (&text)[N]) {
    line_.append(text, N - 1);
  }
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
// written as CR LF (as the answer writer does with a text line), each line closed by CR LF. It
// writes into room made before (see kOperationRoom), so no piece checks for room: a month's
// listing is millions of small pieces.
class EncodedSink {
 public:
  explicit EncodedSink(Byte* at) : at_(at) {}

  void text(std::string_view text) {
    // The listing's own texts (amounts, dates, blanks) are plain ASCII: they go in as they are;
    // anything else is encoded first.
    const BytesView plain = as_bytes(text);
    if (std::all_of(plain.begin(), plain.end(), [](Byte b) { return b < 0x80; })) {
      bytes(plain);
    } else {
      bytes(to_cp866_bytes(text));
    }
  }
  void text(char c) {
    if (c == '\n') *at_++ = '\r';
    *at_++ = static_cast<Byte>(c);
  }
  // Eight bytes at a time while none of them is a line feed; the last word of a text may overlap
  // the one before it.
  void bytes(BytesView bytes) {
    const Byte* from = bytes.data();
    const Byte* const end = from + bytes.size();
    Byte* at = at_;
    if (bytes.size() >= 8) {
      for (; end - from >= 8; from += 8, at += 8) {
        if (!copy_word(from, at)) break;
      }
      if (from != end && end - from < 8 && copy_word(end - 8, at - (8 - (end - from)))) {
        at += end - from;
        from = end;
      }
    }
    for (; from != end; ++from) {
      if (*from == '\n') *at++ = '\r';
      *at++ = *from;
    }
    at_ = at;
  }
  template <std::size_t N>
  void literal(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  void dot() { *at_++ = kDotByte; }
  void nul_mark() { *at_++ = kNulMarkByte; }
  void push() {
    *at_++ = '\r';
    *at_++ = '\n';
  }

  Byte* end() const { return at_; }

 private:
  // Copies the eight bytes at `from` unless one of them is a line feed.
  static bool copy_word(const Byte* from, Byte* to) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    std::uint64_t word;
    std::memcpy(&word, from, 8);
    const std::uint64_t lf = word ^ (kOnes * '\n');
    if (((lf - kOnes) & ~lf & kHighs) != 0) return false;
    std::memcpy(to, &word, 8);
    return true;
  }

  Byte* at_;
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
    sink_.literal(kIndent);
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
    // Most levels are a name with nothing to leave out that fits the line with its blank.
    if (column_ + text.size() < kLevelArea &&
        std::none_of(text.begin(), text.end(), [](Byte b) { return b == 0 || b == '\\'; })) {
      sink_.bytes(text);
      sink_.text(' ');
      column_ += text.size() + 1;
      return;
    }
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

// The most bytes the lines of one operation take before its filler lines: every byte of the
// record twice (a line feed is written as CR LF), the amount (a double's fixed-point text is at
// most 330 characters) twice, and for each level a continuation line's start and separators, with
// room to spare for the date, numbers and marks.
constexpr std::size_t kOperationRoom =
    2 * kJournalRecordSize + 2 * 330 + kJournalCasLevels * (2 + sizeof kIndent + 8) + 128;

// Writes one operation but its filler lines, and gives how many filler lines follow.
template <class Sink>
std::uint64_t write_operation(const JournalQueryContext& context, Sink& sink,
                              const JournalRecord& record, int month, bool o_form) {
  const int day = static_cast<std::int8_t>(record.day());
  LevelWriter<Sink> levels(sink, context.lines_per_operation, o_form);
  if (o_form) {
    sink.literal("O MC=");
    write_number(month, sink);
    if (const int pd = static_cast<std::int8_t>(record.pd()); pd != 0) {
      sink.literal(" PD=");
      write_number(pd, sink);
    }
    sink.literal(" DC=");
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
    return 0;
  }
  write_date(day, month, sink);
  sink.text(fst_format(record.amount(), 15, 2, context.amount_decimals, context.amount_separators));
  sink.text(' ');
  levels.write_levels(record);
  sink.push();
  sink.dot();
  sink.literal(kIndent);
  sink.bytes(record.text_bytes());
  sink.push();
  const std::uint64_t lines = 2 + levels.continuations();
  return lines < context.lines_per_operation ? context.lines_per_operation - lines : 0;
}

// Writes one operation's lines from `at` and as many of its filler lines as fit before `room_end`,
// leaving in `fillers` the number still to come; gives the end of what it wrote. Every call the
// writing makes is inlined here, so that the cursor stays in a register: each byte stored through
// it could otherwise alias the cursor itself.
[[gnu::flatten]] Byte* encode_operation(const JournalQueryContext& context, Byte* at,
                                        const Byte* room_end, const JournalRecord& record,
                                        int month, bool o_form, std::uint64_t& fillers) {
  EncodedSink sink(at);
  fillers = write_operation(context, sink, record, month, o_form);
  for (; fillers > 0 && sink.end() + 2 <= room_end; --fillers) sink.push();
  return sink.end();
}

}  // namespace

void format_journal_lines(const JournalQueryContext& context, DirectiveAnswer& answer,
                          const JournalRecord& record, int month, bool o_form) {
  TextSink sink(answer);
  for (std::uint64_t fillers = write_operation(context, sink, record, month, o_form); fillers > 0;
       --fillers) {
    sink.push_empty();
  }
}

void encode_journal_lines(const JournalQueryContext& context, Bytes& out,
                          const JournalRecord& record, int month, bool o_form) {
  // Filler lines up to a usual number go into the same room; a setting of more lines per
  // operation than that appends the rest.
  constexpr std::uint64_t kFillersInRoom = 64;
  const std::size_t room =
      kOperationRoom + 2 * std::min(context.lines_per_operation, kFillersInRoom);
  std::uint64_t fillers = 0;
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + room, [&](Byte* data, std::size_t) {
    Byte* const end = encode_operation(context, data + start, data + start + room, record, month,
                                       o_form, fillers);
    const auto written = static_cast<std::size_t>(end - data);
    if (written > start + room) panic("journal listing: an operation outgrew its room");
    return written;
  });
  for (; fillers > 0; --fillers) out.append(as_bytes("\r\n"));
}

}  // namespace qor

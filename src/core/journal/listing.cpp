// The lines of one operation in a journal listing: the table form (date, amount and levels of
// the operation kind, wrapped onto continuation lines, then the text and filler lines) and the
// one-line O form.
#include <fmt/format.h>

#include <charconv>
#include <string>

#include "core/journal/query.hpp"
#include "shared/encoding.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {

namespace {

constexpr std::size_t kLevelArea = 55;  // characters of levels a line may hold
constexpr std::string_view kIndent = "                     ";  // 21 blanks under date and amount
constexpr std::string_view kDot = "\u00B7";
constexpr std::string_view kNulMark = "\u25A0";
constexpr Byte kDotByte = 0xFA;

// Builds the lines of one operation in one buffer kept for the thread and hands each finished
// line to the answer as a copy of exactly its length: a listing holds hundreds of thousands of
// lines, and a line allocated once at its own size costs least to make, keep and free. A pending
// text of the answer begins the first line.
class LineSink {
 public:
  explicit LineSink(DirectiveAnswer& answer) : answer_(answer), line_(scratch()) {
    line_.clear();
    if (answer_.pending) {
      line_.append(*answer_.pending);
      answer_.pending.reset();
    }
  }

  std::string& line() { return line_; }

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

// Writes the levels of one record, wrapping onto continuation lines while any are left.
class LevelWriter {
 public:
  LevelWriter(LineSink& sink, std::uint64_t lines_per_operation, bool o_form)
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
    sink_.line().append(kIndent);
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
    std::string& line = sink_.line();
    std::size_t from = 0;  // start of the run of bytes not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
      const Byte b = text[i];
      if (b == 0 || b == '\\') {
        cp866_append(text.substr(from, i - from), line);
        from = i + 1;
        continue;
      }
      if (!take_column()) {
        cp866_append(text.substr(from, i - from), line);
        return;
      }
    }
    cp866_append(text.substr(from), line);
    if (take_column()) line += ' ';
  }

  void write_o_level(BytesView text) {
    if (!take_column()) return;
    std::string& line = sink_.line();
    std::size_t from = 0;  // start of the run of bytes not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != 0 && text[i] != '\\') continue;
      cp866_append(text.substr(from, i - from), line);
      if (text[i] == 0) line += kNulMark;
      from = i + 1;
    }
    cp866_append(text.substr(from), line);
    line += kDot;
  }

  void write_parameter(const JournalRecord& record, int level) {
    const BytesView name = record.cas_parameter_name(level);
    const BytesView value = record.cas_parameter_value(level);
    const std::size_t name_field = name.size() + 1;  // the "?" and the name
    if (name_field + column_ + 11 >= kLevelArea - 1 && !wrap()) return;
    const std::string name_text = cp866_to_string(name);
    const std::string value_text = cp866_to_string(value);
    if (o_form_) {
      sink_.line().append(fmt::format("{0}{1}{0}{2}{0}", kDot, name_text, value_text));
    } else {
      sink_.line().append(fmt::format("{} {} ", name_text, value_text));
    }
    column_ += name.size() + value.size() + 2;
    if (o_form_ && column_ > kLevelArea) stopped_ = true;
  }

  LineSink& sink_;
  std::uint64_t continuation_left_;
  std::uint64_t continuations_ = 0;
  std::size_t column_ = 0;
  bool stopped_ = false;
  bool o_form_;
};

// The text of the O form: the free part without its trailing blanks, then the tail.
void append_o_form_text(BytesView text, std::string& line) {
  const std::size_t mark = text.find(kDotByte);
  if (mark == BytesView::npos) {
    cp866_append(text, line);
    return;
  }
  BytesView head = text.substr(0, mark);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  cp866_append(head, line);
  cp866_append(text.substr(mark), line);
}

void append_number(int value, std::string& line) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  line.append(digits, end);
}

// "dd.mm": the day right-aligned in two characters, the month in two digits.
void append_date(int day, int month, std::string& line) {
  if (day >= 0 && day <= 99) {
    line += day < 10 ? ' ' : static_cast<char>('0' + day / 10);
    line += static_cast<char>('0' + day % 10);
  } else {
    line += fmt::format("{:>2}", day);
  }
  line += '.';
  line += static_cast<char>('0' + month / 10);
  line += static_cast<char>('0' + month % 10);
}

}  // namespace

void format_journal_lines(const JournalQueryContext& context, DirectiveAnswer& answer,
                          const JournalRecord& record, int month, bool o_form) {
  const int day = static_cast<std::int8_t>(record.day());
  LineSink sink(answer);
  LevelWriter levels(sink, context.lines_per_operation, o_form);
  if (o_form) {
    std::string& line = sink.line();
    line += "O MC=";
    append_number(month, line);
    if (const int pd = static_cast<std::int8_t>(record.pd()); pd != 0) {
      line += " PD=";
      append_number(pd, line);
    }
    line += " DC=";
    append_number(day, line);
    line += ' ';
    line += format_fixed(record.amount(), 5, 2);
    line += ' ';
    line += kDot;
    levels.write_levels(record);
    std::string& tail = sink.line();
    tail += kDot;
    tail += kDot;
    append_o_form_text(record.text_bytes(), tail);
    tail += kDot;
    sink.push();
    return;
  }
  std::string& line = sink.line();
  append_date(day, month, line);
  line += fst_format(record.amount(), 15, 2, context.amount_decimals, context.amount_separators);
  line += ' ';
  levels.write_levels(record);
  sink.push();
  std::string& text_line = sink.line();
  text_line += kDot;
  text_line += kIndent;
  cp866_append(record.text_bytes(), text_line);
  sink.push();
  for (std::uint64_t lines = 2 + levels.continuations(); lines < context.lines_per_operation;
       ++lines) {
    sink.push_empty();
  }
}

}  // namespace qor

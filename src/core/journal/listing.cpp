// The lines of one operation in a journal listing: the table form (date, amount and levels of
// the operation kind, wrapped onto continuation lines, then the text and filler lines) and the
// one-line O form.
#include <fmt/format.h>

#include <string>

#include "core/journal/query.hpp"
#include "shared/encoding.hpp"
#include "shared/fst_format.hpp"

namespace qor {

namespace {

constexpr std::size_t kLevelArea = 55;  // characters of levels a line may hold
constexpr std::string_view kIndent = "                     ";  // 21 blanks under date and amount
constexpr std::string_view kDot = "\u00B7";
constexpr std::string_view kNulMark = "\u25A0";
constexpr Byte kDotByte = 0xFA;

// Writes the levels of one record, wrapping onto continuation lines while any are left.
class LevelWriter {
 public:
  LevelWriter(DirectiveAnswer& answer, std::uint64_t lines_per_operation, bool o_form)
      : answer_(answer),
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
    answer_push_line(answer_, "");
    answer_append(answer_, kIndent);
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
    std::string out;
    for (Byte b : text) {
      if (b == 0 || b == '\\') continue;
      if (!take_column()) break;
      utf8_append(cp866_decode_byte(b), out);
    }
    if (!stopped_ && take_column()) out += ' ';
    answer_append(answer_, out);
  }

  void write_o_level(BytesView text) {
    if (!take_column()) return;
    std::string out;
    for (Byte b : text) {
      if (b == 0) {
        out += kNulMark;
      } else if (b != '\\') {
        utf8_append(cp866_decode_byte(b), out);
      }
    }
    out += kDot;
    answer_append(answer_, out);
  }

  void write_parameter(const JournalRecord& record, int level) {
    const BytesView name = record.cas_parameter_name(level);
    const BytesView value = record.cas_parameter_value(level);
    const std::size_t name_field = name.size() + 1;  // the "?" and the name
    if (name_field + column_ + 11 >= kLevelArea - 1 && !wrap()) return;
    const std::string name_text = cp866_to_string(name);
    const std::string value_text = cp866_to_string(value);
    if (o_form_) {
      answer_append(answer_, fmt::format("{0}{1}{0}{2}{0}", kDot, name_text, value_text));
    } else {
      answer_append(answer_, fmt::format("{} {} ", name_text, value_text));
    }
    column_ += name.size() + value.size() + 2;
    if (o_form_ && column_ > kLevelArea) stopped_ = true;
  }

  DirectiveAnswer& answer_;
  std::uint64_t continuation_left_;
  std::uint64_t continuations_ = 0;
  std::size_t column_ = 0;
  bool stopped_ = false;
  bool o_form_;
};

// The text of the O form: the free part without its trailing blanks, then the tail.
std::string o_form_text(BytesView text) {
  const std::size_t mark = text.find(kDotByte);
  if (mark == BytesView::npos) return cp866_to_string(text);
  BytesView head = text.substr(0, mark);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  return cp866_to_string(head) + cp866_to_string(text.substr(mark));
}

}  // namespace

void format_journal_lines(const JournalQueryContext& context, DirectiveAnswer& answer,
                          const JournalRecord& record, int month, bool o_form) {
  const int day = static_cast<std::int8_t>(record.day());
  LevelWriter levels(answer, context.lines_per_operation, o_form);
  if (o_form) {
    std::string head = fmt::format("O MC={} ", month);
    if (const int pd = static_cast<std::int8_t>(record.pd()); pd != 0) {
      head += fmt::format("PD={} ", pd);
    }
    head += fmt::format("DC={} ", day);
    head += format_fixed(record.amount(), 5, 2);
    head += " ";
    head += kDot;
    answer_append(answer, head);
    levels.write_levels(record);
    answer_append(answer, fmt::format("{0}{0}{1}{0}", kDot, o_form_text(record.text_bytes())));
    answer_push_line(answer, "");
    return;
  }
  answer_append(answer, fmt::format("{:>2}.{:02}{} ", day, month,
                                    fst_format(record.amount(), 15, 2, context.amount_decimals,
                                               context.amount_separators)));
  levels.write_levels(record);
  answer_push_line(answer, "");
  std::string text_line(kDot);
  text_line += kIndent;
  cp866_append(record.text_bytes(), text_line);
  answer_push_line(answer, text_line);
  for (std::uint64_t lines = 2 + levels.continuations(); lines < context.lines_per_operation;
       ++lines) {
    answer_push_line(answer, "");
  }
}

}  // namespace qor

// TABLE, the box-drawn tables a program prints (OPEN, COLUMN, ROWSEP, HEADER, ROW, CLOSE), and
// the stamp texts of the current journal record (STAMP, STAMP1..STAMP3). The drawing is the text
// table's; here live the open tables of the run, the grammar of the subcommands and their checks.
#include <cmath>
#include <string>

#include "shared/base/records/journal_record.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor::builtin_body {
namespace {

using namespace builtin_text;

constexpr std::string_view kMsgSubcommand = "Неизвестная подкоманда функции [table]";
constexpr std::string_view kMsgArgCount = " Неправильное число аргументов функции [table]";
constexpr std::string_view kMsgAlreadyOpen = "Таблица с таким именем уже открыта";
constexpr std::string_view kMsgStyle = "Неизвестный стиль рамки таблицы";
constexpr std::string_view kMsgAlign = "Неизвестное выравнивание колонки таблицы";
// The bounds named in this text and in the width message repeat those given to whole_in in
// column(); change them together.
constexpr std::string_view kMsgPrecision =
    "Точность числовой колонки должна быть целым числом от 0 до 22";
constexpr std::string_view kMsgWidth =
    "Ширина колонки таблицы должна быть целым числом от 1 до 255";
constexpr std::string_view kMsgNotOpen = "Таблица с указанным именем не открыта";
constexpr std::string_view kNoStamp = "* * * STAMP * * *";

// Styles and alignments are both plain bytes with the same values 0 to 2, so the compiler does not
// notice one passed for the other.
constexpr std::uint8_t kStyleSingle = 0;
constexpr std::uint8_t kStyleDouble = 1;
constexpr std::uint8_t kStyleNone = 2;
constexpr std::uint8_t kLeft = 0;
constexpr std::uint8_t kRight = 1;
constexpr std::uint8_t kCenter = 2;

// Whether a word is the keyword, ASCII letters in either case (a long text is none, and is not
// copied to be told so).
bool is_keyword(std::string_view word, std::string_view keyword) {
  return eq_ignore_case(word, keyword);
}

// Lower case of the letters of the alphabets the system's texts use (Latin with its supplements,
// Greek, Cyrillic); everything else unchanged.
char32_t lower_char(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  // In these blocks a small letter lies 0x20 above its capital: 0x410 gives 0x430. 0xD7 is the
  // multiplication sign and 0x3A2 is unassigned, so both are left out.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 0x20;
  }
  // This Cyrillic row has its small letters 0x50 higher: 0x401 gives 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x100 && c <= 0x17E && c != 0x130 && c != 0x138 && c != 0x149) {
    // Within these two ranges the capital has the odd code: 0x139 becomes 0x13A, while 0x13A is
    // already small and comes back as it is.
    const bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    const bool is_upper = odd_lower ? (c % 2 == 1) : (c % 2 == 0);
    return is_upper ? c + 1 : c;
  }
  if (c == 0x178) return 0xFF;
  // Capitals have the even code here, so 0x490 becomes 0x491. The gap from 0x482 to 0x489 holds
  // signs and combining marks, which have no case.
  const bool cyrillic_pairs =
      (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF);
  if (cyrillic_pairs && c % 2 == 0) return c + 1;
  return c;
}

// A table's name in lower case, made in one pass.
std::string lower_table_name(std::string_view text) {
  std::string lower;
  // The size of the source is enough for well-formed text, since lower_char keeps a letter within
  // its UTF-8 length: ASCII stays ASCII and the other mapped letters stay two bytes long.
  lower.reserve(text.size());
  // The loop has no step of its own; utf8_next moves pos past the character it reads.
  for (std::size_t pos = 0; pos < text.size();)
    utf8_append(lower_char(utf8_next(text, pos)), lower);
  return lower;
}

std::optional<std::uint8_t> alignment_of(std::string_view word) {
  if (is_keyword(word, "LEFT")) return kLeft;
  if (is_keyword(word, "RIGHT")) return kRight;
  if (is_keyword(word, "CENTER")) return kCenter;
  return std::nullopt;
}

bool is_wrap(const ExprValue& v) { return v.is_text() && is_keyword(v.text(), "WRAP"); }

// A finite whole number within the bounds, both included.
std::optional<std::uint64_t> whole_in(double x, double low, double high) {
  // Nothing is rounded: 2 passes and 2.5 is refused. The lower bound must not be negative, because
  // the result is cast to an unsigned type.
  if (!std::isfinite(x) || x != std::trunc(x) || x < low || x > high) return std::nullopt;
  return static_cast<std::uint64_t>(x);
}

using TableStep = std::expected<void, std::string>;

// Carries out one subcommand on the run's open tables. The object lasts for one call, while the
// tables stay in the borrowed map between calls. The arguments still include the subcommand and
// the table name at 0 and 1, so a subcommand's own start at 2 and the counts checked below include
// those two.
class TableCall {
 public:
  TableCall(BuiltinContext& context, OpenTables& tables, BuiltinArgs args, std::string name)
      : context_(context), tables_(tables), args_(args), name_(std::move(name)) {}

  TableStep open() {
    if (args_.size() > 3) return fail(kMsgArgCount);
    // Checked ahead of emplace, which would keep the existing table and report nothing. A taken
    // name is therefore reported even when the style word is wrong too.
    if (tables_.contains(name_)) return fail(kMsgAlreadyOpen);
    std::uint8_t style = kStyleSingle;
    if (args_.size() == 3) {
      auto word = text_arg(args_, 2);
      if (!word) return fail(word.error());
      if (is_keyword(*word, "NONE")) {
        style = kStyleNone;
      } else if (is_keyword(*word, "SINGLE")) {
        style = kStyleSingle;
      } else if (is_keyword(*word, "DOUBLE")) {
        style = kStyleDouble;
      } else {
        return fail(kMsgStyle);
      }
    }
    tables_.emplace(name_, table_new(style));
    return {};
  }

  TableStep column() {
    const std::size_t n = args_.size();
    if (n < 4 || n > 6) return fail(kMsgArgCount);
    std::uint8_t align = kLeft;
    std::optional<std::uint64_t> precision;
    bool wrap = false;
    if (n >= 5) {
      const ExprValue& fifth = args_[4];
      // With five arguments the last may be WRAP, an alignment word or a precision. A number also
      // turns the column to the right: a fifth argument of 2 gives precision 2, right-aligned.
      if (is_wrap(fifth)) {
        wrap = true;
      } else if (fifth.is_text()) {
        const std::optional<std::uint8_t> word = alignment_of(fifth.text());
        if (!word) return fail(kMsgAlign);
        align = *word;
      } else {
        precision = whole_in(fifth.number(), 0, 22);
        if (!precision) return fail(kMsgPrecision);
        align = kRight;
      }
    }
    // With six arguments the fifth has to be an alignment word, although the block above has
    // already looked at it: WRAP passes there and is refused here. The sixth is WRAP or a
    // precision, and the stated alignment stands, so LEFT followed by 2 gives a left-aligned
    // column with precision 2.
    if (n == 6) {
      auto word = text_arg(args_, 4);
      if (!word) return fail(word.error());
      const std::optional<std::uint8_t> parsed = alignment_of(*word);
      if (!parsed) return fail(kMsgAlign);
      align = *parsed;
      const ExprValue& sixth = args_[5];
      if (is_wrap(sixth)) {
        wrap = true;
      } else {
        auto number = number_arg(args_, 5);
        if (!number) return fail(number.error());
        precision = whole_in(*number, 0, 22);
        if (!precision) return fail(kMsgPrecision);
      }
    }
    auto title = text_arg(args_, 2);
    if (!title) return fail(title.error());
    auto width_number = number_arg(args_, 3);
    if (!width_number) return fail(width_number.error());
    const std::optional<std::uint64_t> width = whole_in(*width_number, 1, 255);
    if (!width) return fail(kMsgWidth);
    // The table is looked up after the arguments are checked, so a wrong width is reported before
    // a name that is not open, and no refused argument has touched the table.
    TextTable* table = find();
    if (table == nullptr) return fail(kMsgNotOpen);
    return status(table_add_column(*table, *title, *width, align, precision, wrap));
  }

  TableStep header() {
    // A header is centred unless told otherwise, whereas a column starts from the left.
    std::uint8_t align = kCenter;
    if (args_.size() > 3) return fail(kMsgArgCount);
    if (args_.size() == 3) {
      auto word = text_arg(args_, 2);
      if (!word) return fail(word.error());
      const std::optional<std::uint8_t> parsed = alignment_of(*word);
      if (!parsed) return fail(kMsgAlign);
      align = *parsed;
    }
    TextTable* table = find();
    if (table == nullptr) return fail(kMsgNotOpen);
    return print(table_write_header(*table, align));
  }

  TableStep rowsep() {
    if (args_.size() != 2) return fail(kMsgArgCount);
    TextTable* table = find();
    if (table == nullptr) return fail(kMsgNotOpen);
    return status(table_enable_separators(*table));
  }

  TableStep row() {
    // There is no upper limit on the arguments, as the cells are whatever follows the name. The
    // subspan below needs at least the subcommand and the name to be present.
    TextTable* table = find();
    if (table == nullptr) return fail(kMsgNotOpen);
    // Each line is printed as it is made, and the row stops once the run has ended (its answer
    // past the bound): a long text in a narrow column is no more than the answer may hold.
    return status(table_write_row(
        *table, args_.subspan(2), context_.comma_mode(), [this](std::string_view line) {
          // The line goes out before it is charged, so the one that meets the limit is already
          // printed. The division is whole, and the added 1 makes even an empty line cost
          // something.
          context_.print_line(line);
          return context_.work_meter().charge(1 + line.size() / kTextBytesPerUnit);
        }));
  }

  TableStep close() {
    if (args_.size() != 2) return fail(kMsgArgCount);
    TextTable* table = find();
    if (table == nullptr) return fail(kMsgNotOpen);
    // The closing lines are printed before the erase because table points into the map entry. If
    // closing fails, the table stays open and its name stays taken.
    if (auto printed = print(table_close(*table)); !printed) return printed;
    tables_.erase(name_);
    return {};
  }

 private:
  static TableStep fail(std::string_view text) { return std::unexpected(std::string(text)); }
  static TableStep status(const Status& s) {
    if (!s) return fail(s.error().message);
    return {};
  }
  // Takes lines that are already complete, so a failed drawing prints nothing; row() instead
  // prints while it draws.
  TableStep print(const Result<std::vector<std::string>>& lines) {
    if (!lines) return fail(lines.error().message);
    for (const std::string& line : *lines) context_.print_line(line);
    return {};
  }
  // The pointer leads into the map itself, so it must not be used after the entry is erased. Null
  // means that no table of this name is open.
  TextTable* find() {
    const auto it = tables_.find(name_);
    return it == tables_.end() ? nullptr : &it->second;
  }

  BuiltinContext& context_;
  OpenTables& tables_;
  BuiltinArgs args_;
  // Already in lower case when it gets here, so "Sales" and "SALES" are one table.
  std::string name_;
};

}  // namespace

// Reads the subcommand and the name, picks the step by keyword and turns its outcome into a
// result: 0 on success, otherwise the step's message. The name is read before the subcommand is
// recognised, so a bad name is reported first.
CallResult table(BuiltinContext& context, BuiltinArgs args) {
  auto command_text = text_arg(args, 0);
  if (!command_text) return std::unexpected(std::move(command_text.error()));
  const std::string_view command = *command_text;
  auto name = text_arg(args, 1);
  if (!name) return std::unexpected(std::move(name.error()));
  OpenTables* tables = context.open_tables();
  if (tables == nullptr) return call_error(kMsgUnexpected);
  TableCall call(context, *tables, args, lower_table_name(*name));
  TableStep done;
  if (is_keyword(command, "ROW")) {
    done = call.row();
  } else if (is_keyword(command, "OPEN")) {
    done = call.open();
  } else if (is_keyword(command, "CLOSE")) {
    done = call.close();
  } else if (is_keyword(command, "COLUMN")) {
    done = call.column();
  } else if (is_keyword(command, "HEADER")) {
    done = call.header();
  } else if (is_keyword(command, "ROWSEP")) {
    done = call.rowsep();
  } else {
    // Has to return at once: done starts out as a success, and falling through would answer 0 for
    // an unknown word.
    return call_error(kMsgSubcommand);
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return ExprValue(0.0);
}

// Having no current record is not an error: the caller gets the placeholder text, the same as for
// a variant outside 1 to 3.
CallResult stamp_variant(BuiltinContext& context, std::int64_t variant) {
  const JournalRecord* record = context.request().current_record;
  if (record == nullptr) return ExprValue::of_text(kNoStamp);
  const std::string text = record->text();
  switch (variant) {
    case 1:
      return ExprValue::of_text(dot_field_1(text));
    case 2:
      return ExprValue::of_text(dot_field_2(text));
    case 3: {
      // The third variant joins two parts of the parsed key, the month letter first and the
      // operation number straight after it, with no separator.
      const OperationTextKey key = operation_text_key(text);
      return ExprValue::of_text(key.month_letter + key.operation_number);
    }
    default:
      return ExprValue::of_text(kNoStamp);
  }
}

CallResult stamp(BuiltinContext& context, BuiltinArgs args) {
  auto variant = number_arg(args, 0);
  if (!variant) return std::unexpected(std::move(variant.error()));
  // Rounds to the nearest whole number with halves going away from zero: 1.6 selects variant 2 and
  // 2.5 selects 3, while 0.4 becomes 0 and yields the placeholder.
  return stamp_variant(context, round_half_away(*variant));
}

}  // namespace qor::builtin_body

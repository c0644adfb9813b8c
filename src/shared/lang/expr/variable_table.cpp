#include "shared/lang/expr/variable_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "shared/base/server_clock.hpp"
#include "shared/chars.hpp"
#include "shared/text/month_names.hpp"

namespace qor {
namespace {

std::string with_month_name(std::string text, std::uint32_t month) {
  if (month >= 1 && month <= 12) {
    text += ' ';
    text += month_genitive(month);
  }
  return text;
}

WorkingDate working_date_of(const ServerClock& clock) {
  const ClockDate d = server_today(clock);
  return WorkingDate{d.year, d.month, d.day, d.weekday};
}

}  // namespace

VariableTable variable_table_new() {
  // Made once and only ever copied: a new table shares its columns until it writes into one, so
  // a table that is only read (a constant posting line, an E that sets nothing) costs no cells,
  // and one that sets a few numbers copies the numbers and flags. The texts column is made only
  // by the first text stored, since 65,536 references to the empty text are costly to make.
  // Never destroyed, so the end of the process does not walk the cells.
  static const VariableTable* const empty = [] {
    auto* table = new VariableTable();
    table->numbers.assign(kVariableCells, 0.0);
    table->texts.assign(kVariableCells, TextHandle());
    table->flags.assign(kVariableCells, 0);
    return table;
  }();
  return *empty;
}

void var_set_number(VariableTable& table, char32_t c1, char32_t c2, double number) {
  var_set_cell_number(table, variable_cell(c1, c2), number);
}

void variable_text_cut(TextHandle& text) {
  // A text of no more bytes than the limit has no more characters. A text that knows its count (a
  // join of counted texts, a text cut before) is not scanned; one of one byte a character is cut
  // where its bytes say. Otherwise an ASCII head is cut without a character scan (the hot case of
  // a text built up in a loop); more bytes than the limit may still fit in characters.
  const std::string_view whole = text.view();
  if (whole.size() <= kMaxVariableText) return;
  std::size_t bytes = kMaxVariableText;
  if (const std::optional<std::size_t> chars = text.known_chars()) {
    if (*chars <= kMaxVariableText) return;
    if (*chars != whole.size()) bytes = chars::utf8_prefix(whole, kMaxVariableText).size();
  } else if (!std::all_of(whole.begin(),
                          whole.begin() + static_cast<std::ptrdiff_t>(kMaxVariableText + 1),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    bytes = chars::utf8_prefix(whole, kMaxVariableText).size();
    if (bytes == whole.size()) return;
  }
  text.keep_prefix(bytes, kMaxVariableText);
}

void var_set_string(VariableTable& table, char32_t c1, char32_t c2, TextHandle text) {
  var_set_cell_string(table, variable_cell(c1, c2), std::move(text));
}

bool VariableTable::operator==(const VariableTable& other) const {
  const auto same_number = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  const auto same_text = [](const TextHandle& a, const TextHandle& b) {
    return a == b || a.view() == b.view();
  };
  return period_from_text == other.period_from_text && period_to_text == other.period_to_text &&
         flags.same_cells(other.flags, std::equal_to<>()) &&
         numbers.same_cells(other.numbers, same_number) && texts.same_cells(other.texts, same_text);
}

void note_written_cells(VariableTable& table) { table.written.emplace(); }

void restore_written_cells(VariableTable& table, const VariableTable& from) {
  if (!table.written) return;
  WrittenCells& log = *table.written;
  const VariableTable& before = table;
  for (const std::uint16_t cell : log.cells) {
    // Only what differs is written: a column never written since stays shared (or empty).
    if (std::bit_cast<std::uint64_t>(before.numbers[cell]) !=
        std::bit_cast<std::uint64_t>(from.numbers[cell])) {
      table.numbers[cell] = from.numbers[cell];
    }
    if (before.texts[cell] != from.texts[cell]) table.texts[cell] = from.texts[cell];
    if (before.flags[cell] != from.flags[cell]) table.flags[cell] = from.flags[cell];
    log.seen[cell / 64] = 0;
  }
  log.cells.clear();
}

void PresetCells::set(std::uint16_t cell, ExprValue value) {
  for (auto& [at, kept] : cells) {
    if (at == cell) {
      kept = std::move(value);
      return;
    }
  }
  cells.emplace_back(cell, std::move(value));
}

const ExprValue* PresetCells::find(std::uint16_t cell) const {
  for (const auto& [at, kept] : cells) {
    if (at == cell) return &kept;
  }
  return nullptr;
}

void keep_written_cells(VariableTable& table, PresetCells& presets) {
  if (!table.written) return;
  WrittenCells& log = *table.written;
  for (const std::uint16_t cell : log.cells) {
    presets.set(cell, var_get_cell(std::as_const(table), cell));
    log.seen[cell / 64] = 0;
  }
  log.cells.clear();
}

void reset_written_cells(VariableTable& table, const PresetCells& presets) {
  if (!table.written) return;
  WrittenCells& log = *table.written;
  const VariableTable& before = table;
  for (const std::uint16_t cell : log.cells) {
    const ExprValue* preset = presets.find(cell);
    const bool text = preset != nullptr && preset->is_text();
    const double number = preset != nullptr && !text ? preset->number() : 0.0;
    // Only what differs is written, as restore_written_cells does.
    if (std::bit_cast<std::uint64_t>(before.numbers[cell]) !=
        std::bit_cast<std::uint64_t>(number)) {
      table.numbers[cell] = number;
    }
    if (text) {
      if (before.texts[cell] != preset->text_handle()) table.texts[cell] = preset->text_handle();
    } else if (before.texts[cell] != TextHandle()) {
      table.texts[cell] = TextHandle();
    }
    if (before.flags[cell] != (text ? 1 : 0)) table.flags[cell] = text ? 1 : 0;
    log.seen[cell / 64] = 0;
  }
  log.cells.clear();
}

void var_set_text(VariableTable& table, char32_t c1, char32_t c2, std::string_view text) {
  var_set_string(table, c1, c2, TextHandle::of(text));
}

ExprValue var_get(const VariableTable& table, char32_t c1, char32_t c2) {
  return var_get_cell(table, variable_cell(c1, c2));
}

ExprValue var_get_current_date_part(const VariableTable& table, char32_t letter) {
  return var_get(table, letter, U'C');
}

VariableTable new_date_variables(DateTriple today, const WorkingDate& working) {
  VariableTable table = variable_table_new();
  var_set_number(table, 'M', 'C', working.month);
  var_set_number(table, 'D', 'C', working.day);
  var_set_number(table, 'Y', 'C', today.year);
  var_set_number(table, 'Y', 'R', working.year);
  var_set_number(table, 'M', 'R', working.month);
  var_set_number(table, 'D', 'R', working.day);
  var_set_number(table, 'W', 'R', working.weekday % 7);
  return table;
}

VariableTable new_request_variables(std::uint32_t first_month, std::uint32_t last_month,
                                    std::uint32_t first_day, std::uint32_t last_day,
                                    DateTriple today, const WorkingDate& working) {
  VariableTable table = new_date_variables(today, working);
  var_set_number(table, 'M', 'F', first_month);
  var_set_number(table, 'M', 'L', last_month);
  var_set_number(table, 'D', 'F', first_day);
  var_set_number(table, 'D', 'L', last_day);
  var_set_number(table, 'M', 'C', today.month);
  var_set_number(table, 'D', 'C', today.day);
  table.period_from_text = with_month_name(
      first_day == 0 ? std::string("1") : fmt::format("{}", first_day), first_month);
  // Month 0 and months past 12 have no days.
  const std::uint32_t to_day =
      last_day != 0 ? last_day : static_cast<std::uint32_t>(month_length(last_month, today.year));
  table.period_to_text = with_month_name(fmt::format("{}", to_day), last_month);
  return table;
}

VariableTable new_date_variables(DateTriple today, const ServerClock& clock) {
  return new_date_variables(today, working_date_of(clock));
}

VariableTable new_request_variables(std::uint32_t first_month, std::uint32_t last_month,
                                    std::uint32_t first_day, std::uint32_t last_day,
                                    DateTriple today, const ServerClock& clock) {
  return new_request_variables(first_month, last_month, first_day, last_day, today,
                               working_date_of(clock));
}

void set_input_lines(InputLines& input, std::vector<std::string> lines) {
  input.lines = std::move(lines);
  input.read_position = 0;
  input.asked = false;
}

}  // namespace qor

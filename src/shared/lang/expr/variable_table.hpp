// The variable store of the form language: 65536 cells, each named by two characters and
// addressed by one array index, (low byte of c1) * 256 + (low byte of c2), so characters with the
// same low byte name the same cell. Each cell holds a number, a shared text and a text flag side by
// side. Reading allocates nothing; new tables share one set of empty numbers and flags, and hold
// no texts until one is stored (every text reads as the one shared empty text until then). A copy
// of a table shares its columns with the original until one of the two writes into a column (the E
// of every request starts from a copy of the dispatcher's date variables, and most never write).
// Also the preset date variables and the answer lines of a run's questions. Nothing here fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/expr_value.hpp"

namespace qor {

class ServerClock;

inline constexpr std::size_t kVariableCells = 65536;
// A stored text is cut to this many characters.
inline constexpr std::size_t kMaxVariableText = 255;

inline constexpr std::uint16_t variable_cell(char32_t c1, char32_t c2) {
  return static_cast<std::uint16_t>(((static_cast<std::uint32_t>(c1) & 0xFF) << 8) |
                                    (static_cast<std::uint32_t>(c2) & 0xFF));
}

// One column of cells, shared by copies until one of them writes: reading through a const
// column never copies; the first non-const access to a shared column copies it whole. A lazy
// column holds no cells until it is first written: every cell reads as its fill value. Columns
// the interpreter reads at every step are not lazy, so that a read is one load.
template <class T, bool kLazy = false>
class SharedCells {
 public:
  void assign(std::size_t count, const T& value) {
    size_ = count;
    if constexpr (kLazy) {
      cells_.reset();
      fill_ = value;
    } else {
      cells_ = std::make_shared<T[]>(count, value);
    }
  }
  std::size_t size() const { return size_; }
  // Cell by cell under `same`; columns that share their cells are equal without a look.
  template <class Same>
  bool same_cells(const SharedCells& other, Same same) const {
    if (size_ != other.size_) return false;
    if (cells_ && cells_ == other.cells_) return true;
    for (std::size_t i = 0; i < size_; ++i) {
      if (!same((*this)[i], other[i])) return false;
    }
    return true;
  }
  const T& operator[](std::size_t i) const {
    if constexpr (kLazy) {
      if (!cells_) return fill_;
    }
    return cells_[i];
  }
  T& operator[](std::size_t i) {
    if ((kLazy && !cells_) || cells_.use_count() > 1) detach();
    return cells_[i];
  }
  // The cells themselves, made this column's own first: a run that writes many times takes them
  // once and writes through them, as long as nothing copies the table meanwhile.
  T* own() {
    if ((kLazy && !cells_) || cells_.use_count() > 1) detach();
    return cells_.get();
  }
  // The cells as they are, for reading; null for a lazy column that holds none yet.
  const T* cells() const { return cells_.get(); }

 private:
  void detach() {
    std::shared_ptr<T[]> own(new T[size_]);
    if (cells_) {
      std::copy(cells_.get(), cells_.get() + size_, own.get());
    } else {
      std::fill(own.get(), own.get() + size_, fill_);
    }
    cells_ = std::move(own);
  }

  std::shared_ptr<T[]> cells_;  // empty in a lazy column: every cell is fill_
  std::size_t size_ = 0;
  T fill_{};
};

// The cells written since a table began to note them, each once: what a caller must put back
// to return the table to an earlier one without a look at all 65536 cells.
struct WrittenCells {
  std::vector<std::uint16_t> cells;
  std::vector<std::uint64_t> seen = std::vector<std::uint64_t>(kVariableCells / 64, 0);

  void note(std::uint16_t cell) {
    std::uint64_t& word = seen[cell / 64];
    const std::uint64_t bit = std::uint64_t{1} << (cell % 64);
    if ((word & bit) != 0) return;
    word |= bit;
    cells.push_back(cell);
  }
};

struct VariableTable {
  SharedCells<double> numbers;          // kVariableCells
  SharedCells<TextHandle, true> texts;  // kVariableCells, a text each (in place or shared)
  SharedCells<std::uint8_t> flags;      // 0: the cell's value is its number, 1: its text
  // First and last day of a request's period in words, printed by print-line fields.
  std::string period_from_text;
  std::string period_to_text;
  // Absent (the usual case): writes are not noted.
  std::optional<WrittenCells> written;

  // Every cell holds the same number (bit for bit), text and flag, and the period texts match.
  bool operator==(const VariableTable& other) const;
};

// From now on the table notes the cells it writes (a log already kept is emptied).
void note_written_cells(VariableTable& table);
// Puts every cell noted since into the state it has in `from`, and empties the log.
void restore_written_cells(VariableTable& table, const VariableTable& from);

// A table that is the empty one but for a few cells, kept as those cells alone: what a table is
// put back to without a second table of 65536 cells to copy it from.
struct PresetCells {
  std::vector<std::pair<std::uint16_t, ExprValue>> cells;

  // Sets the cell's value, replacing the one kept.
  void set(std::uint16_t cell, ExprValue value);
  // The cell's value; none when it is empty.
  const ExprValue* find(std::uint16_t cell) const;
};
// The value of every cell noted since goes into `presets` (the table is then what they and the
// empty table make), and the log is emptied.
void keep_written_cells(VariableTable& table, PresetCells& presets);
// Puts every cell noted since back to its preset value (an empty cell when it has none), and
// empties the log.
void reset_written_cells(VariableTable& table, const PresetCells& presets);

// Every number 0.0, every text the one shared empty text, every flag 0, period texts empty.
VariableTable variable_table_new();

void var_set_number(VariableTable& table, char32_t c1, char32_t c2, double number);
// A text longer than 255 characters is first cut to its first 255.
void var_set_string(VariableTable& table, char32_t c1, char32_t c2, TextHandle text);
// Cuts a text to its first 255 characters: in place when no one else holds its block, else as a
// new text. A text that knows its character count is not scanned (shared/expr_value.hpp).
void variable_text_cut(TextHandle& text);
// The same two by the cell, for callers that know it already; the text is shared, not copied.
inline void var_set_cell_number(VariableTable& table, std::uint16_t cell, double number) {
  if (table.written) [[unlikely]]
    table.written->note(cell);
  table.numbers[cell] = number;
  table.flags[cell] = 0;
}
inline void var_set_cell_string(VariableTable& table, std::uint16_t cell, TextHandle text) {
  if (table.written) [[unlikely]]
    table.written->note(cell);
  if (!text.has_text()) {
    text = TextHandle();
  } else if (text.size() > kMaxVariableText) {
    variable_text_cut(text);
  }
  table.texts[cell] = std::move(text);
  table.flags[cell] = 1;
}
void var_set_text(VariableTable& table, char32_t c1, char32_t c2, std::string_view text);
// Flag 1: the cell's text (shared, not copied); flag 0: the cell's number.
ExprValue var_get(const VariableTable& table, char32_t c1, char32_t c2);
inline ExprValue var_get_cell(const VariableTable& table, std::uint16_t cell) {
  return table.flags[cell] ? ExprValue(table.texts[cell]) : ExprValue(table.numbers[cell]);
}
// The cell named by the letter and "C": D, M or Y give DC, MC or YC.
ExprValue var_get_current_date_part(const VariableTable& table, char32_t letter);

// The dispatcher's current date (year, month, day).
struct DateTriple {
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int32_t day = 0;
};

// The working date as the server clock gives it; weekday 1 Monday .. 7 Sunday.
struct WorkingDate {
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int32_t day = 0;
  std::int32_t weekday = 1;
};

// A new table with MC, DC from the working date, YC from the triple, YR, MR, DR, WR from the
// working date (WR: Monday 1 .. Saturday 6, Sunday 0).
VariableTable new_date_variables(DateTriple today, const WorkingDate& working);
// The same with the working date of the clock (server_today).
VariableTable new_date_variables(DateTriple today, const ServerClock& clock);
// The table of one request: the date variables, then MF, ML, DF, DL, MC and DC from the request,
// and the two period texts.
VariableTable new_request_variables(std::uint32_t first_month, std::uint32_t last_month,
                                    std::uint32_t first_day, std::uint32_t last_day,
                                    DateTriple today, const WorkingDate& working);
VariableTable new_request_variables(std::uint32_t first_month, std::uint32_t last_month,
                                    std::uint32_t first_day, std::uint32_t last_day,
                                    DateTriple today, const ServerClock& clock);

// The answer lines that the question built-ins of one run read.
struct InputLines {
  std::vector<std::string> lines;
  std::size_t read_position = 0;
  bool input_enabled = false;
  bool asked = false;  // a question found no answer line left
};

// Replaces the lines, restarts reading at the first one and clears the asked flag; the
// input-enabled flag is left alone.
void set_input_lines(InputLines& input, std::vector<std::string> lines);

}  // namespace qor

// The cross matrix: the turnovers between pairs of accounts by month. Each (debit, credit) pair a
// posting has touched has one cell; a posting with ancestors also goes into the cells of the pairs
// formed by the two accounts' ancestors, and the pair's cell keeps links to those cells so that a
// later posting of a remembered cell needs no key formatting and no lookup.
//
// Cells are only appended, never removed one by one, and live in an array shared by reference
// count: a snapshot (batch, interrupted rebuild, base image) is one more share, and the matrix
// copies the array before its first write while a snapshot still holds it. The pair index maps
// the key "debit credit" (one blank between) to a cell index; its hash is seeded from the
// operating system's random source, and the order of its entries means nothing.
//
// The matrix owns no file and reports no errors; it belongs to the engine thread. A cell index or
// link outside the array, and a month above 12 used as a slot (a pending month at a switch, or the
// month a switch opens), are broken invariants and stop the program.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/trees/account_tree.hpp"

namespace qor {

// Marks an absent link or next in a cell.
inline constexpr std::uint64_t kNoCrossCell = ~std::uint64_t{0};
inline constexpr std::size_t kCrossLinks = 8;
inline constexpr std::size_t kCrossMonths = 13;
// Months 1..12 without data, month 0 counted.
inline constexpr std::uint16_t kNewCrossCellMask = 0x1FFE;

struct CrossCell {
  // Cells of the ancestor pairs (present ones first, kNoCrossCell after them).
  std::array<std::uint64_t, kCrossLinks> links = {kNoCrossCell, kNoCrossCell, kNoCrossCell,
                                                  kNoCrossCell, kNoCrossCell, kNoCrossCell,
                                                  kNoCrossCell, kNoCrossCell};
  std::uint64_t next = kNoCrossCell;  // the following cell's index; absent on the last cell
  std::string debit_name;             // as posted
  std::string credit_name;
  std::array<double, kCrossMonths> months{};  // final amounts of months 0..12
  std::uint64_t pending_month = 0;
  double pending_amount = 0.0;                     // of the month being posted, not yet in `months`
  std::uint16_t no_data_mask = kNewCrossCellMask;  // bit m set: month m has no final amount
  std::uint64_t spare = 0;                         // carried through unchanged

  bool operator==(const CrossCell&) const = default;
};

// A share of the cell array: what a snapshot holds.
using SharedCrossCells = std::shared_ptr<const std::vector<CrossCell>>;

class CrossMatrix {
 public:
  CrossMatrix();  // empty, with a fresh random seed

  const std::vector<CrossCell>& cells() const { return *cells_; }
  std::size_t cell_count() const { return cells_->size(); }
  // The snapshot handle: one reference-count increment, no copy (a copy while the matrix holds
  // its cells).
  SharedCrossCells share_cells() const;
  CrossMatrix(const CrossMatrix& other);
  CrossMatrix& operator=(const CrossMatrix& other);
  CrossMatrix(CrossMatrix&&) noexcept = default;
  CrossMatrix& operator=(CrossMatrix&& other) noexcept;

  // A writer of many cells (the rebuild, before its months) takes the cells as the matrix's own
  // once, instead of a check of sharing at every cell written: until release_cells(), whatever
  // shares the matrix's cells (a snapshot, a copy, a restore) gets an array of its own.
  void hold_cells();
  void release_cells() { held_ = false; }
  bool holds_cells() const { return held_; }
  // The cell of the pair, if any.
  std::optional<std::uint64_t> find_pair(std::string_view debit, std::string_view credit) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t cell = kNoCrossCell;
  };

  std::vector<CrossCell>& own_cells() {
    // Every array is made non-const (make_shared in own_shared_cells and in new_cells); the
    // const of the handle only keeps snapshot holders from writing.
    return held_ ? const_cast<std::vector<CrossCell>&>(*cells_) : own_shared_cells();
  }
  std::vector<CrossCell>& own_shared_cells();
  CrossCell& own_cell(std::uint64_t index);
  std::string_view pair_key(std::string_view debit, std::string_view credit) const;
  std::size_t find_slot(std::string_view key, std::uint64_t hash) const;
  void enter_key(std::string_view key, std::uint64_t cell);
  void rebuild_index();

  std::uint64_t seed_;
  std::vector<Slot> slots_;  // power-of-two length, at most half full
  std::size_t used_slots_ = 0;
  SharedCrossCells cells_;
  mutable std::string scratch_key_;
  bool held_ = false;  // hold_cells(): the array is this matrix's alone

  friend void clear_cross_matrix(CrossMatrix& matrix);
  friend void restore_cross_matrix(CrossMatrix& matrix, SharedCrossCells cells);
  friend std::optional<std::uint64_t> cross_post(CrossMatrix& matrix, const AccountTree& tree,
                                                 std::string_view debit, std::string_view credit,
                                                 std::uint64_t month, double amount,
                                                 bool with_ancestors);
  friend void cross_cell_add(CrossMatrix& matrix, std::uint64_t cell, std::uint64_t month,
                             double amount);
  friend void switch_cross_month(CrossMatrix& matrix, std::uint64_t month);
};

CrossMatrix new_cross_matrix();
// Drops every key (the index keeps its capacity) and starts a new empty cell array; snapshots
// keep the old one.
void clear_cross_matrix(CrossMatrix& matrix);
// Puts back a saved cell array and rebuilds the pair index from it.
void restore_cross_matrix(CrossMatrix& matrix, SharedCrossCells cells);
// Posts into the pending amount of the pair's cell (made when new); with ancestors, first into
// the cells of the ancestor pairs, which become the new cell's links. None when a name is empty.
// With ancestors, a root account (which has no ancestors of its own) posts the pair alone.
std::optional<std::uint64_t> cross_post(CrossMatrix& matrix, const AccountTree& tree,
                                        std::string_view debit, std::string_view credit,
                                        std::uint64_t month, double amount, bool with_ancestors);
// Posts into a known cell and, through its links, into its ancestor-pair cells.
void cross_cell_add(CrossMatrix& matrix, std::uint64_t cell, std::uint64_t month, double amount);
// The pair's amount over months first..last: unmasked final months plus the pending amount when
// its month lies in the range. Months above 12 have no slot and add nothing.
double cross_cell_sum(const CrossMatrix& matrix, std::string_view debit, std::string_view credit,
                      std::uint64_t first, std::uint64_t last);
// Moves every pending amount into its month and opens `month` (0..12).
void switch_cross_month(CrossMatrix& matrix, std::uint64_t month);

}  // namespace qor

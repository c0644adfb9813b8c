/*
 * Gathers turnovers in two stages: postings add to a cell's pending amount, and a month switch
 * files that amount into the cell's month slots, so a caller switches before it posts another
 * month. Pairs are found through an open-addressed hash table whose slots hold cell indexes, and a
 * new cell is appended before its key is entered. Writers reach the array through own_cells(),
 * which copies it first when it is shared, unless the matrix holds its cells. Whatever replaces
 * the array must also bring a table that matches it.
 */
#include "shared/stores/cross_matrix.hpp"

#include <utility>

#include "shared/error.hpp"
#include "shared/hash.hpp"
#include "shared/stores/seeded_hash.hpp"

namespace qor {
namespace {

SharedCrossCells new_cells() { return std::make_shared<std::vector<CrossCell>>(); }

[[noreturn]] void panic_cell() { panic("номер ячейки шахматки вне массива ячеек"); }

// Compares without joining the cell's names. The length test comes first, so key[d] is in range:
// for the key "62 90" d is 2 and key[2] is the blank.
bool key_names_cell(std::string_view key, const CrossCell& cell) {
  const std::size_t d = cell.debit_name.size();
  return key.size() == d + 1 + cell.credit_name.size() && key.starts_with(cell.debit_name) &&
         key[d] == ' ' && key.ends_with(cell.credit_name);
}

// At most two ancestors: the chart has two levels under the root.
struct Ancestors {
  std::array<std::string_view, 2> codes;
  std::size_t size = 0;

  bool empty() const { return size == 0; }
  const std::string_view* begin() const { return codes.data(); }
  const std::string_view* end() const { return codes.data() + size; }
};

// The parent and the parent's parent of an account; none for the root or an unattached node.
Ancestors ancestor_codes(const AccountTree& tree, std::size_t index) {
  Ancestors out;
  const std::optional<std::size_t> parent = tree.node(index).parent;
  // Node 0 is the root. A top-level account yields the root alone, a sub-account its parent and
  // then the root; a node that is its own parent yields nothing.
  if (index == 0 || !parent || *parent == index) return out;
  out.codes[out.size++] = tree.node(*parent).code;
  if (*parent == 0) return out;
  const std::optional<std::size_t> above = tree.node(*parent).parent;
  if (above && *above != *parent) out.codes[out.size++] = tree.node(*above).code;
  return out;
}

struct Pair {
  std::string_view debit;
  std::string_view credit;
};

struct Pairs {
  std::array<Pair, kCrossLinks> pairs;
  std::size_t size = 0;

  void add(std::string_view d, std::string_view c) { pairs[size++] = {d, c}; }
  const Pair* begin() const { return pairs.data(); }
  const Pair* end() const { return pairs.data() + size; }
};

// The ancestor pairs of (D, C) in their fixed order: with D's row and C's column first for
// sub-accounts, with the root row first for two top-level accounts.
Pairs ancestor_pairs(std::string_view d, const Ancestors& da, std::string_view c,
                     const Ancestors& ca) {
  // Two ancestors on each side give 2 + 2 + 4 = 8 pairs, exactly kCrossLinks, which matters
  // because add() checks no bound. Two top-level accounts give three: (root, C), (D, root), (root,
  // root). The order decides the order of the links and of newly appended cells.
  Pairs pairs;
  const auto row_of_d = [&] {
    for (std::string_view y : ca) pairs.add(d, y);
  };
  const auto column_of_c = [&] {
    for (std::string_view x : da) pairs.add(x, c);
  };
  if (da.size == 1 && ca.size == 1) {
    column_of_c();
    row_of_d();
  } else {
    row_of_d();
    column_of_c();
  }
  for (std::string_view x : da) {
    for (std::string_view y : ca) pairs.add(x, y);
  }
  return pairs;
}

}  // namespace

CrossMatrix::CrossMatrix() : seed_(fresh_hash_seed()), cells_(new_cells()) {}

CrossMatrix new_cross_matrix() { return CrossMatrix(); }

std::vector<CrossCell>& CrossMatrix::own_shared_cells() {
  // The count includes this matrix's own handle, so above 1 means that another holder still sees
  // the array.
  if (cells_.use_count() > 1) cells_ = std::make_shared<std::vector<CrossCell>>(*cells_);
  return const_cast<std::vector<CrossCell>&>(*cells_);
}

SharedCrossCells CrossMatrix::share_cells() const {
  // A held matrix writes without looking at the count, so a plain share would change under its
  // holder.
  return held_ ? std::make_shared<std::vector<CrossCell>>(*cells_) : cells_;
}

// The slots store hashes made with the other matrix's seed, so both are copied together. The hold
// is not taken over: the copy starts unheld.
CrossMatrix::CrossMatrix(const CrossMatrix& other)
    : seed_(other.seed_),
      slots_(other.slots_),
      used_slots_(other.used_slots_),
      cells_(other.share_cells()) {}

CrossMatrix& CrossMatrix::operator=(const CrossMatrix& other) {
  if (this != &other) {
    seed_ = other.seed_;
    slots_ = other.slots_;
    used_slots_ = other.used_slots_;
    cells_ = held_ ? std::make_shared<std::vector<CrossCell>>(*other.cells_) : other.share_cells();
  }
  return *this;
}

CrossMatrix& CrossMatrix::operator=(CrossMatrix&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    slots_ = std::move(other.slots_);
    used_slots_ = other.used_slots_;
    // The source is left with a null cell handle, so it must be assigned again before further use.
    cells_ = std::move(other.cells_);
    // A held matrix keeps its array its own, whoever else shared the one moved in.
    if (held_ && cells_.use_count() > 1) cells_ = std::make_shared<std::vector<CrossCell>>(*cells_);
  }
  return *this;
}

void CrossMatrix::hold_cells() {
  // Must come before the flag is set: once held, own_cells() no longer checks for other holders.
  own_shared_cells();
  held_ = true;
}

CrossCell& CrossMatrix::own_cell(std::uint64_t index) {
  if (index >= cells_->size()) panic_cell();
  return own_cells()[index];
}

// The view points into the scratch buffer and is good only until the next call.
std::string_view CrossMatrix::pair_key(std::string_view debit, std::string_view credit) const {
  scratch_key_.assign(debit);
  scratch_key_ += ' ';
  scratch_key_ += credit;
  return scratch_key_;
}

// Returns the key's slot or the empty slot where it belongs. The probe wraps (with 16 slots: 15,
// then 0) and ends only because the table is never full; it must not be called on a table without
// slots.
std::size_t CrossMatrix::find_slot(std::string_view key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.cell == kNoCrossCell) return i;
    if (s.hash == hash && key_names_cell(key, (*cells_)[s.cell])) return i;
  }
}

void CrossMatrix::enter_key(std::string_view key, std::uint64_t cell) {
  // Grows before the insert to stay at most half full: the first key makes 16 slots, the ninth
  // makes 32. Stored hashes are reused, so no key is formatted again.
  if (2 * (used_slots_ + 1) > slots_.size()) {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, slots_.size() * 2)));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.cell == kNoCrossCell) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].cell != kNoCrossCell) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  const std::uint64_t hash = xxh3_64(key, seed_);
  Slot& slot = slots_[find_slot(key, hash)];
  // A key already present keeps its slot and is not counted twice; its cell index is replaced, so
  // in a rebuild the later of two equal pairs wins.
  if (slot.cell == kNoCrossCell) ++used_slots_;
  slot = Slot{hash, cell};
}

void CrossMatrix::rebuild_index() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  used_slots_ = 0;
  for (std::uint64_t j = 0; j < cells_->size(); ++j) {
    const CrossCell& cell = (*cells_)[j];
    enter_key(pair_key(cell.debit_name, cell.credit_name), j);
  }
}

std::optional<std::uint64_t> CrossMatrix::find_pair(std::string_view debit,
                                                    std::string_view credit) const {
  // Without slots the mask in find_slot would wrap around and index an empty vector.
  if (slots_.empty()) return std::nullopt;
  const std::string_view key = pair_key(debit, credit);
  const Slot& slot = slots_[find_slot(key, xxh3_64(key, seed_))];
  if (slot.cell == kNoCrossCell) return std::nullopt;
  return slot.cell;
}

void clear_cross_matrix(CrossMatrix& matrix) {
  std::fill(matrix.slots_.begin(), matrix.slots_.end(), CrossMatrix::Slot{});
  matrix.used_slots_ = 0;
  // A new array has no other holder, so a hold in force stays valid.
  matrix.cells_ = new_cells();
}

void restore_cross_matrix(CrossMatrix& matrix, SharedCrossCells cells) {
  // The same array has not been written since it was shared, as a write would have copied it
  // first, so the index still matches.
  if (cells == matrix.cells_) return;
  matrix.cells_ = cells ? std::move(cells) : new_cells();
  if (matrix.held_ && matrix.cells_.use_count() > 1) matrix.own_shared_cells();
  matrix.rebuild_index();
  if (!matrix.cells_->empty() && matrix.cells_->back().next != kNoCrossCell) {
    // Ends the chain at the last cell; own_cells() copies first if the saved array still has
    // another holder.
    matrix.own_cells().back().next = kNoCrossCell;
  }
}

std::optional<std::uint64_t> cross_post(CrossMatrix& matrix, const AccountTree& tree,
                                        std::string_view debit, std::string_view credit,
                                        std::uint64_t month, double amount, bool with_ancestors) {
  CrossCell made;
  std::size_t linked = 0;
  if (with_ancestors) {
    const auto d = find_account(tree, debit);
    const auto c = find_account(tree, credit);
    if (d && c) {
      const auto da = ancestor_codes(tree, *d);
      const auto ca = ancestor_codes(tree, *c);
      if (!da.empty() && !ca.empty()) {
        // The inner posts pass false, so they go one level deep and cannot recurse further.
        for (const Pair& p : ancestor_pairs(debit, da, credit, ca)) {
          const auto cell = cross_post(matrix, tree, p.debit, p.credit, month, amount, false);
          // Only posts that returned a cell take a link, which keeps the present links together at
          // the front.
          if (cell) made.links[linked++] = *cell;
        }
      }
    }
  }
  if (debit.empty() || credit.empty()) return std::nullopt;

  if (const auto found = matrix.find_pair(debit, credit)) {
    CrossCell& cell = matrix.own_cell(*found);
    cell.pending_amount += amount;
    // The whole pending amount takes this month: 100 pending for month 3 plus 50 posted for month
    // 4 without a switch would count as 150 in month 4.
    cell.pending_month = month;
    return found;
  }
  made.debit_name = debit;
  made.credit_name = credit;
  made.pending_month = month;
  made.pending_amount = amount;
  // Taken only now, because the ancestor posts above may have copied or reallocated the array.
  std::vector<CrossCell>& cells = matrix.own_cells();
  const std::uint64_t index = cells.size();
  if (!cells.empty()) cells.back().next = index;
  cells.push_back(std::move(made));
  // From the stored names: the given texts may have lived in the array that push_back moved.
  matrix.enter_key(matrix.pair_key(cells.back().debit_name, cells.back().credit_name), index);
  return index;
}

void cross_cell_add(CrossMatrix& matrix, std::uint64_t cell, std::uint64_t month, double amount) {
  // The array is made the matrix's own once, not once per linked cell.
  std::vector<CrossCell>& cells = matrix.own_cells();
  if (cell >= cells.size()) panic_cell();
  CrossCell& target = cells[cell];
  target.pending_amount += amount;
  target.pending_month = month;
  // One level only, as cross_post does: a linked cell that has links of its own (a pair posted
  // with ancestors before it became an ancestor pair) must not pass the amount on to them again.
  for (const std::uint64_t link : target.links) {
    if (link == kNoCrossCell) continue;
    if (link >= cells.size()) panic_cell();
    CrossCell& ancestor = cells[link];
    ancestor.pending_amount += amount;
    ancestor.pending_month = month;
  }
}

double cross_cell_sum(const CrossMatrix& matrix, std::string_view debit, std::string_view credit,
                      std::uint64_t first, std::uint64_t last) {
  if (debit.empty() || credit.empty()) return 0.0;
  const auto found = matrix.find_pair(debit, credit);
  if (!found) return 0.0;
  const CrossCell& cell = matrix.cells()[*found];
  double sum = 0.0;
  // For months 1..3 with 10 final in month 1, month 2 masked and 5 pending in month 3, the loop
  // gives 10 and the pending amount makes it 15.
  for (std::uint64_t m = first; m <= last && m < kCrossMonths; ++m) {
    if ((cell.no_data_mask & (1u << m)) == 0) sum += cell.months[m];
  }
  if (first <= cell.pending_month && cell.pending_month <= last) sum += cell.pending_amount;
  return sum;
}

void switch_cross_month(CrossMatrix& matrix, std::uint64_t month) {
  if (month >= kCrossMonths) panic("месяц шахматки вне диапазона 0..12");
  if (matrix.cells_->empty()) return;
  for (CrossCell& cell : matrix.own_cells()) {
    const std::uint64_t p = cell.pending_month;
    // Switching from month 3 with 250 pending to month 4 stores 250 in months[3] and clears bit 3.
    // Switching to the month already pending files nothing: its amount is dropped and the month
    // starts again from zero.
    if (p != month && !(cell.pending_amount == 0.0)) {
      if (p >= kCrossMonths) panic("месяц шахматки вне диапазона 0..12");
      cell.months[p] = cell.pending_amount;
      cell.no_data_mask &= static_cast<std::uint16_t>(~(1u << p));
    }
    // Masks an earlier final amount of the opened month, so that sums do not count it beside the
    // new pending one.
    cell.no_data_mask |= static_cast<std::uint16_t>(1u << month);
    cell.pending_amount = 0.0;
    cell.pending_month = month;
  }
}

}  // namespace qor

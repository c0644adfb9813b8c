#include "shared/stores/cross_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace qor {
namespace {

// Root "R"; 41 with 41.1 and 41.2; 60 with 60.1; 90 without sub-accounts.
AccountTree small_chart() {
  const auto node = [](std::size_t parent, std::string code, std::vector<std::size_t> children) {
    AccountNode n;
    n.parent = parent;
    n.code = std::move(code);
    n.children = std::move(children);
    return n;
  };
  std::vector<AccountNode> nodes;
  nodes.push_back(node(0, "R", {1, 4, 6}));
  nodes.push_back(node(0, "41", {2, 3}));
  nodes.push_back(node(1, "41.1", {}));
  nodes.push_back(node(1, "41.2", {}));
  nodes.push_back(node(0, "60", {5}));
  nodes.push_back(node(4, "60.1", {}));
  nodes.push_back(node(0, "90", {}));
  return AccountTree(std::move(nodes));
}

std::string pair_of(const CrossCell& cell) { return cell.debit_name + " " + cell.credit_name; }

std::vector<std::string> all_pairs(const CrossMatrix& m) {
  std::vector<std::string> out;
  for (const CrossCell& c : m.cells()) out.push_back(pair_of(c));
  return out;
}

std::vector<std::string> linked_pairs(const CrossMatrix& m, std::uint64_t cell) {
  std::vector<std::string> out;
  for (const std::uint64_t link : m.cells()[cell].links) {
    if (link != kNoCrossCell) out.push_back(pair_of(m.cells()[link]));
  }
  return out;
}

class CrossMatrixTest : public ::testing::Test {
 protected:
  AccountTree tree = small_chart();
  CrossMatrix matrix = new_cross_matrix();
};

TEST_F(CrossMatrixTest, FirstPostingMakesTheAncestorPairCellsAndLinksThem) {
  struct Case {
    const char* debit;
    const char* credit;
    std::vector<std::string> cells;  // in the order they are made, the pair last
  };
  const std::vector<Case> cases = {
      {"41.1",
       "60.1",
       {"41.1 60", "41.1 R", "41 60.1", "R 60.1", "41 60", "41 R", "R 60", "R R", "41.1 60.1"}},
      {"41", "90", {"R 90", "41 R", "R R", "41 90"}},
      {"41.1", "90", {"41.1 R", "41 90", "R 90", "41 R", "R R", "41.1 90"}},
  };
  for (const Case& c : cases) {
    CrossMatrix m = new_cross_matrix();
    const auto cell = cross_post(m, tree, c.debit, c.credit, 3, 100.0, true);
    ASSERT_TRUE(cell) << c.debit << " " << c.credit;
    EXPECT_EQ(all_pairs(m), c.cells);
    EXPECT_EQ(*cell, c.cells.size() - 1);
    const std::vector<std::string> ancestors(c.cells.begin(), c.cells.end() - 1);
    EXPECT_EQ(linked_pairs(m, *cell), ancestors);
    for (std::uint64_t i = 0; i + 1 < m.cell_count(); ++i) {
      EXPECT_EQ(m.cells()[i].next, i + 1);
      EXPECT_TRUE(linked_pairs(m, i).empty());
    }
    EXPECT_EQ(m.cells().back().next, kNoCrossCell);

    // A second posting of the pair adds to the same cells and makes none.
    cross_post(m, tree, c.debit, c.credit, 3, 50.0, true);
    EXPECT_EQ(m.cell_count(), c.cells.size());
    for (const CrossCell& cell_after : m.cells()) {
      EXPECT_EQ(cross_cell_sum(m, cell_after.debit_name, cell_after.credit_name, 1, 12), 150.0)
          << pair_of(cell_after);
    }
  }
}

TEST_F(CrossMatrixTest, PairsWithoutAncestorsPostAlone) {
  struct Case {
    const char* what;
    const char* debit;
    const char* credit;
    bool with_ancestors;
  };
  const std::vector<Case> cases = {
      {"asked without ancestors", "41.1", "60.1", false},
      {"unknown debit account", "99", "60.1", true},
      {"unknown credit account", "41.1", "99", true},
      {"the root as debit", "R", "60.1", true},
      {"the root as credit", "41", "R", true},
  };
  for (const Case& c : cases) {
    CrossMatrix m = new_cross_matrix();
    const auto cell = cross_post(m, tree, c.debit, c.credit, 1, 5.0, c.with_ancestors);
    ASSERT_TRUE(cell) << c.what;
    EXPECT_EQ(m.cell_count(), 1u) << c.what;
    EXPECT_TRUE(linked_pairs(m, *cell).empty()) << c.what;
    EXPECT_EQ(cross_cell_sum(m, c.debit, c.credit, 1, 1), 5.0) << c.what;
  }
}

TEST_F(CrossMatrixTest, EmptyNamesMakeNoCellAndSumToZero) {
  EXPECT_FALSE(cross_post(matrix, tree, "", "60", 1, 5.0, false));
  EXPECT_FALSE(cross_post(matrix, tree, "41", "", 1, 5.0, true));
  EXPECT_EQ(matrix.cell_count(), 0u);
  cross_post(matrix, tree, "41", "60", 1, 5.0, false);
  EXPECT_EQ(cross_cell_sum(matrix, "", "60", 0, 12), 0.0);
  EXPECT_EQ(cross_cell_sum(matrix, "41", "", 0, 12), 0.0);
  EXPECT_EQ(cross_cell_sum(matrix, "60", "41", 0, 12), 0.0);  // the pair is ordered
}

TEST_F(CrossMatrixTest, RememberedCellAddsToItsAncestorsLikeAPosting) {
  // 41 60 is posted with ancestors first, so it has links of its own when it later becomes an
  // ancestor pair of 41.1 60.1; adding through the remembered cell must count it once, exactly
  // as a second cross_post does.
  cross_post(matrix, tree, "41", "60", 2, 7.0, true);
  const auto cell = cross_post(matrix, tree, "41.1", "60.1", 2, 10.0, true);
  ASSERT_TRUE(cell);
  CrossMatrix by_post = matrix;
  cross_post(by_post, tree, "41.1", "60.1", 2, 10.0, true);
  cross_cell_add(matrix, *cell, 2, 10.0);
  EXPECT_EQ(matrix.cells(), by_post.cells());
  EXPECT_EQ(cross_cell_sum(matrix, "41", "R", 2, 2), 27.0);
  EXPECT_EQ(cross_cell_sum(matrix, "41.1", "60.1", 2, 2), 20.0);
}

TEST_F(CrossMatrixTest, SumsSeeThePendingMonthUntilTheSwitch) {
  cross_post(matrix, tree, "41", "60", 3, 100.0, false);
  EXPECT_EQ(cross_cell_sum(matrix, "41", "60", 3, 3), 100.0);
  EXPECT_EQ(cross_cell_sum(matrix, "41", "60", 1, 2), 0.0);
  EXPECT_EQ(cross_cell_sum(matrix, "41", "60", 4, 3), 0.0);

  cross_post(matrix, tree, "90", "60", 3, 0.0, false);  // a zero posting keeps its month empty
  switch_cross_month(matrix, 4);
  const CrossCell& posted = matrix.cells()[0];
  EXPECT_EQ(posted.months[3], 100.0);
  EXPECT_EQ(posted.no_data_mask & (1u << 3), 0u);
  EXPECT_NE(posted.no_data_mask & (1u << 4), 0u);
  EXPECT_EQ(posted.pending_month, 4u);
  EXPECT_EQ(posted.pending_amount, 0.0);
  EXPECT_NE(matrix.cells()[1].no_data_mask & (1u << 3), 0u);
  EXPECT_EQ(cross_cell_sum(matrix, "41", "60", 1, 12), 100.0);

  // A range reaching past December adds nothing for the months without a slot.
  cross_post(matrix, tree, "41", "60", 4, 1.0, false);
  EXPECT_EQ(cross_cell_sum(matrix, "41", "60", 0, 40), 101.0);
  EXPECT_EQ(cross_cell_sum(matrix, "41", "60", 13, 40), 0.0);
}

TEST_F(CrossMatrixTest, SwitchToThePendingMonthDropsItsAmount) {
  cross_post(matrix, tree, "41", "60", 5, 100.0, false);
  switch_cross_month(matrix, 5);
  EXPECT_EQ(cross_cell_sum(matrix, "41", "60", 0, 12), 0.0);
  EXPECT_NE(matrix.cells()[0].no_data_mask & (1u << 5), 0u);

  // A NaN pending amount counts as an amount and is moved.
  cross_post(matrix, tree, "41", "60", 5, std::numeric_limits<double>::quiet_NaN(), false);
  switch_cross_month(matrix, 6);
  EXPECT_TRUE(std::isnan(matrix.cells()[0].months[5]));
  EXPECT_EQ(matrix.cells()[0].no_data_mask & (1u << 5), 0u);
}

TEST_F(CrossMatrixTest, SnapshotsKeepTheirCellsAndRestorePutsThemBack) {
  cross_post(matrix, tree, "41.1", "60.1", 1, 10.0, true);
  const SharedCrossCells snapshot = matrix.share_cells();
  const std::vector<CrossCell> before = *snapshot;
  EXPECT_EQ(snapshot.get(), &matrix.cells());  // a share, not a copy

  cross_post(matrix, tree, "41.1", "60.1", 1, 5.0, true);
  cross_post(matrix, tree, "90", "41.2", 1, 5.0, true);
  switch_cross_month(matrix, 2);
  EXPECT_EQ(*snapshot, before);

  restore_cross_matrix(matrix, snapshot);
  EXPECT_EQ(matrix.cells(), before);
  EXPECT_FALSE(matrix.find_pair("90", "41.2"));
  EXPECT_FALSE(matrix.find_pair("R", "41.2"));
  for (std::uint64_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(matrix.find_pair(before[i].debit_name, before[i].credit_name), i);
  }
  // Later postings go on from the restored array without touching the snapshot.
  const auto made = cross_post(matrix, tree, "90", "60", 1, 1.0, false);
  EXPECT_EQ(made, before.size());
  EXPECT_EQ(*snapshot, before);

  // Restoring the array the matrix holds changes nothing.
  const SharedCrossCells current = matrix.share_cells();
  restore_cross_matrix(matrix, current);
  EXPECT_EQ(matrix.share_cells(), current);
  EXPECT_EQ(matrix.find_pair("90", "60"), before.size());
}

// While the matrix holds its cells (a rebuild's months write them unchecked), whatever would
// share them gets an array of its own: a snapshot, a copy, a matrix assigned from it, and the
// array a restore puts back, so no writing through the held array reaches any of them.
TEST_F(CrossMatrixTest, HeldCellsAreSharedWithNothing) {
  cross_post(matrix, tree, "41.1", "60.1", 1, 10.0, true);
  const SharedCrossCells before_hold = matrix.share_cells();
  matrix.hold_cells();
  EXPECT_NE(before_hold.get(), &matrix.cells());  // the hold took a copy of the shared array
  const std::vector<CrossCell> first = matrix.cells();

  const SharedCrossCells snapshot = matrix.share_cells();
  const CrossMatrix copy = matrix;
  CrossMatrix assigned = new_cross_matrix();
  assigned = matrix;
  CrossMatrix held_target = new_cross_matrix();
  held_target.hold_cells();
  held_target = copy;
  EXPECT_NE(snapshot.get(), &matrix.cells());
  EXPECT_NE(&copy.cells(), &matrix.cells());
  EXPECT_NE(&assigned.cells(), &matrix.cells());
  EXPECT_NE(&held_target.cells(), &copy.cells());

  cross_post(matrix, tree, "41.1", "60.1", 1, 5.0, true);
  cross_post(matrix, tree, "90", "41.2", 1, 5.0, true);
  cross_cell_add(held_target, *held_target.find_pair("41.1", "60.1"), 1, 3.0);
  switch_cross_month(matrix, 2);
  for (const std::vector<CrossCell>* kept : std::initializer_list<const std::vector<CrossCell>*>{
           before_hold.get(), snapshot.get(), &copy.cells(), &assigned.cells()}) {
    EXPECT_EQ(*kept, first);
  }
  EXPECT_EQ(cross_cell_sum(held_target, "41.1", "60.1", 1, 1), 13.0);

  restore_cross_matrix(matrix, snapshot);
  EXPECT_NE(&matrix.cells(), snapshot.get());
  cross_post(matrix, tree, "90", "60", 1, 1.0, false);
  EXPECT_EQ(*snapshot, first);

  matrix.release_cells();
  EXPECT_EQ(matrix.share_cells().get(), &matrix.cells());  // a share again, not a copy
}

TEST_F(CrossMatrixTest, ClearStartsEmptyAndLeavesSnapshotsAlone) {
  cross_post(matrix, tree, "41", "60", 1, 10.0, true);
  const SharedCrossCells snapshot = matrix.share_cells();
  const std::size_t count = snapshot->size();
  clear_cross_matrix(matrix);
  EXPECT_EQ(matrix.cell_count(), 0u);
  EXPECT_FALSE(matrix.find_pair("41", "60"));
  EXPECT_EQ(snapshot->size(), count);
  EXPECT_EQ(cross_post(matrix, tree, "41", "60", 1, 1.0, false), 0u);
}

TEST_F(CrossMatrixTest, RestoreClearsTheNextOfTheLastCellInItsOwnCopy) {
  cross_post(matrix, tree, "41", "60", 1, 1.0, false);
  cross_post(matrix, tree, "41", "90", 1, 1.0, false);
  // The first cell alone still points at the second.
  const auto cut =
      std::make_shared<std::vector<CrossCell>>(matrix.cells().begin(), matrix.cells().begin() + 1);
  ASSERT_EQ(cut->back().next, 1u);
  restore_cross_matrix(matrix, cut);
  EXPECT_EQ(matrix.cells().back().next, kNoCrossCell);
  EXPECT_EQ(cut->back().next, 1u);
  EXPECT_FALSE(matrix.find_pair("41", "90"));
}

TEST_F(CrossMatrixTest, BrokenInvariantsStopTheProgram) {
  cross_post(matrix, tree, "41", "60", 13, 1.0, false);
  EXPECT_DEATH(switch_cross_month(matrix, 1), "шахматки");
  EXPECT_DEATH(switch_cross_month(matrix, 13), "шахматки");
  EXPECT_DEATH(cross_cell_add(matrix, 1, 1, 1.0), "шахматки");
}

}  // namespace
}  // namespace qor

/*
 * Checks what a dispatcher holds right after it is built from a base folder, and which inputs make
 * the build fail. Construction reads the chart, compiles the posting lines into the tree it is
 * handed, and returns either the dispatcher or an error with its message. The box is set
 * afterwards through set_box_dir, which also derives the client-file rules. The label and the
 * profiling marker are read by free functions that need only a folder, so they are tested without
 * building anything.
 */
#include "core/dispatcher/basic_dispatcher.hpp"

#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/messages.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "support/dispatcher_fixture.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using dispatcher_testing::DispatcherTest;
using dispatcher_testing::Lines;

// The client-file rules are worked out when the box is set, and again whenever it changes.
TEST_F(DispatcherTest, TheBoxBringsItsClientFileRules) {
  BasicDispatcher d = build();
  EXPECT_EQ(d.settings.client_files.box, std::nullopt);
  // The rules are the path parts that lead from the base folder to the box: IN/A below it gives
  // {"IN", "A"}. The base folder itself gives an empty list, which differs from nullopt, the
  // result for a box outside the base or no box at all.
  const struct {
    std::optional<std::filesystem::path> box;
    std::optional<Lines> rules;
  } cases[] = {
      {folder_.path() / "BOX", Lines{"BOX"}},
      {folder_.path() / "BOX", Lines{"BOX"}},
      {folder_.path() / "IN" / "A", Lines{"IN", "A"}},
      {folder_.path().parent_path() / "elsewhere", std::nullopt},
      {folder_.path(), Lines{}},
      {std::nullopt, std::nullopt},
  };
  // One dispatcher takes all rows in turn, so each call must replace the rules left by the one
  // before, down to clearing them when the box is removed.
  for (const auto& c : cases) {
    set_box_dir(d.settings, c.box);
    EXPECT_EQ(d.settings.box_dir, c.box);
    EXPECT_EQ(d.settings.client_files.box, c.rules) << (c.box ? c.box->string() : "no box");
  }
}

TEST_F(DispatcherTest, StateAfterConstruction) {
  BasicDispatcher d = build();
  EXPECT_EQ(d.settings.label, "NONAME");
  EXPECT_EQ(d.services.statistics.user_stats.size(), 2u);
  EXPECT_EQ(d.marks.month_current, (std::array<Byte, 12>{}));
  EXPECT_EQ(d.marks.balances_stale, 0);
  // Neither an accounting state nor an open batch exists yet, so code that uses them must test for
  // null first.
  EXPECT_FALSE(d.knowledge.accounting_state);
  EXPECT_FALSE(d.batch);
  EXPECT_TRUE(d.knowledge.accounts.has_value());
  EXPECT_TRUE(d.knowledge.operation_index.has_value());
  ASSERT_TRUE(d.knowledge.cas_tree);
  ASSERT_TRUE(d.services.interrupt);
  EXPECT_EQ(d.services.interrupt->generation(), 0u);
  EXPECT_EQ(d.marks.rebuild_phase, RebuildPhase{});
  EXPECT_FALSE(d.settings.factmonths.has_value());
  EXPECT_EQ(d.settings.working_date, (YearMonthDay{2024, 3, 15}));
  EXPECT_EQ(d.marks.account_count, 2u);
}

TEST_F(DispatcherTest, ConstructionFailsWithoutTheChart) {
  // The removal is asserted, since with the chart still there the build would not fail for the
  // reason tested.
  ASSERT_TRUE(platform::remove_file(folder_.path() / "ACNT.A4Z"));
  auto built = build_basic_dispatcher(folder_.path(), {}, 0, nullptr, {2024, 3, 15});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().message.starts_with("Нет файла ")) << built.error().message;
}

// Every posting line is compiled into the caller's shared tree; the first bad line fails the
// construction with the compiler's text alone.
TEST_F(DispatcherTest, ConstructionCompilesThePostingLines) {
  auto cas = read_cas_tree(cas_file_bytes({cas_kind("Приход", {"Д50 К01", "50 01 2*3"})}));
  ASSERT_TRUE(cas);
  const auto tree = std::make_shared<CasTree>(*cas);
  auto built = build_basic_dispatcher(folder_.path(), {}, 2, tree, {2024, 3, 15});
  ASSERT_TRUE(built) << built.error().message;
  // The same pointer comes back: lines are compiled in place, so other holders of the tree see the
  // result.
  EXPECT_EQ(built->knowledge.cas_tree, tree);
  std::vector<const CompiledOperation*> lines;
  // Only leaves carry posting lines; the kind above them is an inner node and is skipped. The
  // pointers collected stay owned by the tree.
  for (std::size_t i = 0; i < tree->node_count(); ++i) {
    if (tree->node(i).leaf) lines.push_back(tree->node(i).compiled.get());
  }
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_NE(lines[0], nullptr);
  EXPECT_EQ(lines[0]->debit, "Д50");
  EXPECT_TRUE(lines[0]->uses_sum);
  ASSERT_NE(lines[1], nullptr);
  // The constant expression 2*3 is already worked out to 6 at compile time, whereas the line
  // without an amount takes the operation's sum.
  EXPECT_EQ(lines[1]->constant_amount, 6.0);

  struct Case {
    std::vector<std::string> lines;
    std::string error;
  };
  const std::string no_file = "Нет файла " + (folder_.path() / "NOPROG.RPT").string();
  const std::vector<Case> cases = {
      {{"60"}, "Пустая стpока в описании пpоводки"},
      {{"60 51", "60 51 NOPROG"}, no_file},
      {{"60 51 PRAGMA A", "60 51 NOPROG"}, " ошибка PRAGMA: 60 51 PRAGMA A"},
  };
  for (const auto& c : cases) {
    auto bad = read_cas_tree(cas_file_bytes({cas_kind("Приход", c.lines)}));
    ASSERT_TRUE(bad);
    auto refused = build_basic_dispatcher(folder_.path(), {}, 2, std::make_shared<CasTree>(*bad),
                                          {2024, 3, 15});
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message, c.error);
    EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidData);
  }
}

TEST_F(DispatcherTest, LabelFromTheLabelFile) {
  struct Case {
    std::optional<std::string> content;
    std::string label;
  };
  // Only the first line counts, and a space is added after it. A label is cut to 255 characters
  // before that space, so 300 become 256 in all. A missing file, an empty file and an empty first
  // line all give NONAME.
  const std::vector<Case> cases = {
      {std::nullopt, "NONAME"},
      {"Фирма Ромашка\r\nвторая строка\r\n", "Фирма Ромашка "},
      {"\r\nвторая\r\n", "NONAME"},
      {"", "NONAME"},
      {std::string(300, 'x'), std::string(255, 'x') + " "},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps an earlier FIN.LBL from being found by a row that writes
    // none.
    testing::TempFolder dir;
    if (c.content) {
      const Bytes bytes = to_cp866_bytes(*c.content);
      ASSERT_TRUE(platform::write_file(dir.path() / "FIN.LBL", bytes));
    }
    EXPECT_EQ(read_base_label(dir.path()), c.label) << c.content.value_or("<none>");
  }
}

TEST_F(DispatcherTest, ProfileMarker) {
  EXPECT_FALSE(profiling_disabled(folder_.path()));
  // The file is empty: its presence alone turns profiling off.
  folder_.write("noprofil", "");
  EXPECT_TRUE(profiling_disabled(folder_.path()));
}

}  // namespace
}  // namespace qor

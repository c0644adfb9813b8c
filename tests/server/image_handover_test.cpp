// The base image between two dispatchers of the same base: the state one writes at shut-down is
// what a cold rebuild of the next start would compute, store by store, and what directive E
// answers from it; the settings that keep an image from being written or taken.
#include "server/image_handover.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "server/engine_run.hpp"
#include "server/image_fixture.hpp"
#include "shared/encoding.hpp"
#include "shared/image/base_image.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extrd_runtime.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// Everything a store holds that a request can read, in a form that compares.
struct StateDump {
  std::vector<std::string> facts;
  std::map<std::string, std::vector<std::string>> extras;
  // In storage order, not sorted: a compiled kind line refers to its cell through pair_cell, so
  // the same cells in another order would be another state.
  std::vector<CrossCell> cells;
  std::map<std::string, std::string> extrd;  // key -> value as a read gives it, but 0
  FactPrototypes prototypes;
  std::int32_t facts_year = 0;
  std::uint64_t posting_month = 0;
  std::map<std::string, std::string> posting_map;

  bool operator==(const StateDump&) const = default;
};

// Facts, extra parameters and EXTRD values go through the stores' own access functions, so the
// dump holds what a reader gets and not how a store lays it out. Cells and prototypes are copied
// as they are.
StateDump dump(const AccountingState& state) {
  StateDump d;
  for (std::uint64_t i = 0; i < state.facts.headers.size(); ++i) {
    const FactView f = fact_view(state.facts, i);
    std::string text =
        fmt::format("{} {}.{}.{} k{} l{}:", f.sequence, f.day, f.month, f.year, f.kind, f.live);
    for (const FactValue w : f.words) {
      // Text is resolved through the pool, so two states that number the same text differently
      // still compare equal. Any other word is printed in hexadecimal, which compares it exactly,
      // with no rounding from a decimal form.
      text +=
          is_fact_text(w) ? " '" + f.pool->text(fact_text_id(w)) + "'" : fmt::format(" {:x}", w);
    }
    d.facts.push_back(text);
  }
  for (const ExtraEntry& e : state.extra.entries) {
    // An entry without a name has no key to be listed under and is left out.
    if (!e.name) continue;
    // Entries of one name share a list. Each adds its sequence line and then its values, so their
    // order is compared as well.
    auto& values = d.extras[*e.name];
    values.push_back(fmt::format("seq {}", e.sequence));
    for (const ExtraValue& v : extra_values(e)) {
      values.push_back(
          fmt::format("{}/{} {} '{}'", v.month, v.day, v.number, state.extra.pool.text(v.text)));
    }
  }
  d.cells = state.cross.cells();
  // The pointer is followed without a check: a state whose extrd was reset cannot be dumped.
  ExtrdRuntime& extrd = *const_cast<AccountingState&>(state).extrd;
  // Keys come from the index and values from extrd_get, so an index entry that leads to the wrong
  // record shows as a wrong value. The number alone decides what is left out, whatever text the
  // entry has.
  for (const KeyIndexItem& item : key_index_entries(extrd.key_index)) {
    const ExtrdValue value = extrd_get(extrd, item.key);
    // A number 0 reads the same as a missing key; the image's compaction drops such records.
    if (value.number == 0.0) continue;
    d.extrd[item.key] = fmt::format("{} {}", value.text, value.number);
  }
  d.prototypes = state.facts.prototypes;
  d.facts_year = state.facts.current_year;
  d.posting_month = state.posting.month;
  d.posting_map.insert(state.posting_text_map.begin(), state.posting_text_map.end());
  return d;
}

// Three dispatchers take part: the first writes the image, the second restores it, and the third
// rebuilds from a copy of the files without an image. The last two must agree in stores, account
// records, kind links and answers.
TEST_F(ImageBaseTest, RestoredStateEqualsTheColdRebuild) {
  {
    // The block ends the first dispatcher before the folder is copied and the image is read, as a
    // shut-down comes before the next start.
    BasicDispatcher first = rebuilt();
    const ImageSave saved = save_base_image(first);
    ASSERT_EQ(saved.outcome, ImageSave::kWritten) << saved.error.message;
    EXPECT_EQ(saved.summary,
              fmt::format("{} байт", std::filesystem::file_size(data() / "_BASEIMG_.QOR")));
  }
  // The cold start runs on a copy of the base as the image left it, so both see the same files.
  std::filesystem::copy(data(), copy());
  // Without the image in its folder, the cold side can get its state from a rebuild only.
  std::filesystem::remove(copy() / "_BASEIMG_.QOR");
  BasicDispatcher restored = dispatcher();
  const ImageRestore image = restore_base_image(restored);
  ASSERT_EQ(image.outcome, ImageRestore::kLoaded) << image.error.message << image.text;
  {
    // The stored index is that of EXTRD.DAT as it lies on disk.
    auto fresh = open_extrd_runtime(data(), false);
    ASSERT_TRUE(fresh);
    // The reference index is built from the file at this moment, after the save, so an index that
    // still described the records before compaction would differ in its entries or in the record
    // count.
    EXPECT_EQ(key_index_entries(restored.knowledge.accounting_state->extrd->key_index),
              key_index_entries(fresh->key_index));
    EXPECT_EQ(restored.knowledge.accounting_state->extrd->record_count, fresh->record_count);
  }
  BasicDispatcher cold = rebuilt(copy());
  // The 2 is the number of facts in the fixture's FACTS.B, two dated entries parted by an empty
  // line. The other two counts are taken from the cold side, so the text is checked against an
  // independent rebuild.
  EXPECT_EQ(image.text, fmt::format("счетов {}, фактов 2, записей шахматки {}",
                                    cold.knowledge.accounts->node_count(),
                                    cold.knowledge.accounting_state->cross.cell_count()));

  const StateDump want = dump(*cold.knowledge.accounting_state);
  const StateDump got = dump(*restored.knowledge.accounting_state);
  // The stores are compared one by one first, so that a failure names the store. The whole
  // comparison after them adds the prototypes, the facts year, the posting month and the posting
  // map.
  EXPECT_EQ(got.facts, want.facts);
  EXPECT_EQ(got.extras, want.extras);
  EXPECT_EQ(got.cells, want.cells);
  EXPECT_EQ(got.extrd, want.extrd);
  EXPECT_EQ(got, want);
  // Two empty dumps would be equal too; these checks make sure that there was something to
  // compare.
  EXPECT_TRUE(want.extrd.contains("A1"));
  EXPECT_FALSE(got.extrd.contains("ZERO")) << "the zero record is compacted away";
  EXPECT_FALSE(want.cells.empty());
  EXPECT_FALSE(want.facts.empty());

  // The count must stop the test when it differs, because the loop uses one index for both charts.
  ASSERT_EQ(restored.knowledge.accounts->node_count(), cold.knowledge.accounts->node_count());
  for (std::size_t i = 0; i < cold.knowledge.accounts->node_count(); ++i) {
    EXPECT_EQ(restored.knowledge.accounts->node(i).record.to_bytes(),
              cold.knowledge.accounts->node(i).record.to_bytes())
        << cold.knowledge.accounts->node(i).code;
  }
  // One order serves both trees, since both are read from the same CAS.RUL and their nodes have
  // the same indexes.
  const std::vector<std::size_t> order = cas_preorder(*cold.knowledge.cas_tree);
  std::size_t remembered = 0;
  for (const std::size_t i : order) {
    const auto& want_line = cold.knowledge.cas_tree->node(i).compiled;
    const auto& got_line = restored.knowledge.cas_tree->node(i).compiled;
    // A line must be compiled on both sides or on neither; past this point both pointers are
    // followed.
    ASSERT_EQ(want_line == nullptr, got_line == nullptr);
    if (!want_line) continue;
    EXPECT_EQ(got_line->pair_cell, want_line->pair_cell) << cold.knowledge.cas_tree->node(i).name;
    // Counts the lines that hold a cell link. Without it the loop would also pass if no line had
    // one on either side.
    remembered += want_line->pair_cell ? 1 : 0;
  }
  EXPECT_GT(remembered, 0U);
  // A restored dispatcher must look freshly rebuilt, or its next request would compute the
  // balances again. All twelve months count as current, December too, though it has no operations;
  // the duration is 0 because no rebuild ran here.
  EXPECT_EQ(restored.marks.balances_stale, 0);
  EXPECT_EQ(restored.marks.month_current,
            (std::array<Byte, 12>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(restored.marks.rebuild_phase.start_month, 1U);
  EXPECT_EQ(restored.marks.rebuild_phase.last_duration_ms, 0U);

  // The expressions name sub-accounts as text and whole accounts as numbers, so both single
  // records and sums over an account are asked of each side.
  for (const std::string expression :
       {"[OD('10.1',1,12)]", "[OK('20.1',1,12)]", "[EA('10.1',11)]", "[EA(40,11)]",
        "[AP('10.1','20.1',11)]", "[AP(30,40,11)]", "[MP('40.2','10.1',4)]", "[EP('10.2',1,11)]"}) {
    EXPECT_EQ(e(restored, expression), e(cold, expression)) << expression;
  }
}

// Each block spoils one condition of a new dispatcher. The outcome is a skip, not an error, and no
// block may leave an image behind, since the later ones check that none exists.
TEST_F(ImageBaseTest, ImageIsNotWrittenFromStaleOrMissingState) {
  const auto no_image = [&](BasicDispatcher& d, const char* why) {
    EXPECT_EQ(save_base_image(d).outcome, ImageSave::kSkipped) << why;
    EXPECT_FALSE(std::filesystem::exists(data() / "_BASEIMG_.QOR")) << why;
  };
  {
    // dispatcher() and not rebuilt(): without a rebuild there is no accounting state to save.
    BasicDispatcher d = dispatcher();
    no_image(d, "no state");
  }
  {
    BasicDispatcher d = rebuilt();
    d.marks.balances_stale = 1;
    no_image(d, "stale balances");
  }
  {
    BasicDispatcher d = rebuilt();
    d.marks.rebuild_error = "ошибка";
    no_image(d, "failed rebuild");
  }
  {
    BasicDispatcher d = rebuilt();
    d.settings.working_date.reset();
    no_image(d, "no working date");
  }
}

// Unlike the cases above, a state that lacks its EXTRD runtime is an error. A good image is
// written first, so the test can see that the failed save neither replaces nor removes it.
TEST_F(ImageBaseTest, StateWithoutExtrdRuntimeKeepsTheOldImage) {
  {
    BasicDispatcher first = rebuilt();
    ASSERT_EQ(save_base_image(first).outcome, ImageSave::kWritten);
  }
  const auto before = platform::read_file(data() / "_BASEIMG_.QOR");
  BasicDispatcher d = rebuilt();
  d.knowledge.accounting_state->extrd.reset();
  const ImageSave saved = save_base_image(d);
  EXPECT_EQ(saved.outcome, ImageSave::kError);
  EXPECT_EQ(saved.error.message, "Образ базы: индекс EXTRD.DAT не инициализирован.");
  EXPECT_EQ(platform::read_file(data() / "_BASEIMG_.QOR"), before);
  EXPECT_FALSE(std::filesystem::exists(data() / "_BASEIMG_.TMP"));
}

TEST_F(ImageBaseTest, ImageOfOtherFactMonthsIsNotTaken) {
  {
    BasicDispatcher first = dispatcher();
    // Two values are given and the other ten months are false.
    first.settings.factmonths = std::array<bool, 12>{true, true};
    ASSERT_TRUE(rebuild_balance_for_request(first, {}));
    ASSERT_EQ(save_base_image(first).outcome, ImageSave::kWritten);
  }
  BasicDispatcher same = dispatcher();
  // The months must be set before the restore, which compares them with those the image was
  // written under.
  same.settings.factmonths = std::array<bool, 12>{true, true};
  EXPECT_EQ(restore_base_image(same).outcome, ImageRestore::kLoaded);
  ASSERT_TRUE(same.knowledge.accounting_state->fact_month_flags);
  EXPECT_EQ((*same.knowledge.accounting_state->fact_month_flags)[1], 1);

  BasicDispatcher without = dispatcher();
  const ImageRestore other = restore_base_image(without);
  EXPECT_EQ(other.outcome, ImageRestore::kSkipped);
  EXPECT_EQ(other.text, "изменились параметры --factmonths");
  // A skipped image leaves the dispatcher without a state, just as it was built.
  EXPECT_FALSE(without.knowledge.accounting_state);
}

}  // namespace
}  // namespace qor

#include "shared/stores/extra_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qor {
namespace {

// The walks outside a run: nothing ends them.
WorkMeter unmetered;

struct Set {
  std::uint64_t month;
  std::int32_t day;
  double number;
};

std::optional<double> number_at(const ExtraStore& store, std::string_view name, std::uint64_t month,
                                std::int32_t day) {
  const auto hit = extra_value_at(store, name, month, day);
  if (!hit) return std::nullopt;
  return hit->number;
}

void set_number(ExtraStore& store, std::string_view name, std::uint64_t month, std::int32_t day,
                double number) {
  set_extra_value(store, name, "", number, month, day);
}

TEST(ExtraValueAt, FindsTheValueValidAtAMonthAndDay) {
  struct Query {
    std::uint64_t month;
    std::int32_t day;
    std::optional<double> expected;
  };
  struct Case {
    const char* what;
    std::vector<Set> sets;
    std::vector<Query> queries;
    std::size_t values;
  };
  const std::vector<Case> cases = {
      {"day 5 then day 7", {{3, 5, 1}, {3, 7, 2}}, {{3, 6, 1}, {3, 31, 2}, {3, 4, {}}}, 2},
      {"day 7 then day 5: the newest first value wins", {{3, 7, 2}, {3, 5, 1}}, {{3, 31, 1}}, 2},
      {"day 5, 7, then 5 again", {{3, 5, 1}, {3, 7, 2}, {3, 5, 3}}, {{3, 31, 3}, {3, 6, 3}}, 3},
      {"same month and day replaces the single value", {{3, 5, 1}, {3, 5, 4}}, {{3, 5, 4}}, 1},
      {"opening value only", {{0, 0, 9}}, {{12, 31, 9}, {0, 0, 9}}, 1},
      {"an earlier month is read up to day 31", {{2, 20, 5}, {2, 32, 6}}, {{3, 1, 5}}, 2},
      {"the latest month up to the query wins",
       {{0, 0, 1}, {4, 1, 2}, {2, 1, 3}},
       {{3, 31, 3}, {4, 1, 2}, {1, 31, 1}},
       3},
      {"month 13 is kept and found from month 13 on", {{13, 1, 4}}, {{12, 31, {}}, {13, 1, 4}}, 1},
  };
  for (const Case& c : cases) {
    ExtraStore store;
    for (const Set& s : c.sets) set_number(store, "41 Курс", s.month, s.day, s.number);
    for (const Query& q : c.queries) {
      EXPECT_EQ(number_at(store, "41 Курс", q.month, q.day), q.expected)
          << c.what << ": month " << q.month << " day " << q.day;
    }
    EXPECT_EQ(extra_history_length(store, "41 Курс"), c.values) << c.what;
    EXPECT_FALSE(number_at(store, "41 курс", 12, 31)) << c.what;  // names compare exactly
  }
}

TEST(ExtraValueAt, GivesTextsFromThePool) {
  ExtraStore store;
  set_extra_value(store, "41.1 Город", "Москва", kNoNumber, 0, 0);
  set_number(store, "41.1 Курс", 0, 0, 36.6);
  const auto town = extra_value_at(store, "41.1 Город", 1, 1);
  ASSERT_TRUE(town);
  EXPECT_EQ(*town->text, "Москва");
  EXPECT_EQ(town->number, kNoNumber);
  const auto rate = extra_value_at(store, "41.1 Курс", 1, 1);
  ASSERT_TRUE(rate);
  EXPECT_EQ(*rate->text, "");
  EXPECT_EQ(rate->number, 36.6);
}

TEST(ExtraStore, NameSlotsGrowByTheirRule) {
  ExtraStore store;
  EXPECT_TRUE(store.name_slots.empty());
  std::vector<std::size_t> sizes;
  for (int i = 1; i <= 9; ++i) {
    set_number(store, "p" + std::to_string(i), 0, 0, i);
    sizes.push_back(store.name_slots.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 16, 16, 16, 16, 16, 16, 64}));
  EXPECT_EQ(store.live, 9u);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(number_at(store, "p" + std::to_string(i), 0, 0), i);
}

TEST(ExtraStore, ClearMonthDropsOnlyThatMonth) {
  ExtraStore store;
  set_number(store, "a", 3, 1, 1);
  set_number(store, "b", 2, 1, 2);
  set_number(store, "b", 3, 1, 3);
  set_number(store, "b", 3, 2, 4);
  clear_extra_month(store, 3);
  EXPECT_EQ(extra_history_length(store, "a"), 0u);
  EXPECT_TRUE(find_extra_name(store, "a"));
  EXPECT_FALSE(number_at(store, "a", 12, 31));
  EXPECT_EQ(number_at(store, "b", 3, 31), 2);
  EXPECT_EQ(extra_history_length(store, "b"), 1u);
}

TEST(ExtraStore, PercentNamesAreRemovedAndTheirEntriesReused) {
  ExtraStore store;
  for (const char* name : {"A %", "A%", "%", "B"}) set_number(store, name, 1, 1, 1);
  remove_percent_extras(store, unmetered);
  EXPECT_FALSE(find_extra_name(store, "A %"));
  for (const char* name : {"A%", "%", "B"}) EXPECT_TRUE(find_extra_name(store, name)) << name;
  EXPECT_EQ(store.live, 3u);
  // Outside a frame the freed entry is taken by the next new name.
  set_number(store, "C", 1, 1, 2);
  EXPECT_EQ(find_extra_name(store, "C"), 0u);
  EXPECT_EQ(store.entries.size(), 4u);
}

// The observable content: every named entry with its values, and the sequence counter.
struct Content {
  std::vector<std::pair<std::string, std::vector<ExtraValue>>> entries;
  std::uint64_t next_sequence = 0;
  bool operator==(const Content&) const = default;
};

Content content_of(const ExtraStore& store) {
  Content c;
  for (const ExtraEntry& e : store.entries) {
    if (!e.name) continue;
    const auto values = extra_values(e);
    c.entries.emplace_back(*e.name, std::vector<ExtraValue>(values.begin(), values.end()));
  }
  std::sort(c.entries.begin(), c.entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  c.next_sequence = store.next_sequence;
  return c;
}

// A program chooses the month of SET and PLUS: one the store cannot hold is refused, and neither
// the entries, the pool, the sequence nor the undo log change.
TEST(ExtraStore, MonthAbove255IsRefusedAndChangesNothing) {
  struct Case {
    std::uint64_t month;
    bool accepted;
  };
  const Case cases[] = {{13, true}, {255, true}, {256, false}, {1ULL << 40, false}};
  for (const Case& c : cases) {
    for (const bool in_frame : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.month << (in_frame ? " in a frame" : ""));
      ExtraStore store;
      set_number(store, "old", 1, 1, 5);
      if (in_frame) begin_extra_frame(store);
      const Content before = content_of(store);
      const std::size_t pool = store.pool.size();
      const std::size_t log = store.undo_log.size();
      for (const std::string_view name : {"old", "new"}) {
        const Status set = set_extra_value(store, name, "новый текст", kNoNumber, c.month, 3);
        if (c.accepted) {
          ASSERT_TRUE(set) << set.error().message;
          EXPECT_EQ(*extra_value_at(store, name, c.month, 3)->text, "новый текст");
          // Found only from its own month on.
          EXPECT_EQ(number_at(store, name, c.month - 1, 31),
                    name == "old" ? std::optional<double>(5) : std::nullopt);
        } else {
          ASSERT_FALSE(set);
          EXPECT_EQ(set.error().message, "неверный месяц экстрапараметра");
        }
      }
      if (c.accepted) continue;
      EXPECT_EQ(content_of(store), before);
      EXPECT_EQ(store.pool.size(), pool);
      EXPECT_EQ(store.undo_log.size(), log);
    }
  }
}

class ExtraFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    set_number(store, "kept", 1, 1, 1);
    set_number(store, "run %", 1, 1, 2);
    set_number(store, "cleared", 4, 1, 3);
  }
  // Every kind of change: values of an entry, a new entry, a removed name, a cleared month.
  void change_everything() {
    set_number(store, "kept", 1, 1, 10);
    set_number(store, "kept", 2, 1, 11);
    set_number(store, "new", 1, 1, 12);
    remove_percent_extras(store, unmetered);
    clear_extra_month(store, 4);
  }
  ExtraStore store;
};

TEST_F(ExtraFrames, RollbackPutsEverythingBack) {
  const Content before = content_of(store);
  const ExtraUndoPosition at = begin_extra_frame(store);
  change_everything();
  ASSERT_NE(content_of(store), before);
  rollback_extra(store, at);
  EXPECT_EQ(content_of(store), before);
  EXPECT_EQ(number_at(store, "run %", 1, 1), 2);
  EXPECT_FALSE(find_extra_name(store, "new"));
  EXPECT_TRUE(store.undo_log.empty());
  EXPECT_TRUE(store.undo_frames.empty());
  // The next new parameter gets the sequence the rolled-back one had.
  set_number(store, "later", 1, 1, 1);
  EXPECT_EQ(store.entries[*find_extra_name(store, "later")].sequence, 3u);
}

TEST_F(ExtraFrames, CommitKeepsTheChangesAndFreesRemovedEntries) {
  begin_extra_frame(store);
  change_everything();
  const Content after = content_of(store);
  const std::size_t entries = store.entries.size();
  commit_extra_frame(store);
  EXPECT_EQ(content_of(store), after);
  EXPECT_TRUE(store.undo_log.empty());
  EXPECT_TRUE(store.pending_free.empty());
  // The entry of "run %" kept its place while the frame was open and is free now.
  EXPECT_EQ(store.free_list.size(), 1u);
  set_number(store, "reuses", 1, 1, 1);
  EXPECT_EQ(store.entries.size(), entries);
}

TEST_F(ExtraFrames, NestedFramesRollBackToTheirOwnStart) {
  const Content at_start = content_of(store);
  const ExtraUndoPosition outer = begin_extra_frame(store);
  set_number(store, "kept", 1, 1, 20);
  const Content in_outer = content_of(store);

  const ExtraUndoPosition inner = begin_extra_frame(store);
  change_everything();
  rollback_extra(store, inner);
  EXPECT_EQ(content_of(store), in_outer);

  begin_extra_frame(store);
  change_everything();
  commit_extra_frame(store);
  EXPECT_FALSE(store.undo_log.empty());  // the outer frame still needs it
  rollback_extra(store, outer);
  EXPECT_EQ(content_of(store), at_start);
}

TEST_F(ExtraFrames, EntriesFreedTwiceOverAreHandedOutOnce) {
  // A run parameter made and removed inside a frame that is rolled back: the undo of its Added
  // item frees the entry, and it is also pending from its removal.
  const ExtraUndoPosition at = begin_extra_frame(store);
  set_number(store, "x %", 1, 1, 5);
  remove_percent_extras(store, unmetered);
  rollback_extra(store, at);
  // Removed twice inside nested frames, once rolled back in between.
  begin_extra_frame(store);
  const ExtraUndoPosition inner = begin_extra_frame(store);
  remove_percent_extras(store, unmetered);
  rollback_extra(store, inner);
  begin_extra_frame(store);
  remove_percent_extras(store, unmetered);
  commit_extra_frame(store);
  commit_extra_frame(store);

  for (const char* name : {"n1", "n2", "n3", "n4"}) set_number(store, name, 1, 1, name[1]);
  for (const char* name : {"kept", "cleared", "n1", "n2", "n3", "n4"}) {
    EXPECT_TRUE(find_extra_name(store, name)) << name;
  }
  for (const char* name : {"n1", "n2", "n3", "n4"})
    EXPECT_EQ(number_at(store, name, 1, 1), name[1]);
  EXPECT_EQ(store.live, 6u);
}

TEST(StringInterner, IdsAreDenseAndStable) {
  StringInterner pool;
  EXPECT_EQ(intern_string(pool, "a"), 0u);
  EXPECT_EQ(intern_string(pool, ""), 1u);
  EXPECT_EQ(intern_string(pool, "a"), 0u);
  for (int i = 0; i < 1000; ++i) intern_string(pool, "t" + std::to_string(i));
  EXPECT_EQ(pool.find("t999"), 1001u);
  EXPECT_EQ(pool.text(1001), "t999");
  EXPECT_FALSE(pool.find("t1000"));
  EXPECT_EQ(pool.size(), 1002u);
}

}  // namespace
}  // namespace qor

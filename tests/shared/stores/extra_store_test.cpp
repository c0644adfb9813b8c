#include "shared/stores/extra_store.hpp"

#include <gtest/gtest.h>

#include <functional>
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

// Undoing what was added since a size: the shared texts left are found under their ids whatever
// the probe runs the dropped ones shared with them, and the next text takes the first id dropped.
TEST(StringInterner, TruncateDropsTheIdsFromASizeOn) {
  struct Case {
    int kept;
    int added;
  };
  const Case cases[] = {{0, 5}, {3, 1}, {1000, 1}, {1000, 2000}, {5000, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kept << " kept, " << c.added << " added");
    StringInterner pool;
    const auto text = [](int i) { return "t" + std::to_string(i); };
    std::uint64_t bytes = 0;
    for (int i = 0; i < c.kept; ++i) {
      bytes += text(i).size();
      EXPECT_EQ(pool.intern(text(i)), static_cast<std::uint32_t>(i));
    }
    for (int i = c.kept; i < c.kept + c.added; ++i) pool.intern(text(i));
    // An own text among the added ones goes too, its bytes with it.
    ASSERT_TRUE(pool.try_add_own(make_shared_text(std::string(1000, 'o'))));
    pool.truncate(c.kept);
    EXPECT_EQ(pool.size(), static_cast<std::size_t>(c.kept));
    EXPECT_EQ(pool.bytes(), bytes);
    for (int i = 0; i < c.kept; ++i) ASSERT_EQ(pool.find(text(i)), static_cast<std::uint32_t>(i));
    for (int i = c.kept; i < c.kept + c.added; ++i) ASSERT_FALSE(pool.find(text(i))) << i;
    EXPECT_EQ(pool.intern(text(c.kept + c.added - 1)), static_cast<std::uint32_t>(c.kept));
  }
}

TEST(StringInterner, OwnTextsAreNeverSharedAndTheirIdsAreTakenAgain) {
  StringInterner pool;
  const std::uint32_t shared = pool.intern("текст");
  const std::uint32_t own = *pool.try_add_own(make_shared_text("текст"));
  EXPECT_NE(own, shared);
  EXPECT_EQ(pool.find("текст"), shared);
  EXPECT_EQ(pool.intern("текст"), shared);
  EXPECT_TRUE(pool.is_own(own));
  EXPECT_FALSE(pool.is_own(shared));
  EXPECT_EQ(pool.bytes(), 2 * std::string("текст").size());

  // Grown where it lies only while the pool alone holds it.
  SharedText reader = pool.shared_text(own);
  EXPECT_FALSE(pool.grow_own(own, " еще"));
  EXPECT_FALSE(pool.grow_own(shared, " еще"));
  EXPECT_EQ(*reader, "текст");
  reader.reset();
  const void* where = pool.text_address(own);
  EXPECT_TRUE(pool.grow_own(own, " еще"));
  EXPECT_EQ(pool.text(own), "текст еще");
  EXPECT_EQ(pool.text_address(own), where);

  // Let go, the id is free for the next own text, and a text taken out can come back.
  SharedText taken = pool.release_own(own);
  EXPECT_EQ(*taken, "текст еще");
  EXPECT_EQ(pool.bytes(), std::string("текст").size());
  const std::uint32_t again = *pool.try_add_own(make_shared_text("другой"));
  EXPECT_EQ(again, own);
  EXPECT_EQ(pool.size(), 2u);
  (void)pool.release_own(again);
  pool.restore_own(own, std::move(taken));
  EXPECT_EQ(pool.text(own), "текст еще");
  // The free list still names the id, which is no longer free: a new own text takes a new id.
  EXPECT_EQ(*pool.try_add_own(make_shared_text("третий")), 2u);
}

// Own texts of values stored before the frame, so that a frame's changes meet texts it did not
// make: one replaced, one let go before the frame whose free id a new text takes.
class ExtraOwnTexts : public ::testing::Test {
 public:
  void SetUp() override {
    set_text("old", 1, "старый текст");
    set_text("freed", 1, "освобожден");
    set_number(store, "freed", 1, 1, 1.0);
    set_text("grows", 1, "растет");
  }
  void set_text(std::string_view name, std::int32_t day, std::string_view text) {
    ASSERT_TRUE(set_extra_text(store, name, make_shared_text(text), 1, day));
  }
  std::string text_at(std::string_view name) {
    const auto found = extra_value_at(store, name, 1, 31);
    return found ? *found->text : "<none>";
  }
  // What a rollback must give back besides the content.
  std::vector<std::uint64_t> held() const {
    return {store.pool.size(), store.pool.bytes(), store.entries.size(), store.image_bytes};
  }
  ExtraStore store;
};

TEST_F(ExtraOwnTexts, ARollbackGivesBackThePoolAndTheEntries) {
  const std::vector<std::pair<const char*, std::function<void(ExtraOwnTexts&)>>> changes = {
      {"a new name", [](ExtraOwnTexts& t) { t.set_text("new", 1, "новый"); }},
      {"a text from before replaced", [](ExtraOwnTexts& t) { t.set_text("old", 1, "другой"); }},
      {"replaced twice",
       [](ExtraOwnTexts& t) {
         t.set_text("old", 1, "первый");
         t.set_text("old", 1, "второй");
       }},
      {"by a number", [](ExtraOwnTexts& t) { set_number(t.store, "old", 1, 1, 5.0); }},
      {"a text grown",
       [](ExtraOwnTexts& t) {
         t.set_text("grows", 1, "заново");
         ASSERT_TRUE(grow_extra_text(t.store, "grows", " и еще", 1, 1));
       }},
      {"the month cleared", [](ExtraOwnTexts& t) { clear_extra_month(t.store, 1); }},
      {"many new names",
       [](ExtraOwnTexts& t) {
         for (int i = 0; i < 3000; ++i) t.set_text("n" + std::to_string(i), 1, "много");
       }},
  };
  for (const auto& [what, change] : changes) {
    for (const bool nested : {false, true}) {
      SCOPED_TRACE(testing::Message() << what << (nested ? ", nested" : ""));
      store = ExtraStore{};
      SetUp();
      const Content before = content_of(store);
      const std::vector<std::uint64_t> held_before = held();
      const ExtraUndoPosition outer = begin_extra_frame(store);
      if (nested) begin_extra_frame(store);
      change(*this);
      if (nested) commit_extra_frame(store);
      rollback_extra(store, outer);
      EXPECT_EQ(content_of(store), before);
      EXPECT_EQ(held(), held_before);
      EXPECT_EQ(text_at("old"), "старый текст");
      EXPECT_EQ(text_at("grows"), "растет");
      EXPECT_FALSE(find_extra_name(store, "new"));
      EXPECT_TRUE(store.undo_log.empty());
    }
  }
}

// A text a program keeps replacing or growing is one text in the pool, however many steps; in a
// frame, the texts from before it are kept until it ends.
TEST_F(ExtraOwnTexts, ReplacedTextsAreLetGo) {
  for (const bool in_frame : {false, true}) {
    SCOPED_TRACE(in_frame);
    store = ExtraStore{};
    SetUp();
    const std::size_t ids = store.pool.size();
    if (in_frame) begin_extra_frame(store);
    std::string grown = "растет";
    for (int i = 0; i < 1000; ++i) {
      set_text("old", 1, "шаг " + std::to_string(i));
      // As PLUS does: where it lies when it can, else joined anew.
      if (!grow_extra_text(store, "grows", "ab", 1, 1))
        set_text("grows", 1, text_at("grows") + "ab");
      grown += "ab";
    }
    if (in_frame) commit_extra_frame(store);
    EXPECT_EQ(text_at("old"), "шаг 999");
    EXPECT_EQ(text_at("grows"), grown);
    EXPECT_LE(store.pool.size(), ids + 2);
    // The empty text of the number is all the pool holds beside them.
    EXPECT_EQ(store.pool.bytes(), std::string("шаг 999").size() + grown.size());
  }
}

// Growing in place is refused where a value saved for an open frame, or a reader, may still see
// the text: PLUS then makes a new one.
TEST_F(ExtraOwnTexts, TextsAreNotGrownWhereAnotherMaySeeThem) {
  begin_extra_frame(store);
  EXPECT_FALSE(grow_extra_text(store, "grows", "x", 1, 1));  // made before the frame
  EXPECT_FALSE(grow_extra_text(store, "grows", "x", 1, 2));  // no value of that day
  EXPECT_FALSE(grow_extra_text(store, "absent", "x", 1, 1));
  set_number(store, "number", 1, 1, 1.0);
  EXPECT_FALSE(grow_extra_text(store, "number", "x", 1, 1));
  set_text("grows", 1, "в кадре");
  const auto reader = extra_value_at(store, "grows", 1, 1);
  EXPECT_FALSE(grow_extra_text(store, "grows", "x", 1, 1));
  EXPECT_EQ(*reader->text, "в кадре");
  begin_extra_frame(store);
  EXPECT_FALSE(grow_extra_text(store, "grows", "x", 1, 1));  // made before the inner frame
}

}  // namespace
}  // namespace qor

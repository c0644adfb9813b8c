/*
 * Exercises an in-memory store of dated facts whose headers point at runs of words in one shared
 * array. A word holds either the bits of a number or a tagged id of a text in the pool. Changes
 * made inside a transaction go to an undo log, and rollback_facts unwinds that log to the mark
 * which begin_facts_transaction returned. Lookups by value go through an index with a base part,
 * made by a build, and a delta part for later appends. Cuts and compactions can leave pool texts
 * that no fact holds; these are swept only after no transaction can bring the facts back.
 */
#include "shared/stores/facts_store.hpp"
#include "shared/stores/image_sizes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cmath>
#include <string>
#include <vector>

namespace qor {
namespace {

// The index builds outside a run: nothing ends them.
WorkMeter unmetered;

ExprValue num(double x) { return ExprValue(x); }
ExprValue txt(std::string_view t) { return ExprValue::of_text(t); }

// Returns the zero-based position, not the sequence, which starts at 1 in a new store. A refused
// append is reported as a failure and gives 0.
std::uint64_t add(FactsStore& store, std::int32_t y, std::int32_t m, std::int32_t d,
                  std::vector<ExprValue> values) {
  const auto position = append_fact(store, y, m, d, values);
  EXPECT_TRUE(position.has_value());
  return position.value_or(0);
}

std::vector<std::uint64_t> sequences(const FactsStore& store) {
  std::vector<std::uint64_t> out;
  for (const FactHeader& h : store.headers) out.push_back(h.sequence);
  return out;
}

// What a rollback must give back.
struct Facts {
  std::vector<FactHeader> headers;
  std::vector<FactValue> values;
  // Text words carry pool ids, so equality also demands that texts kept their ids, not merely
  // their content.
  bool operator==(const Facts&) const = default;
};
Facts facts_of(const FactsStore& store) { return {store.headers, store.values}; }

// These fields hold positions into the header array, which cuts, compactions and rollbacks can
// shorten, so such calls must clear them.
void expect_statement_state_reset(const FactsStore& store) {
  EXPECT_EQ(store.position, -1);
  EXPECT_EQ(store.range_first, -1);
  EXPECT_EQ(store.range_last, -1);
  EXPECT_TRUE(store.selection.empty());
  EXPECT_EQ(store.selection_position, 0u);
  EXPECT_FALSE(store.has_current);
  EXPECT_FALSE(store.has_field_fact);
}

// Gives the checked fields values that differ from the reset ones, so a field that a reset forgets
// is noticed.
void dirty_statement_state(FactsStore& store) {
  store.position = store.range_first = store.range_last = 0;
  store.selection = {0};
  store.selection_position = 1;
  store.has_current = store.has_field_fact = true;
}

TEST(AppendFact, NumbersKindsAndStoresValues) {
  struct Case {
    const char* what;
    std::vector<ExprValue> values;
    std::uint8_t kind;
  };
  // The kind is the first Cp866 byte of the first value when that is a non-empty text, otherwise
  // 0: "доход" starts with д, which is 0xA4 in Cp866.
  const std::vector<Case> cases = {
      {"number first", {num(1), txt("доход")}, 0},
      {"empty text first", {txt(""), num(1)}, 0},
      {"Cyrillic text first", {txt("доход"), num(1)}, 0xA4},
      {"Latin text first", {txt("ta"), num(1)}, 't'},
      {"no values", {}, 0},
  };
  for (const Case& c : cases) {
    // A new store for each case is what makes position 0 and sequence 1 the expected answers.
    FactsStore store;
    EXPECT_EQ(add(store, 2024, 3, 1, c.values), 0u) << c.what;
    const FactView fact = fact_view(store, 0);
    EXPECT_EQ(fact.sequence, 1u) << c.what;
    EXPECT_EQ(fact.kind, c.kind) << c.what;
    EXPECT_EQ(fact.live, 1) << c.what;
    ASSERT_EQ(fact.words.size(), c.values.size()) << c.what;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      if (c.values[i].is_text()) {
        ASSERT_TRUE(is_fact_text(fact.words[i])) << c.what;
        EXPECT_EQ(store.pool.text(fact_text_id(fact.words[i])), c.values[i].text()) << c.what;
      } else {
        // Compared as bits, not as doubles, because the array stores the raw word.
        EXPECT_EQ(fact.words[i], std::bit_cast<FactValue>(c.values[i].number())) << c.what;
      }
    }
  }
}

TEST(AppendFact, ANumberThatWouldReadAsATextIsStoredAsNoValue) {
  FactsStore store;
  // A double whose bits are those of the word for text 5. Stored unchanged, it would later be read
  // as a text id.
  const double disguised = std::bit_cast<double>(kFactTextTag + 5);
  add(store, 2024, 1, 1, {num(disguised)});
  EXPECT_EQ(store.values[0], kFactNoValue);
  // fact_field reads the fact that field_fact selects, and does so only while has_field_fact is
  // set. The no-value word then comes back as a number that is NaN.
  store.has_field_fact = true;
  store.field_fact = 0;
  const ExprValue v = fact_field(store, 1);
  ASSERT_TRUE(v.is_number());
  EXPECT_TRUE(std::isnan(v.number()));

  // The same rule for the base image; the words of FACTS.B are taken as given.
  ASSERT_TRUE(
      append_fact_from_image(store, 7, 2024, 1, 2, 0, 'x',
                             std::vector<FactImageValue>{kFactTextTag + 5, std::string("abc")}));
  // A fact from the image keeps the sequence and the live flag it was given, here 7 and 0.
  const FactView image = fact_view(store, 1);
  EXPECT_EQ(image.sequence, 7u);
  EXPECT_EQ(image.live, 0);
  EXPECT_EQ(image.kind, 'x');
  EXPECT_EQ(image.words[0], kFactNoValue);
  EXPECT_EQ(store.pool.text(fact_text_id(image.words[1])), "abc");
  // append_fact_words stores its words without the check for disguised numbers, so the tag with id
  // 0 stays a reference to the pool's first text, "abc".
  ASSERT_TRUE(append_fact_words(store, 2024, 1, 3, 'S', std::vector<FactValue>{kFactTextTag + 0}));
  EXPECT_EQ(fact_view(store, 2).words[0], kFactTextTag);
  // Numbering goes on from the sequence of the last fact: 7 is followed by 8, although this is the
  // third fact.
  EXPECT_EQ(fact_view(store, 2).sequence, 8u);
}

TEST(AppendFact, AFactOfTooManyValuesIsRefusedWhole) {
  FactsStore store;
  add(store, 2024, 1, 1, {num(1)});
  // Outside a transaction the log stays empty anyway, so one is opened to show that a refused
  // append logs nothing.
  begin_facts_transaction(store);
  const Facts before = facts_of(store);
  const std::vector<ExprValue> values(kMaxFactValues + 1, num(2));
  const auto refused = append_fact(store, 2024, 1, 2, values);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "слишком много полей факта");
  const std::vector<FactValue> words(kMaxFactValues + 1, 0);
  EXPECT_EQ(append_fact_words(store, 2024, 1, 2, 0, words).error().message,
            "слишком много полей факта");
  EXPECT_EQ(facts_of(store), before);
  EXPECT_TRUE(store.undo_log.empty());
  // Exactly kMaxFactValues is still accepted, which fixes the limit as inclusive.
  EXPECT_TRUE(append_fact(store, 2024, 1, 2, std::span(values).first(kMaxFactValues)));
}

TEST(FactField, ReadsTheFieldFact) {
  FactsStore store;
  add(store, 2024, 1, 1, {txt("ta"), num(10), num(30)});
  EXPECT_EQ(fact_field(store, 0), txt("NO ELEM"));  // no field fact yet
  store.has_field_fact = true;
  store.field_fact = 0;
  struct Case {
    double x;
    ExprValue expected;
  };
  // Index 0 gives the number of values and 1 to 3 the values themselves. Fractions are rounded,
  // 2.5 up to 3. Just below zero, -0.05 still means 0 but -0.2 is out of range, and NaN is treated
  // as 0.
  const std::vector<Case> cases = {
      {0, num(3)},           {-0.05, num(3)}, {1, txt("ta")},      {2, num(10)},
      {2.5, num(30)},        {3.4, num(30)},  {4, txt("NO ELEM")}, {-0.2, txt("NO ELEM")},
      {4.2, txt("NO ELEM")}, {NAN, num(3)},
  };
  for (const Case& c : cases) EXPECT_EQ(fact_field(store, c.x), c.expected) << c.x;
  // Position 1 lies past the single fact and is answered like an index out of range.
  store.field_fact = 1;
  EXPECT_EQ(fact_field(store, 0), txt("NO ELEM"));
}

// The facts are added in date order with 2, 2, 2, 1, 3 and 1 values, so the first-value offsets
// are 0, 2, 4, 6, 7 and 10.
class FactsByDate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Positions 0..5: Dec 31 2023, day 0 of Jan 2024 (erased), Jan 1 2024, Feb 10, Mar 5, Mar 5.
    add(store, 2023, 12, 31, {txt("a"), num(1)});
    add(store, 2024, 1, 0, {txt("b"), num(2)});
    add(store, 2024, 1, 1, {txt("c"), num(3)});
    add(store, 2024, 2, 10, {txt("d")});
    add(store, 2024, 3, 5, {txt("e"), num(5), num(6)});
    add(store, 2024, 3, 5, {txt("f")});
    // Erasing clears the live flag; header and values keep their places, so the later positions do
    // not shift.
    erase_fact(store, 1);
  }
  FactsStore store;
};

TEST_F(FactsByDate, CutRemovesFromTheFirstFactOnOrAfterTheDate) {
  struct Case {
    std::int32_t y, m, d;
    std::size_t kept;
  };
  // A fact on the given date is cut as well: February 10 keeps three. Day 0 sorts before January 1
  // and so survives that cut. March 6 lies after the last fact and removes nothing, yet the
  // statement state is still reset.
  const std::vector<Case> cases = {
      {2024, 3, 1, 4}, {2024, 2, 10, 3}, {2024, 1, 1, 2}, {2020, 1, 1, 0}, {2024, 3, 6, 6},
  };
  for (const Case& c : cases) {
    // Works on a copy, so each case starts from the same six facts.
    FactsStore s = store;
    dirty_statement_state(s);
    cut_facts_from(s, c.y, c.m, c.d);
    ASSERT_EQ(s.headers.size(), c.kept) << c.y << "." << c.m << "." << c.d;
    // The value array must end where the last kept fact ends. With four kept that is 6 + 1 = 7
    // words.
    const std::size_t values =
        c.kept == 0 ? 0 : s.headers.back().first_value + s.headers.back().value_count;
    EXPECT_EQ(s.values.size(), values);
    expect_statement_state_reset(s);
  }
  // The next fact continues the sequence of the last one kept.
  cut_facts_from(store, 2024, 2, 1);
  EXPECT_EQ(add(store, 2024, 2, 1, {num(1)}), 3u);
  EXPECT_EQ(sequences(store), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(FactsByDate, CompactKeepsOnlyFactsBeforeTheYear) {
  dirty_statement_state(store);
  // The border is January 1 of the year. Day 0 of January 2024 carries the year 2024 but falls
  // before that border, so position 1 stays.
  compact_facts(store, 2024);
  ASSERT_EQ(store.headers.size(), 2u);
  EXPECT_EQ(sequences(store), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(store.headers[1].live, 0);  // erased facts are kept too
  // Two facts with two values each: the second starts at word 2 and the array ends at 4.
  EXPECT_EQ(store.headers[1].first_value, 2u);
  EXPECT_EQ(store.values.size(), 4u);
  expect_statement_state_reset(store);
}

TEST_F(FactsByDate, RollbackUndoesEveryKindOfChange) {
  const Facts before = facts_of(store);
  const std::size_t pool_before = store.pool.size();
  const std::uint64_t mark = begin_facts_transaction(store);
  // The changes overlap on purpose. The appends take positions 6 to 8, the cut removes them again
  // along with 4 and 5, and the compaction leaves two facts. The undo has to run backwards for
  // positions to mean what they meant when logged.
  add(store, 2024, 4, 1, {txt("новый"), num(1)});
  add(store, 2024, 4, 2, {txt("новый"), num(2)});
  add(store, 2024, 4, 3, {txt("другой")});
  erase_fact(store, 0);
  erase_fact(store, 7);
  cut_facts_from(store, 2024, 3, 1);
  add(store, 2024, 3, 1, {num(9)});
  compact_facts(store, 2024);
  // Fact 0 is already erased, so undoing this step must not make it live; undoing the first erase
  // does that.
  erase_fact(store, 0);
  rollback_facts(store, mark);
  EXPECT_EQ(facts_of(store), before);
  expect_statement_state_reset(store);
  EXPECT_EQ(store.transaction_depth, 0u);
  EXPECT_TRUE(store.undo_log.empty());
  EXPECT_EQ(store.pool.size(), pool_before);  // the new texts go with the facts that brought them
}

// A request that appended many facts and was undone leaves neither their texts nor the room they
// took: the pool, its bytes, the image's share and the arrays are as before it.
TEST(FactsRollback, DropsTheTextsAndTheRoomItsAppendsTook) {
  FactsStore store;
  add(store, 2024, 1, 1, {txt("старый"), num(1)});
  // Gathers text count, pool bytes, image size and text words, so one comparison covers the
  // store's whole bookkeeping.
  const auto held = [&] {
    return std::vector<std::uint64_t>{store.pool.size(), store.pool.bytes(),
                                      facts_image_bytes(store), store.text_words};
  };
  const std::vector<std::uint64_t> before = held();
  const std::uint64_t mark = begin_facts_transaction(store);
  for (int i = 0; i < 100000; ++i) add(store, 2024, 2, 1, {txt("t" + std::to_string(i)), num(i)});
  // "старый" was in the pool before the transaction. Rollback must take back this second use but
  // leave the text itself, with id 0, as checked below.
  add(store, 2024, 2, 2, {txt(std::string(1 << 20, 'x')), txt("старый")});
  EXPECT_GT(store.pool.bytes(), 1u << 20);
  rollback_facts(store, mark);
  EXPECT_EQ(held(), before);
  EXPECT_EQ(store.pool.find("старый"), 0u);
  EXPECT_FALSE(store.pool.find("t7"));
  // A vector does not give up capacity when it shrinks, so low capacities after 100001 undone
  // appends show that the room was released on purpose.
  EXPECT_LT(store.headers.capacity(), 8192u);
  EXPECT_LT(store.values.capacity(), 8192u);
  EXPECT_LE(store.undo_log.capacity(), 4096u);
}

TEST_F(FactsByDate, NestedTransactionsShareOneLog) {
  const Facts before = facts_of(store);
  const std::uint64_t outer = begin_facts_transaction(store);
  add(store, 2024, 4, 1, {num(1)});
  const Facts in_outer = facts_of(store);

  const std::uint64_t inner = begin_facts_transaction(store);
  erase_fact(store, 2);
  add(store, 2024, 4, 2, {num(2)});
  // Unwinds only to the inner mark: the erase and the second append go, the outer append stays,
  // and the depth falls from 2 to 1.
  rollback_facts(store, inner);
  EXPECT_EQ(facts_of(store), in_outer);
  EXPECT_EQ(store.transaction_depth, 1u);

  begin_facts_transaction(store);
  cut_facts_from(store, 2024, 1, 1);
  // An inner commit has to keep its log entries, because the outer rollback below must still undo
  // this cut.
  commit_facts_transaction(store);
  EXPECT_FALSE(store.undo_log.empty());
  rollback_facts(store, outer);
  EXPECT_EQ(facts_of(store), before);
}

// Without an open transaction nothing is logged. Inside one, the log is emptied when the outermost
// commit brings the depth back to zero.
TEST_F(FactsByDate, OutsideATransactionChangesAreFinal) {
  erase_fact(store, 0);
  cut_facts_from(store, 2024, 3, 1);
  EXPECT_TRUE(store.undo_log.empty());
  begin_facts_transaction(store);
  erase_fact(store, 2);
  commit_facts_transaction(store);
  EXPECT_TRUE(store.undo_log.empty());
  EXPECT_EQ(store.headers[2].live, 0);
  commit_facts_transaction(store);  // never below zero
  EXPECT_EQ(store.transaction_depth, 0u);
}

TEST(PreferNextText, TellsFieldLabelsFromValues) {
  FactsStore store;
  // Each entry lists a name followed by its field labels. "solo" is known but has no labels, which
  // differs from a name that is not listed.
  store.prototypes = {{}, {"solo"}, {"doc", "Name", "Сумма"}};
  struct Case {
    const char* name;
    const char* text;
    bool expected;
  };
  // For a listed name the text must equal one of its labels, letter case included. For an unlisted
  // one such as "x", a Cyrillic letter anywhere is enough, as in "12Я", unless the text begins
  // with a quote, a question mark or a square bracket.
  const std::vector<Case> cases = {
      {"solo", "Сумма", false}, {"solo", "Name", false}, {"doc", "Name", true},
      {"doc", "Сумма", true},   {"doc", "сумма", false}, {"doc", "Other", false},
      {"x", "'Сумма'", false},  {"x", "?Сумма", false},  {"x", "[Сумма", false},
      {"x", "Сумма", true},     {"x", "Summa", false},   {"x", "ёж", true},
      {"x", "Ё", true},         {"x", "", false},        {"x", "12Я", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefer_next_text(store, c.name, c.text), c.expected) << c.name << " " << c.text;
  }
}

// ---- value index ----

FactValue key_of(double x) { return fact_key_word(fact_number_word(x)); }

TEST(FactKeyWord, CutsNumbersTo39BitsAndKeepsTheRest) {
  // With 39 bits the steps near 1 are around 1e-12, so a difference of 1e-13 disappears while one
  // of 0.001 remains.
  EXPECT_EQ(key_of(1.0), key_of(1.0000000000001));
  EXPECT_NE(key_of(1.0), key_of(1.001));
  // The two zeros compare equal but differ in their sign bit. The index matches words, so both
  // need the same key.
  EXPECT_EQ(key_of(-0.0), key_of(0.0));
  EXPECT_EQ(key_of(0.0), 0u);
  EXPECT_EQ(key_of(-3.0), std::bit_cast<FactValue>(-3.0));
  EXPECT_EQ(key_of(1e300), std::bit_cast<FactValue>(quantize_fact_number(1e300)));
  // The sum and the literal differ in their last bits as doubles; the cut makes them one key.
  EXPECT_EQ(quantize_fact_number(0.1 + 0.2), quantize_fact_number(0.3));
  EXPECT_EQ(key_of(INFINITY), std::bit_cast<FactValue>(double{INFINITY}));
  EXPECT_EQ(fact_key_word(kFactTextTag + 3), kFactTextTag + 3);
  EXPECT_EQ(fact_key_word(kFactNoValue), kFactNoValue);
  // A number whose bits look like a text word must not get the key of text 3, or a search for that
  // text would find it.
  EXPECT_NE(key_of(std::bit_cast<double>(kFactTextTag + 3)), kFactTextTag + 3);
}

// Joins both parts of a lookup, base first. The base holds positions below the valid border and
// the delta later ones, so the result comes out ascending.
std::vector<std::uint32_t> positions_of(const FactsStore& store, FactValue key,
                                        std::uint32_t field) {
  const FactPositions found = find_fact_positions(store, key, field);
  std::vector<std::uint32_t> out(found.base.begin(), found.base.end());
  out.insert(out.end(), found.delta.begin(), found.delta.end());
  return out;
}

class FactIndex : public ::testing::Test {
 protected:
  // Ten facts "t" with their position modulo 3 as second value, and -0.0 as third in fact 4.
  void SetUp() override {
    // Day p + 1 belongs to position p, which lets the tests choose a cut position by date.
    for (int p = 0; p < 10; ++p) {
      std::vector<ExprValue> values{txt("t"), num(p % 3)};
      if (p == 4) values.push_back(num(-0.0));
      add(store, 2024, 1, p + 1, values);
    }
    // Built after the last append, so all ten facts are in the base and the delta starts empty.
    build_fact_value_index(store, unmetered);
    t = fact_text_word(*store.pool.find("t"));
  }
  FactsStore store;
  FactValue t = 0;
};

TEST_F(FactIndex, FindsTheFactsOfAValueAtAField) {
  EXPECT_EQ(positions_of(store, key_of(1), 1), (std::vector<std::uint32_t>{1, 4, 7}));
  EXPECT_EQ(positions_of(store, key_of(0), 2), (std::vector<std::uint32_t>{4}));  // -0 as 0
  EXPECT_EQ(positions_of(store, t, 0).size(), 10u);
  // The field is part of the lookup: the text of field 0 is not found at field 1.
  EXPECT_TRUE(positions_of(store, t, 1).empty());
  EXPECT_TRUE(positions_of(store, key_of(7), 1).empty());

  FactsStore empty;
  // A build on an empty store still creates an index, so lookups have something to ask and return
  // nothing.
  build_fact_value_index(empty, unmetered);
  ASSERT_TRUE(empty.value_index);
  EXPECT_TRUE(empty.value_index->keys.empty());
  EXPECT_TRUE(positions_of(empty, t, 0).empty());
}

TEST_F(FactIndex, CutsAndAppendsGoToTheDelta) {
  cut_facts_from(store, 2024, 1, 7);  // from position 6
  add(store, 2024, 2, 1, {txt("t"), num(1)});
  add(store, 2024, 2, 2, {txt("t"), num(2)});
  // The base list for 1 was 1, 4, 7. Position 7 lies past the cut at 6 and is hidden, while the
  // new fact that took position 6 is found through the delta.
  const FactPositions ones = find_fact_positions(store, key_of(1), 1);
  EXPECT_EQ(std::vector<std::uint32_t>(ones.base.begin(), ones.base.end()),
            (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(std::vector<std::uint32_t>(ones.delta.begin(), ones.delta.end()),
            (std::vector<std::uint32_t>{6}));
  const FactValueIndex& index = *store.value_index;
  // The changes since the build are four facts cut from the base plus four delta postings, two
  // appended facts with two values each.
  EXPECT_EQ(index.facts_at_build - index.valid_base + index.delta_postings, 10u - 6u + 4u);
  build_fact_value_index(store, unmetered);  // few changes: the index stays
  EXPECT_EQ(store.value_index->delta_postings, 4u);
}

TEST_F(FactIndex, RollbackFindsRestoredFactsAgain) {
  const std::uint64_t mark = begin_facts_transaction(store);
  cut_facts_from(store, 2024, 1, 3);  // from position 2
  add(store, 2024, 1, 3, {txt("t"), num(1)});
  // The base is valid below position 2, which leaves 1 of its list; the new fact at 2 comes from
  // the delta.
  EXPECT_EQ(positions_of(store, key_of(1), 1), (std::vector<std::uint32_t>{1, 2}));
  rollback_facts(store, mark);
  // Positions 4 and 7 return without a build: the cut only narrowed the valid part of the base,
  // and the rollback widens it again.
  EXPECT_EQ(positions_of(store, key_of(1), 1), (std::vector<std::uint32_t>{1, 4, 7}));
  EXPECT_EQ(positions_of(store, t, 0).size(), 10u);

  // Undoing a compaction drops the index instead.
  begin_facts_transaction(store);
  compact_facts(store, 2024);
  // Every fact is from 2024, so this index is built over an empty store and would not describe the
  // facts that the rollback restores.
  build_fact_value_index(store, unmetered);
  // The log was empty when the transaction began, so mark 0 undoes the whole of it.
  rollback_facts(store, 0);
  EXPECT_FALSE(store.value_index);
}

TEST_F(FactIndex, ManyChangesRebuildTheIndex) {
  // One value per fact makes 70000 postings, enough for the next build to start afresh instead of
  // keeping the delta.
  for (int i = 0; i < 70000; ++i) add(store, 2024, 5, 1, {num(i % 5)});
  EXPECT_EQ(store.value_index->delta_postings, 70000u);
  build_fact_value_index(store, unmetered);
  const FactValueIndex& index = *store.value_index;
  EXPECT_TRUE(index.delta.empty());
  EXPECT_EQ(index.facts_at_build, 70010u);
  EXPECT_EQ(index.valid_base, 70010u);
  // Of the 70000 new facts one in five holds 3, which is 14000. The ten first facts have a text in
  // this field.
  EXPECT_EQ(positions_of(store, key_of(3), 0).size(), 14000u);
  const auto ones = find_fact_positions(store, key_of(1), 1);
  EXPECT_EQ(std::vector<std::uint32_t>(ones.base.begin(), ones.base.end()),
            (std::vector<std::uint32_t>{1, 4, 7}));
}

// A cut or a compaction that leaves most of the pool held by no value sweeps it, once no
// transaction can still undo the cut: the facts left read their own texts under the new ids, the
// index finds them, and a text appended later is found again rather than made twice.
TEST(FactsSweep, ACutThatLetsMostTextsGoSweepsThePool) {
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* what;
    std::function<void(FactsStore&)> drop;  // drops the March facts
    bool in_transaction;
  };
  const Case cases[] = {
      {"a cut", [](FactsStore& s) { cut_facts_from(s, 2024, 2, 1); }, false},
      {"a cut in a transaction", [](FactsStore& s) { cut_facts_from(s, 2024, 2, 1); }, true},
      {"a compaction", [](FactsStore& s) { compact_facts(s, 2024); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FactsStore store;
    // "a" is held by three facts, "b" by one; the big texts only by the facts that go.
    for (const char* text : {"a", "b", "a", "a"}) add(store, 2024, 1, 1, {txt(text), num(1)});
    // The compaction keeps facts before 2024, so the January facts are moved to 2023 by hand in
    // order to survive it as they survive the cuts.
    if (std::string_view(c.what) == "a compaction") {
      for (FactHeader& h : store.headers) h.year = 2023;
    }
    // The appended digit makes the big texts distinct, so the pool holds three of them, while "m"
    // is one text shared by three facts.
    for (int i = 0; i < 3; ++i) add(store, 2024, 3, 1, {txt("m"), txt(big + std::to_string(i))});
    // Built before the drop, so the index holds keys made from the text ids that the sweep may
    // replace.
    build_fact_value_index(store, unmetered);
    const std::uint64_t mark = c.in_transaction ? begin_facts_transaction(store) : 0;
    c.drop(store);
    if (c.in_transaction) {
      // The undo log still refers to the texts: they stay until the transaction ends.
      EXPECT_GT(store.pool.bytes(), 3u << 20);
      commit_facts_transaction(store);
      (void)mark;
    }
    // Left are "a" and "b" with one byte each. "m" goes too, since its three facts were all in
    // March.
    EXPECT_EQ(store.pool.size(), 2u);
    EXPECT_EQ(store.pool.bytes(), 2u);
    EXPECT_FALSE(store.pool.find("m"));
    ASSERT_EQ(store.headers.size(), 4u);
    for (std::uint64_t p = 0; p < 4; ++p) {
      store.has_field_fact = true;
      store.field_fact = p;
      EXPECT_EQ(fact_field(store, 1).text(), p == 1 ? "b" : "a") << p;
    }
    // Index keys contain text ids, so after a sweep the index is built again before it is asked,
    // and the word for "a" is made from the id the pool gives now.
    build_fact_value_index(store, unmetered);
    EXPECT_EQ(positions_of(store, fact_text_word(*store.pool.find("a")), 0),
              (std::vector<std::uint32_t>{0, 2, 3}));
    // "b" must be found among the swept texts; if the pool's lookup were stale, the size would
    // rise to 3.
    add(store, 2024, 4, 1, {txt("b")});
    EXPECT_EQ(store.pool.size(), 2u);
    // Five facts hold five text words of one byte each and four numbers, as the last append
    // brought no number. The image counts a text at each use, not once per distinct text.
    EXPECT_EQ(facts_image_bytes(store),
              image_size::kFactsSection + 5 * image_size::kFactHeader + 4 * image_size::kFactNumber +
                  5 * (image_size::kFactText + 1));
  }
}

// A text the facts left keep many times over still lets the texts of the cut go, and one that
// most of the pool's bytes stay in is not swept at all.
TEST(FactsSweep, ThePoolIsSweptByTheBytesNothingHolds) {
  const std::string big(1 << 20, 'j');
  struct Case {
    const char* what;
    int march_texts;  // distinct texts of 1 MB cut away, beside one kept in four January facts
    std::uint64_t pool_after;
  };
  // Three of 4 MB unused leads to a sweep that leaves 1 MB. One of 2 MB is half and does not, so
  // the cut text stays in the pool.
  const Case cases[] = {
      {"three of four texts cut", 3, 1u << 20},
      {"one of two texts cut", 1, 2u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FactsStore store;
    for (int i = 0; i < 4; ++i) add(store, 2024, 1, 1, {txt(big)});
    for (int i = 0; i < c.march_texts; ++i) {
      // The first character is replaced by a digit, which keeps the length at exactly 1 MB while
      // making each text distinct.
      add(store, 2024, 3, 1, {txt(std::to_string(i) + big.substr(1))});
    }
    cut_facts_from(store, 2024, 2, 1);
    EXPECT_EQ(store.pool.bytes(), c.pool_after);
    // Reads the last January fact, to show that a word sharing the text with three others still
    // leads to it after the cut.
    store.has_field_fact = true;
    store.field_fact = 3;
    EXPECT_EQ(fact_field(store, 1).text(), big);
  }
}

// Rolled back, a cut gives its facts back with their texts, and nothing is swept.
TEST(FactsSweep, ACutUndoneKeepsEveryText) {
  FactsStore store;
  add(store, 2024, 1, 1, {txt("a")});
  add(store, 2024, 3, 1, {txt(std::string(1 << 20, 'x'))});
  const Facts before = facts_of(store);
  const std::uint64_t mark = begin_facts_transaction(store);
  // Most of the pool's bytes are now held by no fact, yet the sweep must wait, because the undo
  // log still needs the big text.
  cut_facts_from(store, 2024, 2, 1);
  rollback_facts(store, mark);
  EXPECT_EQ(facts_of(store), before);
  // The byte beyond 1 MB is the text "a".
  EXPECT_EQ(store.pool.bytes(), (1u << 20) + 1);
  store.has_field_fact = true;
  store.field_fact = 1;
  EXPECT_EQ(fact_field(store, 1).text().size(), 1u << 20);
}

}  // namespace
}  // namespace qor

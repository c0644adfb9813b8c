/*
 * Checks how the accounting state starts, fills from its input files and gives changes back. Most
 * cases are tables: each row goes through a parser into a new store, and the result is compared
 * with plain values. Facts come back through a helper that decodes the stored words, while extras
 * are looked up by name, month and day. Input holding Russian text is converted to CP866 first,
 * because the parsers take file bytes. The last tests run the same parsers on a real folder
 * through one call that fills the whole state.
 */
#include "shared/stores/accounting_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"

namespace qor {
namespace {

using testing::TempFolder;
using Words = std::vector<std::string>;

// A fact as the tests write it: date, kind and values (texts, or numbers).
using Value = std::variant<double, std::string>;
struct Fact {
  std::int32_t day = 0, month = 0, year = 0;
  std::uint8_t kind = 0;
  std::vector<Value> values;

  // Variants are equal only when they hold the same alternative, so a number stored as text fails
  // the comparison; doubles are compared exactly.
  bool operator==(const Fact&) const = default;
};

// Rebuilds every stored fact in header order. The result owns its strings, so it does not depend
// on the store's pool afterwards.
std::vector<Fact> facts_of(const FactsStore& store) {
  std::vector<Fact> out;
  for (std::uint64_t i = 0; i < store.headers.size(); ++i) {
    const FactView view = fact_view(store, i);
    Fact fact{view.day, view.month, view.year, view.kind, {}};
    for (FactValue word : view.words) {
      // A stored word is either a text id or a number, so it must be tested before it is decoded.
      if (is_fact_text(word)) {
        fact.values.emplace_back(store.pool.text(fact_text_id(word)));
      } else {
        fact.values.emplace_back(fact_word_number(word));
      }
    }
    out.push_back(std::move(fact));
  }
  return out;
}

Bytes cp866(std::string_view text) { return to_cp866_bytes(text); }

TEST(AccountingState, NewStateIsEmpty) {
  const AccountingState state = new_accounting_state();
  EXPECT_TRUE(state.facts.headers.empty());
  EXPECT_TRUE(state.facts.prototypes.empty());
  EXPECT_EQ(state.facts.position, -1);
  EXPECT_FALSE(state.extrd.has_value());
  EXPECT_TRUE(state.extra.entries.empty());
  EXPECT_EQ(state.cross.cell_count(), 0u);
  EXPECT_TRUE(state.posting.debit_text.empty() && state.posting.credit_text.empty() &&
              state.posting.third_text.empty());
  EXPECT_TRUE(state.posting_text_map.empty());
  EXPECT_EQ(state.posting.month, 0u);
  EXPECT_FALSE(state.fact_month_flags.has_value());
  EXPECT_TRUE(state.posting_program);
  EXPECT_FALSE(state.in_posting);
}

// The stores' memory counts each text once, however many values keep it, grows with every kind
// of thing the stores keep, and comes back when a request's changes are undone.
TEST(StoresMemory, CountsWhatTheStoresKeepOnce) {
  AccountingState state = new_accounting_state();
  // Captures the state by reference, so each call measures it as it is at that moment.
  const auto memory = [&] { return stores_memory_bytes(&state.facts, &state.extra, nullptr); };
  const std::uint64_t empty = memory();
  // One mebibyte, 1,048,576 bytes, is large enough to outweigh the headers and indexes, so the
  // bounds below can tell one copy from two.
  const std::string text(1 << 20, 'x');
  // Both marks are taken before the first change; each store has its own undo and must be rolled
  // back separately.
  const std::uint64_t facts_mark = begin_facts_transaction(state.facts);
  const ExtraUndoPosition extra_mark = begin_extra_frame(state.extra);
  const std::vector<ExprValue> values = {ExprValue::of_text(text)};
  // Ten separate copies would take over 10 MiB, so a total below two text sizes shows that the
  // facts share one.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(append_fact(state.facts, 2024, 1, 1, values));
  const std::uint64_t facts = memory();
  EXPECT_GT(facts, empty + text.size());
  EXPECT_LT(facts, empty + 2 * text.size());
  // The extras have a pool of their own, so the same text is counted a second time here.
  ASSERT_TRUE(set_extra_text(state.extra, "NAME", make_shared_text(text), 3, 1));
  EXPECT_GT(memory(), facts + text.size());
  rollback_extra(state.extra, extra_mark);
  rollback_facts(state.facts, facts_mark);
  EXPECT_EQ(memory(), empty);

  ExtrdRuntime extrd;
  key_index_insert(extrd.key_index, "KEY", 1, std::nullopt);
  // The other two stores are null, so the whole total comes from the single key inserted above.
  EXPECT_GT(stores_memory_bytes(nullptr, nullptr, &extrd), kExtrdRecordBytes);
}

TEST(FactPrototypes, LeadingPrototypeLines) {
  const Words ta = {"ta", ",", ",", ",", ",", ","};
  // Builds "w0%w1%...w31%", which is 32 fields; line33 adds one more to pass the limit.
  std::string line32, line33;
  for (int i = 0; i < 32; ++i) line32 += "w" + std::to_string(i) + "%";
  line33 = line32 + "z%";
  struct Case {
    std::vector<std::string> lines;
    std::vector<Words> expected;  // after the built-in list
  };
  // A field is the trimmed text before a percent sign: "bill%a%b" gives bill and a, and the
  // unclosed b is dropped. Blank lines are skipped, and "a%%b%" keeps its empty middle field. A
  // line without the sign, a repeated name or a 33rd field ends the reading, so the lines after it
  // add nothing.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"doc % Name % Sum %", "bill%a%b", "words without percent", "x%y%"},
       {{"doc", "Name", "Sum"}, {"bill", "a"}}},
      {{"", "   ", "* comment %", "a%%b%"}, {{"a", "", "b"}}},
      {{"ta%x%", "doc%"}, {}},  // the built-in name ends the reading
      {{" *x", "doc%"}, {}},    // not a comment: no "%"
      {{"doc%a%", "doc%b%", "e%"}, {{"doc", "a"}}},
      {{line33, "doc%"}, {}},
  };
  for (const Case& c : cases) {
    FactPrototypes expected = {ta};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(parse_fact_prototypes(c.lines), expected) << (c.lines.empty() ? "" : c.lines[0]);
  }
  // The built-in entry comes first, so the parsed line is at index 1.
  EXPECT_EQ(parse_fact_prototypes({line32}).size(), 2u);
  EXPECT_EQ(parse_fact_prototypes({line32})[1].size(), 32u);
}

TEST(FactsInput, Facts) {
  struct Case {
    std::string content;
    std::vector<Fact> expected;
  };
  // A first value that is a number or an empty text leaves the kind at 0. Signs are accepted in
  // dates, a bare "N=" reads as 0, and a date with no values is still a fact. Byte 0x1A ends the
  // input, so 2.2.2 is not read; that literal is split because the hex escape would otherwise take
  // in the digit 2.
  const std::vector<Case> cases = {
      {"01.02.2024\r\nN=5\r\nS=abc\r\n\r\n", {{1, 2, 2024, 0, {5.0, "abc"}}}},
      // a text first value gives the kind; the end of the text ends the fact
      {"1.2.3\nS=Жx\nN=1.5", {{1, 2, 3, 0x86, {"Жx", 1.5}}}},
      {"1.2.3\nS=\n\n", {{1, 2, 3, 0, {""}}}},
      // a second date line inside a fact is ignored, as are other lines
      {"1.2.3\n4.5.6\nx\nN=1\n", {{1, 2, 3, 0, {1.0}}}},
      {"\n\n+1.-2.3\nN=\n\n\n7.8.9\n", {{1, -2, 3, 0, {0.0}}, {7, 8, 9, 0, {}}}},
      {"1.2.3\nN=1\n\x1A"
       "2.2.2\n",
       {{1, 2, 3, 0, {1.0}}}},
  };
  for (const Case& c : cases) {
    FactsStore store;
    ASSERT_TRUE(parse_facts_input(cp866(c.content), store)) << c.content;
    EXPECT_EQ(facts_of(store), c.expected) << c.content;
  }
}

TEST(FactsInput, MalformedInputEndsTheReading) {
  const std::string date_error = "Ошибка в FACTS.B (ddd/mmm/yyy)";
  const std::string number_error = "Ошибка в FACTS.B (d)";
  struct Case {
    std::string content;
    std::string message;
  };
  // Dates allow no spaces, no fourth part and no second sign, and 99999999999 does not fit in 32
  // bits. The line of three spaces is not empty, so after the blank line it is read as a date and
  // fails.
  const std::vector<Case> cases = {
      {"1.2.3.4\n", date_error},         {"1.2.\n", date_error},
      {" 1.2.3\n", date_error},          {"1.2.3 \n", date_error},
      {"1.2.99999999999\n", date_error}, {"+-1.2.3\n", date_error},
      {"1.2.3\n\n   \n", date_error},    {"1.2.3\nN=abc\n", number_error},
      {"1.2.3\nN=1 \n", number_error},
  };
  for (const Case& c : cases) {
    FactsStore store;
    auto parsed = parse_facts_input(cp866(c.content), store);
    ASSERT_FALSE(parsed.has_value()) << c.content;
    EXPECT_EQ(parsed.error(), (Error{c.message, ErrorKind::kInvalidData})) << c.content;
  }
}

TEST(ExtraInput, OpeningValues) {
  struct Case {
    std::string line;
    std::string name;
    std::string text;
    double number = 0.0;
  };
  // The name keeps its inner spacing, and text after "S=" keeps its leading space. Unlike in the
  // facts input, an unreadable number is no error here and gives 0.
  const std::vector<Case> cases = {
      {"41.1 Курс N=36.6", "41.1 Курс", "", 36.6},
      {"41.1 Город S=Москва", "41.1 Город", "Москва", kNoNumber},
      {"41.1 Курс", "41.1 Курс", "", 0.0},
      {"A B S= two words", "A B", " two words", kNoNumber},
      {"A  B S=x", "A  B", "x", kNoNumber},
      {"A B N=abc", "A B", "", 0.0},
      {"A B X=  7", "A B", "", 7.0},  // any other tag reads a number
      {"A B s=x", "A B", "", 0.0},
      {"AB", "AB", "", 0.0},
      {"Ж", "Ж", "", 0.0},  // one character, but two bytes
  };
  for (const Case& c : cases) {
    ExtraStore store;
    parse_extra_input(cp866(c.line + "\r\n"), store);
    // Opening values are stored under month 0 and day 0.
    const auto found = extra_value_at(store, c.name, 0, 0);
    ASSERT_TRUE(found.has_value()) << c.line;
    EXPECT_EQ(*found->text, c.text) << c.line;
    EXPECT_EQ(found->number, c.number) << c.line;
  }
  ExtraStore store;
  // The one-character name is not kept, and 0x1A hides "C D", so one entry remains. The literal is
  // split because C is also a hex digit.
  parse_extra_input(cp866("x\n\nA B N=1\x1A"
                          "C D N=2\n"),
                    store);
  EXPECT_EQ(store.live, 1u);
  EXPECT_FALSE(find_extra_name(store, "x").has_value());
  EXPECT_FALSE(find_extra_name(store, "C D").has_value());
}

TEST(RebuildInputs, ReadFromTheDataDirectory) {
  TempFolder dir;
  // The mixed-case file names here and the upper-case ones in the next test must both be found.
  dir.write("proto.rpt", as_chars(cp866("* заголовок\r\nдок%Сумма%\r\nконец\r\n")));
  dir.write("FACTS.B", "1.2.2024\r\nS=x\r\n");
  dir.write("Extra.B", "A B N=2\r\n");
  AccountingState state = new_accounting_state();
  ASSERT_TRUE(read_rebuild_inputs(dir.path(), state));
  // The built-in entry and "док" make two; the last line has no percent sign and adds none.
  EXPECT_EQ(state.facts.prototypes.size(), 2u);
  EXPECT_EQ(state.facts.prototypes[1], (Words{"док", "Сумма"}));
  EXPECT_EQ(facts_of(state.facts), (std::vector<Fact>{{1, 2, 2024, 'x', {"x"}}}));
  ASSERT_TRUE(extra_value_at(state.extra, "A B", 0, 0).has_value());
  EXPECT_EQ(extra_value_at(state.extra, "A B", 0, 0)->number, 2.0);
}

TEST(RebuildInputs, AbsentFilesAreEmptyAndUnreadableOnesFail) {
  TempFolder dir;
  AccountingState state = new_accounting_state();
  ASSERT_TRUE(read_rebuild_inputs(dir.path(), state));
  EXPECT_EQ(state.facts.prototypes, (FactPrototypes{{"ta", ",", ",", ",", ",", ","}}));
  EXPECT_TRUE(state.facts.headers.empty());
  EXPECT_EQ(state.extra.live, 0u);

  // One name is broken at a time while the other two are absent, which was just shown to be
  // accepted, so the failure must come from that name.
  for (std::string_view name : {"PROTO.RPT", "FACTS.B", "EXTRA.B"}) {
    TempFolder broken;
    ASSERT_TRUE(platform::create_directories(broken.path() / name));  // present, cannot be read
    AccountingState fresh = new_accounting_state();
    auto read = read_rebuild_inputs(broken.path(), fresh);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().kind, ErrorKind::kIo) << name;
  }
}

}  // namespace
}  // namespace qor

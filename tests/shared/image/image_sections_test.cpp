// The body sections of the base image: each one written and decoded in a body whose other
// sections are empty, with the checks the decoder makes on the way.
#include "shared/image/image_sections.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qor {
namespace {

// Writes items into bytes; the tests build sections by hand with it.
struct Out {
  // The writer appends to this member through a reference. A copied Out would have a writer still
  // bound to the bytes of the source, so pass an Out by reference, as the chained calls do, and
  // copy just its bytes.
  Bytes bytes;
  BaseImageWriter w{bytes};
  Out& u8(std::uint8_t v) { return check(w.write_u8(v)); }
  Out& u16(std::uint16_t v) { return check(w.write_u16(v)); }
  Out& u32(std::uint32_t v) { return check(w.write_u32(v)); }
  Out& u64(std::uint64_t v) { return check(w.write_u64(v)); }
  Out& f64(double v) { return check(w.write_f64(v)); }
  Out& str(std::string_view v) { return check(w.write_string(v)); }
  // Returns the object itself, so a section can be written as one chain. Taking .bytes at the end
  // of a chain on a temporary Out copies them before the temporary is destroyed.
  Out& check(const Status& s) {
    EXPECT_TRUE(s);
    return *this;
  }
};

// The ten sections, all empty; a test replaces one of them (1-based).
Bytes body_with(std::size_t section, const Bytes& replacement) {
  std::vector<Bytes> sections;
  sections.push_back(Out().u32(0).bytes);                      // 1 accounts
  sections.push_back(Out().u32(0).bytes);                      // 2 prototypes
  sections.push_back(Out().u32(0).u32(2024).bytes);            // 3 facts, current year
  sections.push_back(Out().u32(0).u32(0).bytes);               // 4 extras
  sections.push_back(Out().u32(0).bytes);                      // 5 cross
  sections.push_back(Out().u64(0).u32(0).bytes);               // 6 extrd
  sections.push_back(Out().u32(0).bytes);                      // 7 forms
  Out profiler;
  for (int i = 0; i < 4; ++i) profiler.u64(0);
  // Nine zero counts: five tables, three maps and the list of instruction entries.
  for (int i = 0; i < 9; ++i) profiler.u32(0);
  sections.push_back(profiler.bytes);                          // 8 profiler
  sections.push_back(Out().u32(0).bytes);                      // 9 kind links
  sections.push_back(Out().u32(0).str("").str("").str("").u32(0).bytes);  // 10 posting
  // at() throws for a number outside 1 to 10; 0 wraps round to a huge index and is caught as well.
  sections.at(section - 1) = replacement;
  Bytes body;
  for (const Bytes& s : sections) body += s;
  return body;
}

WorkMeter& unmetered_meter() {
  static WorkMeter meter;  // nothing ends it
  return meter;
}

Result<BaseImageBody> decode(const Bytes& bytes) {
  BaseImageReader reader(bytes);
  auto body = decode_base_image(reader);
  // A decoded body must have used up its input; leftover bytes would mean that some section was
  // read too short. After an error the reader may stand anywhere, so nothing is checked.
  if (body) {
    EXPECT_EQ(reader.bytes_left(), 0U);
  }
  return body;
}

std::string error_of(const Bytes& bytes) {
  auto body = decode(bytes);
  // The marker differs from the messages the tests expect, so an image that decodes by mistake
  // shows up as a readable mismatch.
  return body ? std::string("<decoded>") : body.error().message;
}

// One fact with sequence 9 and kind 'd', then its values, then the current year that closes the
// section. A value is a tag and its payload: a string for tag 1, otherwise a 64-bit word. Tag 2
// thus gets a complete payload, and the tag itself is the sole reason to refuse it.
Bytes facts_section(std::uint32_t values, std::uint8_t tag = 0, std::uint64_t word = 0) {
  Out o;
  o.u32(1).u64(9).u32(2023).u32(4).u32(5).u8(1).u8('d').u32(values);
  for (std::uint32_t i = 0; i < values; ++i) {
    o.u8(tag);
    if (tag == 1) {
      o.str("текст");
    } else {
      o.u64(word);
    }
  }
  return o.u32(2024).bytes;
}

TEST(ImageSectionsTest, EmptyBodyDecodes) {
  // Replaces the accounts with the same empty section, which leaves the body as body_with builds
  // it by default.
  auto body = decode(body_with(1, Out().u32(0).bytes));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body->facts.current_year, 2024);
}

TEST(ImageSectionsTest, FactValuesUpToTheLimit) {
  auto body = decode(body_with(3, facts_section(65535)));
  ASSERT_TRUE(body) << body.error().message;
  ASSERT_EQ(body->facts.headers.size(), 1U);
  EXPECT_EQ(body->facts.headers[0].value_count, 65535);
  EXPECT_EQ(body->facts.headers[0].sequence, 9U);
  EXPECT_EQ(body->facts.headers[0].kind, 'd');
  // The bytes of all 65536 values are present, so this is refused for the limit on fields and not
  // for a length the input cannot back.
  EXPECT_EQ(error_of(body_with(3, facts_section(65536))),
            "Образ базы: слишком много полей факта.");
  EXPECT_EQ(error_of(body_with(3, facts_section(1, 2))), "Образ базы: неверный тип поля факта.");
}

TEST(ImageSectionsTest, FactWordThatLooksLikeATextIsNoValue) {
  // In the store a text is a word that carries a pool id. A word of this form under the number tag
  // would refer to a pool text the image never supplied, so it is decoded as no value. Under tag 1
  // the decoder interns the string and makes the word itself.
  auto body = decode(body_with(3, facts_section(1, 0, 0x7FF40000DEADBEEFULL)));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->facts.values.at(0), kFactNoValue);
  auto text = decode(body_with(3, facts_section(1, 1)));
  ASSERT_TRUE(text);
  const FactValue word = text->facts.values.at(0);
  ASSERT_TRUE(is_fact_text(word));
  EXPECT_EQ(text->facts.pool.text(fact_text_id(word)), "текст");
}

// One entry with the given values written, decoded back: the written form and the values.
struct ExtraTrip {
  Bytes entry;
  std::vector<ExtraValue> values;
  std::vector<std::string> texts;
};
// Takes pairs of month and text. Days count up from 1 in the order given and the number is 1.5 *
// day, so after decoding the day tells which input a value came from: the third pair has day 3 and
// number 4.5.
ExtraTrip extra_trip(const std::vector<std::pair<std::uint8_t, std::string>>& values) {
  ExtraStore store;
  ExtraEntry entry;
  entry.name = "КУРС USD";
  entry.sequence = 4;
  std::vector<ExtraValue> held;
  int day = 1;
  for (const auto& [month, text] : values) {
    held.push_back(ExtraValue{1.5 * day, day, intern_string(store.pool, text), month});
    ++day;
  }
  // A lone value is handed over in the store's single-value form, whatever its month. Whether the
  // image uses its own single form is then the choice of write_extra_entry.
  entry.values = held.size() == 1 ? ExtraValues(held[0]) : ExtraValues(held);
  ExtraTrip trip;
  BaseImageWriter w(trip.entry);
  EXPECT_TRUE(write_extra_entry(w, entry, store.pool));
  // The section starts with the next sequence number, 7, and the count of entries, 1. The entry's
  // own sequence stays 4, so mixing up the two would show.
  auto body = decode(body_with(4, Out().u32(7).u32(1).bytes + trip.entry));
  EXPECT_TRUE(body) << body.error().message;
  if (!body) return trip;
  EXPECT_EQ(body->extra.next_sequence, 7U);
  const auto found = find_extra_name(body->extra, "КУРС USD");
  EXPECT_TRUE(found);
  if (!found) return trip;
  EXPECT_EQ(body->extra.entries[*found].sequence, 4U);
  for (const ExtraValue& v : extra_values(body->extra.entries[*found])) {
    trip.values.push_back(v);
    trip.texts.push_back(body->extra.pool.text(v.text));
  }
  return trip;
}

TEST(ImageSectionsTest, ExtraEntryForms) {
  // Name, sequence, then the single-value flag at this offset.
  const std::size_t flag = 4 + std::string("КУРС USD").size() + 4;
  const ExtraTrip lone = extra_trip({{0, "а"}});
  EXPECT_EQ(lone.entry[flag], 1) << "one value of month 0: the single form";
  EXPECT_EQ(lone.entry.size(), flag + 1 + 4 + 8 + 4 + 2 + 1);
  ASSERT_EQ(lone.values.size(), 1U);
  EXPECT_EQ(lone.texts, (std::vector<std::string>{"а"}));

  const ExtraTrip march = extra_trip({{3, "б"}});
  EXPECT_EQ(march.entry[flag], 0) << "a value of month 3 goes into the lists";
  EXPECT_EQ(march.entry[flag + 1], 1);
  ASSERT_EQ(march.values.size(), 1U);
  EXPECT_EQ(march.values[0].month, 3);

  // The input has days 1, 2 and 3 in months 5, 0 and 5. The lists are written from month 0 up, so
  // day 2 comes back first, followed by days 1 and 3 in their original order within month 5.
  const ExtraTrip mixed = extra_trip({{5, "x"}, {0, "y"}, {5, "z"}});
  EXPECT_EQ(mixed.texts, (std::vector<std::string>{"y", "x", "z"})) << "grouped by month, in order";
  ASSERT_EQ(mixed.values.size(), 3U);
  EXPECT_EQ(mixed.values[0].month, 0);
  EXPECT_EQ(mixed.values[1].day, 1);
  EXPECT_EQ(mixed.values[2].day, 3);

  const ExtraTrip none = extra_trip({});
  // Months 0 to 12 make 13 lists, and an empty one still takes its 4-byte count: 20 + 2 + 52 = 74
  // bytes.
  EXPECT_EQ(none.entry.size(), flag + 2 + 13 * 4) << "13 empty lists";
  EXPECT_TRUE(none.values.empty());
}

// The bytes the stores count for the image are what their sections take: after each change,
// the body less those bytes stays the same (the other sections are empty throughout).
TEST(ImageSectionsTest, TheStoresCountTheBytesOfTheirSections) {
  AccountingState state = new_accounting_state();
  state.extrd.emplace();
  AccountNode root;
  root.parent = 0;
  const AccountTree accounts(std::vector<AccountNode>{root});
  const CasTree kinds(std::vector<CasNode>{CasNode{}});
  // Writes the whole body anew on each call from the current state, which it captures by
  // reference. A step that adds 100 bytes to the facts section must raise facts_image_bytes by 100
  // as well, or the difference moves away from the starting value.
  const auto rest = [&] {
    Bytes body;
    BaseImageWriter w(body);
    EXPECT_TRUE(write_image_body(w, BaseImageSource{&accounts, &kinds, &state, {}, nullptr}));
    return body.size() - facts_image_bytes(state.facts) - extra_image_bytes(state.extra);
  };
  const std::uint64_t empty = rest();
  FactsStore& facts = state.facts;
  ExtraStore& extra = state.extra;
  const auto fact = [&](std::int32_t month, std::vector<ExprValue> values) {
    ASSERT_TRUE(append_fact(facts, 2024, month, 1, values));
  };
  const std::string long_text(5000, 'x');
  // The steps run in this order on one state, and later ones work on what earlier ones left: the
  // erase, the cuts and the compaction need the facts appended before them. Add new steps with
  // that in mind.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"a fact of numbers and texts",
       [&] {
         fact(1, {ExprValue::of_text("zz"), ExprValue(1.0), ExprValue::of_text("текст")});
       }},
      {"a text the pool holds once, written twice",
       [&] { fact(2, {ExprValue::of_text(long_text)}); }},
      {"again",
       [&] {
         // The pool interns the long text once, but the image writes it out for each value that
         // uses it: 1 + 4 + 5000 = 5005 bytes here and as many for the fact before. A count taken
         // from the pool would miss the second copy.
         fact(3, {ExprValue::of_text(long_text), ExprValue::of_text("")});
       }},
      {"the words of FACTS.B",
       [&] {
         const FactValue words[] = {fact_text_word(facts.pool.intern("б")), fact_number_word(2)};
         ASSERT_TRUE(append_fact_words(facts, 2024, 4, 1, 0, words));
       }},
      {"erased", [&] { erase_fact(facts, 0); }},
      {"appends undone",
       [&] {
         // The transaction both appends and cuts facts, so the rollback has to correct the byte
         // count in both directions.
         const std::uint64_t mark = begin_facts_transaction(facts);
         fact(5, {ExprValue::of_text("отменен")});
         cut_facts_from(facts, 2024, 2, 1);
         fact(5, {ExprValue::of_text(long_text)});
         rollback_facts(facts, mark);
       }},
      {"cut", [&] { cut_facts_from(facts, 2024, 3, 1); }},
      {"compacted", [&] { compact_facts(facts, 2024); }},
      {"an opening value", [&] { ASSERT_TRUE(set_extra_value(extra, "КУРС", "", 9.0, 0, 0)); }},
      {"dated values",
       [&] {
         // The entry held one value of month 0, which the image writes in the single form. Values
         // in months 3 and 12 move it to the lists, so the count must change by the difference of
         // the two forms and not just by the new values.
         ASSERT_TRUE(set_extra_value(extra, "КУРС", "сто", kNoNumber, 3, 4));
         ASSERT_TRUE(set_extra_value(extra, "КУРС", "", 2.0, 12, 1));
       }},
      {"an own text",
       [&] { ASSERT_TRUE(set_extra_text(extra, "т %", make_shared_text("a"), 2, 1)); }},
      {"grown", [&] { ASSERT_TRUE(grow_extra_text(extra, "т %", long_text, 2, 1)); }},
      {"replaced", [&] { ASSERT_TRUE(set_extra_text(extra, "т %", make_shared_text("b"), 2, 1)); }},
      {"a month cleared", [&] { clear_extra_month(extra, 3); }},
      {"a frame undone",
       [&] {
         // The frame adds one entry with a 5000-byte text and then runs a removal; the rollback to
         // this position must bring the byte count back along with the entries.
         const ExtraUndoPosition at = begin_extra_frame(extra);
         ASSERT_TRUE(set_extra_text(extra, "новый", make_shared_text(long_text), 1, 1));
         remove_percent_extras(extra, unmetered_meter());
         rollback_extra(extra, at);
       }},
      {"a frame kept",
       [&] {
         begin_extra_frame(extra);
         ASSERT_TRUE(set_extra_value(extra, "КУРС", "", 3.0, 0, 0));
         remove_percent_extras(extra, unmetered_meter());
         commit_extra_frame(extra);
       }},
  };
  for (const auto& [what, step] : steps) {
    step();
    // Comparing after each step, with its name in the message, shows the first operation that
    // loses count; a single check at the end could let two errors cancel out.
    EXPECT_EQ(rest(), empty) << what;
  }
  // A state taken from the image counts the same.
  Bytes body;
  BaseImageWriter w(body);
  ASSERT_TRUE(write_image_body(w, BaseImageSource{&accounts, &kinds, &state, {}, nullptr}));
  auto loaded = decode(body);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(facts_image_bytes(loaded->facts), facts_image_bytes(facts));
  EXPECT_EQ(extra_image_bytes(loaded->extra), extra_image_bytes(extra));
}

TEST(ImageSectionsTest, RepeatedExtraNameIsRefused) {
  Out o;
  o.u32(2).u32(2);
  // The sequences 0 and 1 differ, so the name is the one thing repeated. Two zero flags mean
  // neither a single value nor lists, the shortest entry there is.
  for (int i = 0; i < 2; ++i) o.str("K").u32(i).u8(0).u8(0);
  EXPECT_EQ(error_of(body_with(4, o.bytes)), "Образ базы: повторный ключ экстрапараметра.");
}

Out& cross_cell(Out& o, std::string_view debit, std::string_view credit,
                std::vector<std::uint64_t> links) {
  o.str(debit).str(credit);
  for (int m = 0; m < 13; ++m) o.f64(m * 1.25);
  o.u16(0x1FFE).u32(3).f64(9.5).u64(77);
  // Fills the eight link slots up with all ones, the written form of an absent link, so callers
  // list just the leading links they need.
  links.resize(8, ~std::uint64_t{0});
  for (const std::uint64_t l : links) o.u64(l);
  return o;
}

TEST(ImageSectionsTest, CrossCellsAndTheirLinks) {
  Out o;
  o.u32(3);
  cross_cell(o, "10", "20", {});
  cross_cell(o, "10.1", "20", {0, 0x8000000000000000ULL});
  cross_cell(o, "10.1", "20.1", {1, 0});
  auto body = decode(body_with(5, o.bytes));
  ASSERT_TRUE(body) << body.error().message;
  const auto& cells = body->cross.cells();
  ASSERT_EQ(cells.size(), 3U);
  // The next indexes are not in the bytes; the decoder chains the cells in the order they were
  // read, 0 to 1 to 2.
  EXPECT_EQ(cells[0].next, 1U);
  EXPECT_EQ(cells[1].next, 2U);
  EXPECT_EQ(cells[2].next, kNoCrossCell);
  EXPECT_EQ(cells[1].links[0], 0U);
  EXPECT_EQ(cells[1].links[1], kNoCrossCell) << "any value with the top bit set is no link";
  EXPECT_EQ(cells[2].spare, 77U);
  EXPECT_EQ(cells[2].pending_month, 3U);
  EXPECT_EQ(body->cross.find_pair("10.1", "20.1"), 2U);

  Bytes written;
  BaseImageWriter w(written);
  ASSERT_TRUE(write_cross_cells(w, cells));
  // Written back, an absent link is all ones whatever value it was read from.
  Out again;
  again.u32(3);
  cross_cell(again, "10", "20", {});
  // The second link was read as 0x8000000000000000, but it is left to the filler here because it
  // must come back as all ones.
  cross_cell(again, "10.1", "20", {0});
  cross_cell(again, "10.1", "20.1", {1, 0});
  EXPECT_EQ(written, again.bytes);

  Out twice;
  twice.u32(2);
  cross_cell(twice, "10", "20", {});
  cross_cell(twice, "10", "20", {});
  EXPECT_EQ(error_of(body_with(5, twice.bytes)), "Образ базы: повторный ключ шахматки.");
  Out past;
  past.u32(2);
  cross_cell(past, "10", "20", {});
  // Two cells have the indexes 0 and 1, so link 2 is the first value past the end.
  cross_cell(past, "10", "30", {2});
  EXPECT_EQ(error_of(body_with(5, past.bytes)), "Образ базы: неверная связь шахматки.");
}

TEST(ImageSectionsTest, FormsAndProfilerRoundTrip) {
  ImageFormEntry form{"ОТЧЕТ", "Отчёт за месяц", 1, {0x1122, 0x3344}, {}};
  form.flags[0] = form.flags[8] = true;
  Bytes forms;
  BaseImageWriter fw(forms);
  ASSERT_TRUE(write_forms_list(fw, std::vector<ImageFormEntry>{form}));
  // The last byte is the high half of the form's 16-bit flag word, so 0x10 in it is bit 8 + 4 =
  // 12. The decoded form must still equal the original.
  forms[forms.size() - 1] |= 0x10;  // bit 12 set: ignored
  auto body = decode(body_with(7, forms));
  ASSERT_TRUE(body) << body.error().message;
  ASSERT_EQ(body->forms.size(), 1U);
  EXPECT_EQ(body->forms[0], form);

  ProfilerSnapshot s;
  s.region_ms = 5;
  s.phase_ms = {1, 2, 3};
  s.file_runs = {{"Б.RPT", 2}, {"A.RPT", 1}};
  s.instruction_times = {{7, "A.RPT", 12, 99, true, 40, 30}};
  Bytes profiler;
  BaseImageWriter pw(profiler);
  ASSERT_TRUE(write_profiler_snapshot(pw, s));
  auto p = decode(body_with(8, profiler));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->profiler, s);

  Out repeated;
  for (int i = 0; i < 4; ++i) repeated.u64(0);
  for (int i = 0; i < 5; ++i) repeated.u32(0);
  // The two entries differ in value, yet the name alone makes the image invalid. The three zeros
  // after them are the remaining two maps and the entry list.
  repeated.u32(2).str("A").u64(1).str("A").u64(2).u32(0).u32(0).u32(0);
  EXPECT_EQ(error_of(body_with(8, repeated.bytes)), "Образ базы: повторный ключ профиля.");
}

TEST(ImageSectionsTest, PostingTextMapKeepsTheLaterOfTwoKeys) {
  Out o;
  // Month 4, the three texts, then two pairs with the same key. Unlike the extras and the
  // profiler's maps, this map accepts a repeated key, and the size below is 1 although the count
  // was 2.
  o.u32(4).str("Д").str("К").str("3").u32(2).str("k").str("первое").str("k").str("второе");
  auto body = decode(body_with(10, o.bytes));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body->posting_month, 4U);
  EXPECT_EQ(body->debit_text, "Д");
  EXPECT_EQ(body->third_text, "3");
  ASSERT_EQ(body->posting_text_map.size(), 1U);
  EXPECT_EQ(body->posting_text_map.at("k"), "второе");
}

TEST(ImageSectionsTest, HugeCountsOfEverySectionAreRefusedBeforeReserving) {
  // These sections begin with their count. In section 6 a 64-bit number comes first, so it is
  // tested apart below. The message repeats the count, 0xFFFFFFF0 = 4294967280, which shows that
  // the count itself was refused and not some item read after it.
  for (std::size_t section : {1, 2, 3, 5, 7, 9}) {
    const std::string message = error_of(body_with(section, Out().u32(0xFFFFFFF0).bytes));
    EXPECT_EQ(message, "Образ базы поврежден: недопустимая длина 4294967280.") << section;
  }
  EXPECT_EQ(error_of(body_with(6, Out().u64(1).u32(0xFFFFFFF0).bytes)),
            "Образ базы поврежден: недопустимая длина 4294967280.");
}

}  // namespace
}  // namespace qor

// Directive J through the dispatcher, on bases written by the test-base builder: the working date
// is 5 March 2024 and IVANOV holds every right.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/box/box_scan.hpp"
#include "core/box/request_intake.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/run_environment.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/journal/query.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/indexes/trie.hpp"
#include "shared/base/journal_database.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// Checks what directive J answers: headings, filters, lookups by key, groups and refusals. Each
// test writes its operations to a temporary base, builds a dispatcher on it and compares whole
// answers; some then change the index, the day table or the settings in memory to reach states the
// builder does not write. The last tests run the same queries through the hooks that form runs
// use, and expect the listing of J or, where something needed is absent or the meter ends the
// walk, no lines.
const std::string kNothing = "                     Нет опеpаций в указанном интеpвале";
// The common start of the table heading; a test appends whose operations are listed and the
// interval.
const std::string kHeader = "·6 Дата          Сумма Опеpации ";

// Unless a test names another kind, the operation is a receipt, so most tests give only date,
// amount, text and author.
TestOperation operation(int month, int day, double amount, std::string text, std::string author,
                        std::vector<std::string> kind = {"Касса", "Приход"}) {
  TestOperation op;
  op.month = month;
  op.day = day;
  op.amount = amount;
  op.text = std::move(text);
  op.author = std::move(author);
  op.kind = std::move(kind);
  return op;
}

class JournalDirectiveTest : public ::testing::Test {
 protected:
  // PETROV may look at the operations of SIDOROV besides his own, which makes him the user for the
  // refusal on an operation of IVANOV.
  JournalDirectiveTest() {
    base_.users = {
        {"IVANOV", "K1", {"D ALL", "J ALL", "R ALL", "T ·ALL·", "P", "E", "U"}},
        {"PETROV", "K2", {"J SIDOROV"}},
        {"SIDOROV", "K3", {}},
    };
    base_.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Счет", 0.0, {}}};
    base_.operation_kinds = {
        cas_group("Касса", {cas_kind("Приход", {"Д50 К51"}), cas_kind("Расход", {"Д51 К50"})})};
  }

  // Must run before any call of run, which uses the dispatcher made here. The files are written
  // first, because the dispatcher is built from the folder.
  void build(const std::vector<TestOperation>& operations) {
    base_.operations = operations;
    auto keys = write_test_base(base_, folder_.path());
    ASSERT_TRUE(keys) << keys.error().message;
    auto built = testing::build_test_dispatcher(folder_.path(), {.working_date = {2024, 3, 5}});
    ASSERT_TRUE(built) << built.error().message;
    dispatcher_.emplace(std::move(*built));
  }

  // A failed dispatch is reported here and also returned as a line no listing has, so the caller's
  // comparison fails with its own message.
  Lines run(std::string directive, std::string user = "IVANOV", std::string key = "K1") {
    auto answer = dispatch_request(
        *dispatcher_, directive_table(),
        testing::test_request(*dispatcher_, std::move(user), std::move(key), std::move(directive)));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? answer_text_lines(*answer) : Lines{"<failure>"};
  }

  TestBase base_;
  // Declared before the dispatcher and so destroyed after it: the folder outlasts whatever the
  // dispatcher holds of it.
  testing::TempFolder folder_;
  std::optional<BasicDispatcher> dispatcher_;
};

TEST_F(JournalDirectiveTest, AnswersOfQueriesWithoutOperations) {
  // The only operation is in February, so queries for March find nothing, while B2 and B-3 meet a
  // month file with one record and are out of its range. D1 names April, which has no file, and
  // gets the other message.
  build({operation(2, 10, 1.0, "Февраль", "IVANOV")});
  const struct {
    std::string directive;
    Lines expected;
  } cases[] = {
      {"J", {kHeader + "пользователя IVANOV  5 маpта", kNothing}},
      {"J   MC=3", {kHeader + "пользователя IVANOV с 1 по 31 маpта", kNothing}},
      {"jMC=5,3", {kHeader + "пользователя IVANOV с 1 мая по 31 маpта", kNothing}},
      {"J MC=13", {"E-30: ошибка интеpвала дат в команде J"}},
      {"J KEY=B", {"E-18: ошибочный ключ B"}},
      {"J KEY=123", {"E-17: непpавильно указан ключ"}},
      {"J 3 KEY=B12", {"E-15: сочетание KEY с дpугими уточнениями или повтоpное KEY"}},
      {"J ALL USER=X", {"E-29: ошибка синтаксиса команды J"}},
      {"J USER=PETROV,PETROV", {"E-32: имя пользователя в команде J указано более одного pаза"}},
      {"J KEY=B-3", {"E-25: номеp записи -3 выходит за гpаницы файла"}},
      {"J KEY=B2", {"E-25: номеp записи 2 выходит за гpаницы файла"}},
      {"J KEY=D1", {"E-25: нет опеpации с ключом D1"}},
      {"J O", {"  Опеpации пользователя IVANOV  5 маpта (O-фоpма)", kNothing}},
      // January has no file: nothing from it, and no error.
      {"J O MC=1,2",
       {"  Опеpации пользователя IVANOV с 1 янваpя по 29 февpаля (O-фоpма)",
        "O MC=2 DC=10  1.00 ·Касса·Приход···Февраль·IVANOV·0101000000·BAAA-001·"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.directive), c.expected) << c.directive;
}

// The same B-3 as above, but with no February file there is no range to leave, so the answer is
// that no such operation exists.
TEST_F(JournalDirectiveTest, RecordNumberInAMonthWithoutFile) {
  build({});
  EXPECT_EQ(run("J KEY=B-3"), (Lines{"E-25: нет опеpации с ключом B-3"}));
}

TEST_F(JournalDirectiveTest, UnknownRequesterAndMissingIndex) {
  build({});
  EXPECT_EQ(run("J", "IVANOV", "wrong"), (Lines{"E-04: непpавильная команда"}));
  // Without an index J answers no lines at all, not even a heading or an error.
  dispatcher_->knowledge.operation_index.reset();
  EXPECT_EQ(run("J"), Lines{});
}

TEST_F(JournalDirectiveTest, ListsOperationsInBothForms) {
  // Only the second operation is both of the working day and by the requester; the others each
  // miss one of the two conditions.
  build({operation(3, 4, 10.0, "Вчера", "IVANOV"), operation(3, 5, 1234.5, "Оплата", "IVANOV"),
         operation(3, 5, 7.0, "Чужая", "PETROV"), operation(3, 6, 20.0, "Завтра", "IVANOV")});
  EXPECT_EQ(run("J O"),
            (Lines{"  Опеpации пользователя IVANOV  5 маpта (O-фоpма)",
                   "O MC=3 DC=5 1234.50 ·Касса·Приход···Оплата·IVANOV·0101000000·CAAA-002·"}));
  const std::string text = "Оплата" + std::string(23, ' ') + "·IVANOV·0101000000·CAAA-002";
  // The table rounds 1234.5 to 1235, where the O form keeps 1234.50. One operation takes six
  // lines, the unused ones left empty, so with heading and count the answer has eight.
  EXPECT_EQ(run("J"),
            (Lines{kHeader + "пользователя IVANOV  5 маpта", " 5.03           1235 Касса Приход ",
                   "·" + std::string(21, ' ') + text, "", "", "", "", "■ Найдено опеpаций: 1"}));
  // A key finds the operation whoever wrote it, and in the O form it comes without a heading.
  EXPECT_EQ(run("J KEY=CAAA-003 O"),
            (Lines{"O MC=3 DC=5  7.00 ·Касса·Приход···Чужая·PETROV·0101000000·CAAA-003·"}));
  EXPECT_EQ(run("J KEY=C2")[0], "·6 Дата          Сумма Опеpация C2 в маpте");
  // C3 is the third record of March and PETROV's own, so he may see it; C2 below belongs to
  // IVANOV.
  EXPECT_EQ(run("J KEY=C3 O", "PETROV", "K2"),
            (Lines{"O MC=3 DC=5  7.00 ·Касса·Приход···Чужая·PETROV·0101000000·CAAA-003·"}));
  EXPECT_EQ(run("J KEY=C2", "PETROV", "K2"),
            (Lines{"E-03: нет пpава на пpосмотp опеpаций пользователя IVANOV"}));
  // The index entry of AAA-001 pointing at the record of another key.
  trie_insert(dispatcher_->knowledge.operation_index->key_index, "AAA-001", 2);
  // The key in the record found is compared with the key asked for: record 2 carries AAA-002, so
  // the entry is not believed.
  EXPECT_EQ(run("J KEY=CAAA-001"), (Lines{"E-25: нет опеpации с ключом CAAA-001"}));
}

// The index knows numbers only. A key whose number lives in another month is no operation, even
// when the record at that place carries the same number under another month letter.
TEST_F(JournalDirectiveTest, KeyOfAnotherMonth) {
  // Numbers run on across the months: February's operation is BAAA-001 and March's is CAAA-002.
  build({operation(2, 10, 5.0, "Февраль", "IVANOV"), operation(3, 5, 1.0, "Март", "IVANOV")});
  const std::string no_key = "E-25: нет опеpации с ключом ";
  EXPECT_EQ(run("J KEY=BAAA-002"), (Lines{no_key + "BAAA-002"}));
  EXPECT_EQ(run("J KEY=CAAA-001"), (Lines{no_key + "CAAA-001"}));
  // February's first place made to hold March's record: number AAA-002, letter C.
  const OperationIndex& index = *dispatcher_->knowledge.operation_index;
  // Reading counts records from 1 and writing counts places from 0, so both calls mean the first
  // record of their month.
  auto march = read_journal_record(index, 3, 1);
  ASSERT_TRUE(march);
  ASSERT_TRUE(write_journal_record(index, 2, 0, *march));
  // The number now agrees and only the letter differs, C in the record against B in the query, so
  // this passes only if the letter is compared too.
  EXPECT_EQ(run("J KEY=BAAA-002"), (Lines{no_key + "BAAA-002"}));
  EXPECT_EQ(run("J KEY=CAAA-002 O"),
            (Lines{"O MC=3 DC=5  1.00 ·Касса·Приход···Март·IVANOV·0101000000·CAAA-002·"}));
}

TEST_F(JournalDirectiveTest, FiltersOfTheWalk) {
  // The sums lie around 100 to show the tolerance of SUM: 99.9999995 and 100.0000005 are off by
  // 0.0000005 and match, 100.00001 is off by 0.00001 and does not.
  build({operation(3, 5, 99.9999995, "Около", "IVANOV"),
         operation(3, 5, 100.00001, "Больше", "IVANOV"),
         operation(3, 5, 100.0000005, "Петров", "PETROV"),
         operation(3, 5, 5.0, "Сидоров", "SIDOROV", {"Касса", "Расход"})});
  // Cuts the key out of each O line. The line ends in eight bytes of key and a middle dot of two
  // bytes in UTF-8, hence 10 from the end. The heading starts with spaces and is skipped.
  auto keys_of = [](const Lines& lines) {
    Lines keys;
    for (const std::string& line : lines) {
      if (line.starts_with("O ")) keys.push_back(line.substr(line.size() - 10, 8));
    }
    return keys;
  };
  const struct {
    std::string directive;
    Lines keys;
  } cases[] = {
      {"J O SUM=100 ALL", {"CAAA-001", "CAAA-003"}},
      {"J O USER=PETROV,SIDOROV", {"CAAA-003", "CAAA-004"}},
      {"J O USER=SIDOROV", {"CAAA-004"}},
      {"J O", {"CAAA-001", "CAAA-002"}},
      {"J O ALL PATH=к·р", {"CAAA-004"}},
      {"J O ALL WORD=Петр", {"CAAA-003"}},
      {"J O ALL WORD=Расх", {"CAAA-004"}},
      {"J O ALL WORD=петр", {}},
  };
  // PATH compares the beginning of each level without regard to case, so к·р finds Касса·Расход
  // but not Касса·Приход. WORD looks into the kind as well as the text and does regard case: Петр
  // finds a record, петр none.
  for (const auto& c : cases) EXPECT_EQ(keys_of(run(c.directive)), c.keys) << c.directive;
}

TEST_F(JournalDirectiveTest, WalkStartsWhereTheDayTableSays) {
  build({operation(3, 5, 1.0, "Первая", "IVANOV"), operation(3, 5, 2.0, "Вторая", "IVANOV"),
         operation(3, 5, 3.0, "Третья", "IVANOV")});
  EXPECT_EQ(run("J O").size(), 4u);
  // Places in the day table count from 0, so 1 starts the walk at the second record. The first is
  // then left out although its date fits, which shows that the walk trusts the table.
  dispatcher_->knowledge.operation_index->day_starts[3][5] = 1;
  const Lines listed = run("J O");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(listed[1].ends_with("CAAA-002·")) << listed[1];
}

TEST_F(JournalDirectiveTest, GroupsAreCollapsed) {
  const std::vector<std::string> open = {"{"};
  const std::vector<std::string> close = {"}"};
  build({operation(3, 5, 3.0, "Начало", "IVANOV", open), operation(3, 5, 1.0, "Первая", "IVANOV"),
         operation(3, 5, 2.0, "Вторая", "IVANOV"), operation(3, 5, 3.0, "Третья", "IVANOV"),
         operation(3, 5, 0.0, "Конец", "IVANOV", close),
         operation(3, 6, 3.0, "Начало", "IVANOV", open), operation(3, 6, 4.0, "Член", "IVANOV"),
         operation(3, 7, 0.0, "Конец", "IVANOV", close)});
  // A collapsed group shows the text of its last member and the keys of its opening and closing
  // records. Its sum is that of the members, 1 + 2 + 3 = 6, without the 3 on the opening record,
  // while the count below takes in all five records.
  const std::string text =
      "Третья" + std::string(13, ' ') + "·IVANOV·0101000000·CAAA-001··CAAA-005";
  EXPECT_EQ(run("J {"),
            (Lines{kHeader + "{} пользователя IVANOV  5 маpта",
                   " 5.03              6 Касса Приход  - ГРУППА { 3 оп. }  ",
                   "·" + std::string(21, ' ') + text, "", "", "", "", "■ Найдено опеpаций: 5"}));
  // The group of the 6th closes on the 7th, after the interval: counted, never written.
  EXPECT_EQ(run("J 6 }"),
            (Lines{kHeader + "{} пользователя IVANOV  6 маpта", "■ Найдено опеpаций: 2"}));
  // A closing record without an open group is listed as it is.
  EXPECT_EQ(run("J 7 }").size(), 8u);
  // Without group mode every record is listed as it is.
  EXPECT_EQ(run("J O 6,7").size(), 4u);
}

// What J writes into the answer file is the listing the form runs read, written as text lines:
// table and O form, groups, single operations, errors, every line count and amount flag, and a
// text with a line feed in it.
TEST_F(JournalDirectiveTest, AnswerBytesAreTheListingOfTheForms) {
  build({operation(3, 5, 3.0, "Начало", "IVANOV", {"{"}), operation(3, 5, 1234.5, "Член", "IVANOV"),
         operation(3, 5, 0.0, "Конец", "IVANOV", {"}"}),
         operation(3, 6, 7.25, "Две\nстроки", "PETROV"),
         operation(3, 7, 1.0, "Расход", "IVANOV", {"Касса", "Расход"})});
  const UserRights& ivanov = dispatcher_->knowledge.users[0];
  for (const std::string directive : {"J", "J ALL MC=3", "J O ALL MC=3", "J { ALL MC=3", "J ALL 6",
                                      "J KEY=C4", "J O KEY=C4", "J MC=13", "J ALL 20"}) {
    for (const std::uint64_t lines_per_operation : {1u, 3u, 6u}) {
      for (const bool flags : {false, true}) {
        DirectiveRequest request = testing::test_request(*dispatcher_, "IVANOV", "K1", directive);
        request.header.header_mode = lines_per_operation;
        request.header.group_digits = request.header.use_precision = flags;
        auto answer = dispatch_request(*dispatcher_, directive_table(), request);
        ASSERT_TRUE(answer) << answer.error().message;
        Bytes written;
        write_answer_bytes(*answer, written);
        const auto context = journal_query_context(*dispatcher_, request.header);
        ASSERT_TRUE(context);
        // Drops the letter and the space after it. The bound is for the bare J, where starting at
        // 2 would be past the end and substr would throw.
        const std::string args = directive.substr(std::min<std::size_t>(2, directive.size()));
        WorkMeter unmetered;
        auto listing = journal_query(*context, args, ivanov, unmetered);
        ASSERT_TRUE(listing);
        DirectiveAnswer texts;
        // The listing goes through the same writer as the directive's answer, so the line feed
        // inside a text is treated alike on both sides.
        answer_extend(texts, std::move(*listing));
        Bytes expected;
        write_answer_bytes(texts, expected);
        EXPECT_EQ(written, expected) << directive << " " << lines_per_operation << " " << flags;
      }
    }
  }
}

TEST_F(JournalDirectiveTest, QueryHooksOfFormRuns) {
  build({operation(3, 5, 1.0, "Оплата", "IVANOV")});
  RequestHeader header;
  const UserRights& ivanov = dispatcher_->knowledge.users[0];
  const Lines listing = run("J O");
  WorkMeter meter;
  // A hook takes the query without the directive letter: its O stands for J O.
  EXPECT_EQ(journal_query_hook(make_journal_query_hook(*dispatcher_, header, ivanov), "O", meter),
            listing);
  EXPECT_EQ(
      e_journal_query_hook(make_e_journal_query_hook(*dispatcher_, header, &ivanov), "O", meter),
      listing);
  // With no user given there are no rights to list by, and the hook answers nothing.
  EXPECT_EQ(
      e_journal_query_hook(make_e_journal_query_hook(*dispatcher_, header, nullptr), "O", meter),
      Lines{});
  dispatcher_->settings.working_date.reset();
  EXPECT_EQ(
      e_journal_query_hook(make_e_journal_query_hook(*dispatcher_, header, &ivanov), "O", meter),
      Lines{});
  // The date is put back so that the missing index alone explains the empty listing that follows.
  dispatcher_->settings.working_date = YearMonthDay{2024, 3, 5};
  dispatcher_->knowledge.operation_index.reset();
  EXPECT_EQ(journal_query_hook(make_journal_query_hook(*dispatcher_, header, ivanov), "O", meter),
            Lines{});
}

// A form run's query walks the journal under the run's meter: each record read and each line
// listed is charged, and a walk the meter ends gives no listing at all. Directive J's own walk is
// never ended.
TEST_F(JournalDirectiveTest, ARunsQueryIsChargedAndGivesUpWhereItsMeterEndsIt) {
  constexpr int kOperations = 2000;
  std::vector<TestOperation> operations;
  for (int k = 0; k < kOperations; ++k) {
    // The remainder keeps the days within 1 to 28, and the amounts run from 1 to 2000.
    operations.push_back(
        operation(3, 1 + k % 28, 1.0 + k, fmt::format("Опеpация {}", k), "IVANOV"));
  }
  build(operations);
  RequestHeader header;
  const JournalQueryHook hook =
      make_journal_query_hook(*dispatcher_, header, dispatcher_->knowledge.users[0]);
  constexpr std::uint64_t kEvery = 64;
  // Returning true lets the walk go on. The lambda captures nothing; its counter comes in through
  // the pointer given to the meter.
  const auto count_look_up = [](void* count) {
    ++*static_cast<std::uint64_t*>(count);
    return true;
  };
  struct Case {
    std::string query;
    std::uint64_t least_units;  // a unit for each record and for each line listed
  };
  // No amount is -1, so the first query pays for reading alone, at least 2000 units. The second
  // also lists six lines for each operation: 2000 + 12000 = 14000.
  const Case cases[] = {
      {"MC=3 SUM=-1", kOperations},
      {"MC=3", kOperations + 6 * kOperations},
  };
  for (const Case& c : cases) {
    const Lines listing = run("J " + c.query);
    ASSERT_GT(listing.size(), 1u) << c.query;
    std::uint64_t look_ups = 0;
    WorkMeter counting(count_look_up, &look_ups, kEvery);
    EXPECT_EQ(journal_query_hook(hook, c.query, counting), listing) << c.query;
    // Each look-up stands for 64 units, so 31 of them make 1984 and fall short of 2000, while 32
    // make 2048 and suffice.
    EXPECT_GE(look_ups * kEvery, c.least_units) << c.query;

    // Refuses at its first look-up, after 1000 units, which both queries exceed. What was gathered
    // by then is dropped, heading included.
    WorkMeter ending([](void*) { return false; }, nullptr, 1000);
    EXPECT_EQ(journal_query_hook(hook, c.query, ending), Lines{}) << c.query;
    EXPECT_TRUE(ending.ended()) << c.query;
    EXPECT_EQ(run("J " + c.query), listing) << c.query;
  }
}

}  // namespace
}  // namespace qor

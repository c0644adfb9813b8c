/*
 * Runs the directives that change the chart of accounts, and the code that saves and marks those
 * changes, against a small base in a temporary folder. A and K are called straight through their
 * handlers with arguments and a right, while Q passes through the whole dispatch with a user and a
 * key. Results are judged by the answer text, the tree in memory, the dispatcher's marks and the
 * bytes on disk. A successful change leaves acnt_dirty at 1, which the save, emergency copy and
 * timer tests then build on; a refusal must leave both tree and mark as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/scanner_texts.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/dispatcher/update_markers.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/stop_flag.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/state_files.hpp"
#include "support/skips.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

// Shared by the base and the dispatcher's fixed clock, so that the working date falls inside the
// year of the base.
constexpr std::int32_t kYear = 2024;
constexpr int kMarch = 3;

using testing::answer_text;

// Serializes a tree the way a chart file stores it. SetUp writes the chart with it, and the save
// tests compare files byte for byte with the tree in memory.
Bytes chart_bytes(const AccountTree& tree) {
  Bytes out;
  write_account_tree(tree, out);
  return out;
}

// A directive's arguments, the requester's U right, whether freeacnt is there, and the answer.
struct RightsCase {
  std::string args;
  bool u_right;
  bool freeacnt;
  std::string answer;
};

// Chart: root ВСЕ; 50 Касса (no sub-accounts); 60 with 601 (100) and 602 (20); 70A (5).
class ModifyTest : public ::testing::Test {
 protected:
  // The order counts: the base is written first, then its chart is overwritten by one whose root
  // has a code, and the dispatcher is built last because it takes its knowledge from the folder.
  void SetUp() override {
    base_.year = kYear;
    // Only ADMIN holds the U right. The keys K1 and K2 are repeated in QTest::run_q and must stay
    // the same in both places.
    base_.users = {{"ADMIN", "K1", {"U"}}, {"CLERK", "K2", {}}};
    // 60 is given no balance of its own: its opening balance comes from 601 and 602, 100 + 20 =
    // 120. The balance tests start from that sum.
    base_.accounts = {
        {"50", "Касса", 0.0, {}},
        {"60", "Расчеты", 0.0, {{"601", "Один", 100.0, {}}, {"602", "Два", 20.0, {}}}},
        {"70A", "Прочие", 5.0, {}}};
    // The second posting line refers to RATE, so compiling this kind needs RATE.RPT.
    // ChangesRecompileTheOperationKinds spoils that file to make a compilation fail.
    base_.operation_kinds = {cas_kind("Приход", {"50 60", "50 601 RATE"})};
    ASSERT_TRUE(write_test_base(base_, dir()));
    folder_.write("RATE.RPT", "$ = $ * 2\r\n");
    AccountTree chart = build_test_chart(base_);
    // The code is held both in the stored record and in the tree node, so both are set. The tests
    // then name the root as ВСЕ, for example as the parent of a new first-level account.
    AccountNode& root = account_node_mut(chart, 0);
    root.record.store_code("ВСЕ");
    root.code = "ВСЕ";
    ASSERT_TRUE(platform::write_file(dir() / "ACNT.A4Z", chart_bytes(chart)));

    // With the clock fixed at 15 March the texts that carry the date can be compared literally,
    // such as the first line of the update markers.
    auto built = testing::build_test_dispatcher(
        dir(), {.working_date = {kYear, kMarch, 15}, .fixed_clock = true});
    ASSERT_TRUE(built) << built.error().message;
    d_ = std::make_unique<BasicDispatcher>(std::move(*built));
  }

  const fs::path& dir() const { return folder_.path(); }
  // The permission is the presence of the file, so an empty one will do.
  void allow_first_levels() const { folder_.write("freeacnt", ""); }
  AccountTree& tree() { return *d_->knowledge.accounts; }
  // An unknown code fails the expectation but still returns a record, the root's, so that the
  // reference is valid and the test can run on to its end.
  const AccountRecord& record(std::string_view code) {
    const auto index = find_account(tree(), code);
    EXPECT_TRUE(index) << code;
    return tree().node(index.value_or(0)).record;
  }

  // A or K as the dispatcher calls it after its checks: the arguments after the blanks, and a
  // requester whose administrator right is the U right.
  std::string run_journal_handler(DirectiveHandler handler, std::string_view args, bool u_right) {
    // The handler gets the requester by pointer and the answer by reference; both live on this
    // stack frame, so the text has to be taken before returning.
    UserRights requester;
    requester.admin = u_right ? 1 : 0;
    const DirectiveRequest request;
    DirectiveAnswer answer;
    DirectiveCall call{*d_, request, &requester, args, answer};
    // A failed status comes back as text in angle brackets. That keeps a fault apart from a
    // refusal, which is an ordinary answer starting with E- and a number.
    if (auto status = handler(call); !status) {
      return "<failure: " + status.error().message + ">";
    }
    return answer_text(answer);
  }
  std::string run_a(std::string_view args, bool u_right = true) {
    return run_journal_handler(a_directive, args, u_right);
  }
  std::string run_k(std::string_view args, bool u_right = true) {
    return run_journal_handler(k_directive, args, u_right);
  }

  // Each case refused with its answer, the chart untouched and still clean.
  void expect_refusals(const std::vector<RightsCase>& cases,
                       const std::function<std::string(std::string_view, bool)>& run) {
    for (const RightsCase& c : cases) {
      (void)platform::remove_file(dir() / "freeacnt");
      // The file was just removed, so a case that had the permission cannot pass it on to the next
      // one.
      if (c.freeacnt) allow_first_levels();
      // The copy shares its nodes with the live tree. If they are still shared after the call, no
      // node was rewritten, which says more than equal contents would.
      const AccountTree before = tree();
      EXPECT_EQ(run(c.args, c.u_right), c.answer) << c.args;
      EXPECT_TRUE(tree().shares_nodes_with(before)) << c.args;
      EXPECT_EQ(d_->marks.acnt_dirty, 0) << c.args;
    }
  }

  testing::TempFolder folder_;
  TestBase base_;
  std::unique_ptr<BasicDispatcher> d_;
};

TEST(DotQuotes, QuotedTextsAndLexErrors) {
  struct Case {
    std::string text;
    bool quoted;
    std::string content;
  };
  // Two separate dots are needed: a lone · is not quoted, while ·· is a quoted empty text.
  // Stripping gives an empty text for unquoted input as well, so the empty result alone cannot
  // tell ·· from Касса; is_dot_quoted can.
  const std::vector<Case> cases = {
      {"··", true, ""},     {"·", false, ""},      {"·Касса·", true, "Касса"},
      {"Касса", false, ""}, {"·Касса", false, ""}, {"· ·", true, " "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_dot_quoted(c.text), c.quoted) << c.text;
    EXPECT_EQ(strip_dot_quotes(c.text), c.content) << c.text;
  }
  // The error is asked for right after the scanner is made, before the test takes a token. A plus
  // sign before a letter and a quote left open are errors; a closed quote or a bare Cyrillic
  // letter is not.
  for (const auto& [text, error] : std::vector<std::pair<std::string, bool>>{
           {"A +x", true}, {"A ·abc", true}, {"A ·a·", false}, {"A Ж", false}}) {
    CharScanner scanner = char_scanner_new(text);
    EXPECT_EQ(is_lex_error(scanner), error) << text;
  }
}

// Each case passes the checks before its own, so the answer shows which check stops it. The cases
// with neither right nor freeacnt that still reach E-16 show that an account which already has
// sub-accounts asks for no permission.
TEST_F(ModifyTest, CreateFormChecksInOrder) {
  // Arguments that do not begin with a dot are refused with a small a, incomplete quoted ones with
  // a capital A. A code may have ten characters: ABCDEFGHIJ gets as far as the search for the
  // account, eleven letters are refused for their form. Blanks inside a code are dropped before
  // the search, so 6 01 is found as 601, and 70a is found as 70A though the answer shows it as
  // typed.
  const std::vector<RightsCase> cases = {
      {"60", true, true, "E-11: ошибка команды a"},
      {"Ж", true, true, "E-11: ошибка команды a"},
      {"·60·", true, true, "E-11: ошибка команды A"},
      {"··1·", true, true, "E-11: ошибка команды A"},
      {"··1·Имя·", true, true, "E-12: непpавильно указан пpедок субсчета"},
      {"·   ·1·Имя·", true, true, "E-12: непpавильно указан пpедок субсчета"},
      {"·ABCDEFGHIJK·1·Имя·", true, true, "E-12: непpавильно указан пpедок субсчета"},
      {"·ABCDEFGHIJ·1·Имя·", true, true, "E-14: нет счета ABCDEFGHIJ"},
      {"·60·ЖЖЖЖЖЖЖЖЖЖЖ·Имя·", true, true, "E-13: непpавильно указано обозначение субсчета"},
      {"·60·   ·Имя·", true, true, "E-13: непpавильно указано обозначение субсчета"},
      {"·ВСЕ·80·Имя·", true, false,
       "E-15: нельзя создать счет пеpвого уpовня: нет пpава U или нет FREEACNT"},
      {"·ВСЕ·80·Имя·", false, true,
       "E-15: нельзя создать счет пеpвого уpовня: нет пpава U или нет FREEACNT"},
      {"·601·1·Имя·", true, true, "E-15: счет 601 является субсчетом"},
      {"·50·1·Имя·", false, true,
       "E-15: у счета 50 нет ни одного субсчета; или нет пpава U или нет FREEACNT"},
      {"·50·1·Имя·", true, false,
       "E-15: у счета 50 нет ни одного субсчета; или нет пpава U или нет FREEACNT"},
      {"·60·6 01·Имя·", false, false, "E-16: счет 601 уже есть"},
      {"·60·70a·Имя·", false, false, "E-16: счет 70a уже есть"},
  };
  expect_refusals(cases, [this](std::string_view args, bool u) { return run_a(args, u); });
}

// Unlike the refusals, these cases run one after another on the same chart, so their order
// matters.
TEST_F(ModifyTest, CreateFormAddsAccounts) {
  struct Case {
    RightsCase run;
    std::string code;    // of the new account
    std::string parent;  // its parent's
  };
  // The second case repeats the first and must find 12 taken. 50 has no sub-accounts yet and 80
  // goes under the root, so these two need both the right and the file. Ten Ж are twenty bytes in
  // UTF-8 and still accepted: the limit counts characters.
  const std::vector<Case> cases = {
      // A further sub-account needs no right; the blanks inside the code go.
      {{"·60·1 2·Касса·", false, false, "субсчет 12 создан"}, "12", "60"},
      {{"·60·1 2·Касса·", false, false, "E-16: счет 12 уже есть"}, "12", "60"},
      {{"·50·ЖЖЖЖЖЖЖЖЖЖ·Длинный·", true, true, "субсчет ЖЖЖЖЖЖЖЖЖЖ создан"}, "ЖЖЖЖЖЖЖЖЖЖ", "50"},
      {{"·ВСЕ·80·Новый·", true, true, "субсчет 80 создан"}, "80", "ВСЕ"},
  };
  const std::size_t count = count_accounts(tree());
  for (const Case& c : cases) {
    (void)platform::remove_file(dir() / "freeacnt");
    if (c.run.freeacnt) allow_first_levels();
    EXPECT_EQ(run_a(c.run.args, c.run.u_right), c.run.answer) << c.run.args;
    const auto index = find_account(tree(), c.code);
    ASSERT_TRUE(index) << c.code;
    EXPECT_EQ(tree().node(*index).parent, find_account(tree(), c.parent)) << c.code;
  }
  // The mark is a flag and not a counter: three added accounts still leave it at 1.
  EXPECT_EQ(d_->marks.acnt_dirty, 1);
  EXPECT_EQ(d_->marks.account_count, count_accounts(tree()));
  // Four cases ran, but the repeated one added nothing, hence 3.
  EXPECT_EQ(d_->marks.account_count, count + 3);
  EXPECT_EQ(record("12").rest.name(), "Касса");
}

TEST_F(ModifyTest, ChangesRecompileTheOperationKinds) {
  // Holding the old tree keeps it alive, so a new one cannot be given the same address and the
  // comparison of pointers below is reliable.
  const std::shared_ptr<CasTree> first = d_->knowledge.cas_tree;
  // A base value of 601 has no part in the posting lines, yet this edit too puts a newly compiled
  // tree in place.
  EXPECT_EQ(run_a("E ·601·BP1=2"), "A E: ·601· BP1=2");
  ASSERT_NE(d_->knowledge.cas_tree, first);

  // A program of a posting line that no longer compiles: A fails, the tree in use stays.
  folder_.write("RATE.RPT", "if a\r\n");
  const std::shared_ptr<CasTree> kept = d_->knowledge.cas_tree;
  const std::string answer = run_a("·60·603·Три·");
  // The fault lies in the program file and not in the arguments, so it comes back as a failed
  // status instead of an E- refusal.
  EXPECT_TRUE(answer.starts_with("<failure: ")) << answer;
  EXPECT_EQ(d_->knowledge.cas_tree, kept);
}

// Refusals of the edit form share one prefix and end with a line break. Where the second text is
// empty the form itself is wrong and no detail is given.
TEST_F(ModifyTest, EditFormRefusals) {
  const std::string prefix = "E-11: ошибка команды A E ";
  // The parameter number must lie in 1..9, so NP0 and NP10 are errors of form. Names need dots and
  // numbers must have none. AA is rounded before its range is checked: -1.6 becomes -2 and is
  // refused. BA is refused for 60 because its balance is the sum of its sub-accounts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"E", ""},
      {"E 60", ""},
      {"E ··", ""},
      {"E ·99·N2=·x·", ": счет 99 отсутствует"},
      {"E ·60·", ""},
      {"E ·60·   ", ""},
      {"E ·60·N", ""},
      {"E ·60·XX=1", ""},
      {"E ·60·NP0=·x·", ""},
      {"E ·60·NP10=·x·", ""},
      {"E ·60·NP=·x·", ""},
      {"E ·60·N2 ·x·", ""},
      {"E ·60·N2=", ""},
      {"E ·60·N2=5", ": для N2 должно идти наименование счета, обрамленное ·"},
      {"E ·60·NP3=5", ": для NPn должно идти наименование параметра, обрамленное ·"},
      {"E ·60·N2=·x", ": для N2 должно идти наименование счета, обрамленное ·"},
      {"E ·60·BA=5", ": счет имеет субсчета; нельзя редактировать его остаток"},
      {"E ·601·BA=·5·", ": для BA должно идти число"},
      {"E ·601·AA=·1·", ": для AA должно идти число"},
      {"E ·601·AA=3", ": для AA допустимы только такие числа -1,0,1,2"},
      {"E ·601·AA=-1.6", ": для AA допустимы только такие числа -1,0,1,2"},
      {"E ·601·BP1=·1·", ": для BPn должно идти число"},
  };
  for (const auto& [args, detail] : cases) {
    // Taken anew for each case, so that a failure points at the arguments that caused it.
    const AccountTree before = tree();
    EXPECT_EQ(run_a(args), prefix + detail + "\r\n") << args;
    EXPECT_TRUE(tree().shares_nodes_with(before)) << args;
  }
  EXPECT_EQ(d_->marks.acnt_dirty, 0);
}

TEST_F(ModifyTest, EditFormChangesOneItem) {
  EXPECT_EQ(run_a("E ·601·BA=+150.5"), "A E: ·601· BA=+150.5");
  EXPECT_EQ(record("601").opening_balance(), 150.5);
  EXPECT_EQ(record("60").opening_balance(), 170.5);  // 120 + 150.5 - 100
  // Read just before 50 goes from 0 to 7: the new balance of a first-level account is not carried
  // up into the root, whereas 601 did move 60.
  const double root = tree().node(0).record.opening_balance();
  EXPECT_EQ(run_a("E ·50·BA=7"), "A E: ·50· BA=7");
  EXPECT_EQ(record("50").opening_balance(), 7.0);
  EXPECT_EQ(tree().node(0).record.opening_balance(), root);

  EXPECT_EQ(run_a("E ·60·NP9=·Вес·"), "A E: ·60· NP9=Вес");
  EXPECT_EQ(extra_param_name(record("60").rest, 9), "Вес");
  // The item name may be in small letters and its number may have a leading zero: np03 changes
  // parameter 3, and the answer shows the name in capitals with the zero kept.
  EXPECT_EQ(run_a("E ·60·np03=·Цена·"), "A E: ·60· NP03=Цена");
  EXPECT_EQ(extra_param_name(record("60").rest, 3), "Цена");
  EXPECT_EQ(run_a("E ·601·BP2=3.25"), "A E: ·601· BP2=3.25");
  EXPECT_EQ(record("601").rest.extra_base(2), 3.25);
  EXPECT_EQ(run_a("E ·60·N2=·Новое имя·"), "A E: ·60· N2=Новое имя");
  EXPECT_EQ(record("60").rest.name(), "Новое имя");
  // The length counts characters: 5 + 1 + 3 = 9, though the text takes more bytes in UTF-8.
  EXPECT_EQ(record("60").name_length(), 9);
  // A quoted empty text clears the name, while N2= with nothing after it is refused as an error of
  // form.
  EXPECT_EQ(run_a("E ·60·N2=··"), "A E: ·60· N2=");
  EXPECT_EQ(record("60").rest.name(), "");
  EXPECT_EQ(record("60").name_length(), 0);

  // A half goes to the even neighbour: 1.5 and 2.5 both give 2, 0.5 and -0.5 both give 0, the
  // latter shown without a sign. The byte stored depends on the rounded number.
  const std::vector<std::tuple<std::string, std::string, Byte>> attributes = {
      {"1.5", "2", kAttributeNew},     {"2.5", "2", kAttributeNew},  {"0.5", "0", kAttributeDebit},
      {"-1", "-1", kAttributePassive}, {"1", "1", kAttributeActive}, {"-0.5", "0", kAttributeDebit},
  };
  for (const auto& [value, shown, byte] : attributes) {
    EXPECT_EQ(run_a("E ·602·AA=" + value), "A E: ·602· AA=" + shown) << value;
    EXPECT_EQ(record("602").attribute(), byte) << value;
  }
  EXPECT_EQ(d_->marks.acnt_dirty, 1);
}

TEST_F(ModifyTest, DirectiveK) {
  // K asks for the right first, then for freeacnt, and looks at the account last: 601 with neither
  // is refused for the right. Unlike the create form of A, it asks for both even when the parent
  // has other sub-accounts.
  const std::vector<RightsCase> cases = {
      {"601", false, false, "E-15: нет пpава U"},
      {"601", false, true, "E-15: нет пpава U"},
      {"601", true, false, "E-15: нет FREEACNT"},
      {"99", true, true, "E-14: нет счета 99"},
      {"ВСЕ", true, true, "E-14: нельзя удалить ВСЕ"},
      {"60", true, true, "E-14: у счета есть субсчета"},
  };
  expect_refusals(cases, [this](std::string_view args, bool u) { return run_k(args, u); });

  allow_first_levels();
  EXPECT_EQ(run_k("70a"), "субсчет 70a удален");  // found through the upper-cased code
  EXPECT_FALSE(find_account(tree(), "70A"));
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  // Deleting 601 takes its 100 off the parent: 120 - 100 = 20.
  EXPECT_EQ(record("60").opening_balance(), 20.0);
  EXPECT_EQ(run_k("602"), "субсчет 602 удален");
  EXPECT_EQ(d_->marks.acnt_dirty, 1);
  EXPECT_EQ(d_->marks.account_count, count_accounts(tree()));
  // 60 has no sub-accounts any more: its first one needs the permission again.
  EXPECT_EQ(run_a("·60·603·Три·", false),
            "E-15: у счета 60 нет ни одного субсчета; или нет пpава U или нет FREEACNT");
  // A first-level account without sub-accounts goes like any other.
  EXPECT_EQ(run_k("60"), "субсчет 60 удален");
  // 70A and 60 are gone, so 50 is the one child left.
  EXPECT_EQ(tree().node(0).children.size(), 1u);
}

// Sends Q through the dispatcher's own entry, so that user, key and rights are checked before the
// handler runs.
class QTest : public ModifyTest {
 protected:
  std::string run_q(std::string user) {
    // Mirrors the users written by SetUp. Another name gets a key that belongs to nobody, so the
    // request is turned away at the sign-on check.
    static const std::map<std::string, std::string> kKeys = {{"ADMIN", "K1"}, {"CLERK", "K2"}};
    const DirectiveRequest request =
        testing::test_request(*d_, user, kKeys.contains(user) ? kKeys.at(user) : "NOKEY", "Q год");
    auto answer = dispatch_request(*d_, directive_table(), request);
    if (!answer) return "<failure: " + answer.error().message + ">";
    return answer_text(*answer);
  }
  // Puts a new state in place and clears the stale mark, so that the balances count as current
  // when Q runs. Call it before run_q.
  void load_current_state() {
    d_->knowledge.accounting_state = std::make_shared<AccountingState>(new_accounting_state());
    d_->marks.balances_stale = 0;
  }
};

TEST_F(QTest, RightsAndFiles) {
  load_current_state();
  EXPECT_EQ(run_q("NOBODY"), "E-04: непpавильная команда\r\n");
  // CLERK is known but lacks the right, so the answer names the right; NOBODY above is told no
  // more than that the command is wrong.
  EXPECT_EQ(run_q("CLERK"), "E-03: нет пpава на запись конечного состояния счетов");
  // Has to come before the run as ADMIN, which creates these files. It shows that both refusals
  // came before any writing.
  for (const std::string_view name : {kAccountExportFile, kExtraExportFile, kFactsExportFile}) {
    EXPECT_FALSE(platform::exists(dir() / name)) << name;
  }
  EXPECT_EQ(run_q("ADMIN"), "конечное состояние записано в ACNT.E, EXTRA.E и FACTS.E");
  Bytes expected;
  write_account_export(tree(), expected);
  EXPECT_EQ(platform::read_file(dir() / "ACNT.E").value_or(Bytes{}), expected);
  EXPECT_TRUE(platform::exists(dir() / "EXTRA.E"));
  EXPECT_TRUE(platform::exists(dir() / "FACTS.E"));
}

TEST_F(QTest, RecountOffWritesStaleBalancesWithoutRebuild) {
  load_current_state();
  // Kept to compare the pointer afterwards: a rebuild would put another object in its place.
  const auto state = d_->knowledge.accounting_state;
  d_->marks.balances_stale = 1;
  d_->marks.recount_off = 1;
  EXPECT_EQ(run_q("ADMIN"), "конечное состояние записано в ACNT.E, EXTRA.E и FACTS.E");
  EXPECT_EQ(d_->knowledge.accounting_state, state);
  // Writing the files is not a recount, so the balances stay marked as stale.
  EXPECT_EQ(d_->marks.balances_stale, 1);
}

TEST_F(QTest, FailedStateFileIsNoSuccess) {
  load_current_state();
  // A folder where FACTS.E belongs: the last of the three cannot be written.
  ASSERT_TRUE(platform::create_directories(dir() / "FACTS.E" / "inside"));
  // ADMIN has the right, so the blocked file alone stands in the way. The success text names three
  // files and may not appear when one of them is missing.
  const std::string answer = run_q("ADMIN");
  EXPECT_TRUE(answer.starts_with("<failure: ")) << answer;
}

TEST(StartStamp, HundredthsWithoutLeadingZeros) {
  // The digits form one number, hour * 1000000 + minute * 10000 + second * 100 + hundredths,
  // printed without leading zeros. 9:05:03.07 gives 9000000 + 50000 + 300 + 7 = 9050307.
  // Nanoseconds are cut and not rounded: 9999999 is under one hundredth and gives 0, 999999999
  // gives 99.
  const std::vector<std::pair<platform::DateTime, std::string>> cases = {
      {{2024, 3, 15, 9, 5, 3, 70000000, 5}, "9050307"},
      {{2024, 3, 15, 0, 0, 0, 50000000, 5}, "5"},
      {{2024, 3, 15, 23, 59, 59, 999999999, 5}, "23595999"},
      {{2024, 3, 15, 0, 0, 0, 9999999, 5}, "0"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(start_stamp_text(time), text) << text;
}

TEST_F(ModifyTest, MarkersInTheBoxAndItsFolders) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  testing::TempFolder box;
  // Two of the folders differ in case only. The walk passes over .QOR_TXN with what lies below it,
  // and treats .qor_txn like an ordinary folder.
  for (const char* folder : {"a/b", ".QOR_TXN/x", ".qor_txn", "c"}) {
    ASSERT_TRUE(platform::create_directories(box.path() / folder));
  }
  testing::TempFolder outside;
  fs::create_directory_symlink(outside.path(), box.path() / "link");
  // Sets the source of the second marker line: 9:05:03.07 becomes 9050307, as in the StartStamp
  // test.
  d_->services.statistics.start_wall_time.local = {2024, 3, 15, 9, 5, 3, 70000000, 5};

  write_update_markers(*d_);  // no box: nothing anywhere
  EXPECT_FALSE(platform::exists(box.path() / "UPTI"));

  d_->settings.box_dir = box.path();
  write_update_markers(*d_);
  // The first line opens with day and month, 15 and 03 from the fixed clock. The second is the
  // start stamp.
  const std::string expected = "1503000000\r\n9050307\r\n";
  for (const char* folder : {"", "a", "a/b", ".qor_txn", "c"}) {
    auto bytes = platform::read_file(box.path() / folder / "UPTI");
    ASSERT_TRUE(bytes) << folder;
    EXPECT_EQ(cp866_to_string(*bytes), expected) << folder;
  }
  EXPECT_FALSE(platform::exists(box.path() / ".QOR_TXN" / "UPTI"));
  EXPECT_FALSE(platform::exists(box.path() / ".QOR_TXN" / "x" / "UPTI"));
  EXPECT_FALSE(platform::exists(outside.path() / "UPTI"));  // a link is never followed

  // A change marks the box too; line 2 stays until the dispatcher is built again.
  allow_first_levels();
  // Moves the date to 2 April while the start time stays, so the two marker lines can be told
  // apart: the first becomes 0204000000, the second keeps its value.
  d_->settings.clock = ServerClock::fixed({kYear, 4, 2});
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  EXPECT_EQ(cp866_to_string(platform::read_file(box.path() / "a" / "UPTI").value()),
            "0204000000\r\n9050307\r\n");
}

TEST(MarkerFile, LastAttemptReturnsItsError) {
  testing::TempFolder folder;
  // A folder with something in it cannot give way to a file, so the call has to end with an error.
  // OTHER shows that the same arguments succeed where the name is free.
  ASSERT_TRUE(platform::create_directories(folder.path() / "UPTI" / "x"));
  EXPECT_FALSE(write_marker_file(folder.path() / "UPTI", "a", "b", 50));
  EXPECT_TRUE(write_marker_file(folder.path() / "OTHER", "a", "b", 50));
}

// A name held by a folder is no passing fault: it fails as such, and a folder gone takes no
// marker; a name that is a second name of another file loses that name, never its content.
TEST(MarkerFile, WhatHoldsTheNameDecides) {
  testing::TempFolder folder;
  ASSERT_TRUE(platform::create_directories(folder.path() / "UPTI" / "x"));
  const auto held = write_marker_file(folder.path() / "UPTI", "a", "b");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ErrorKind::kInvalidData);
  const auto gone = write_marker_file(folder.path() / "none" / "UPTI", "a", "b");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::kNotFound);

  ASSERT_TRUE(platform::write_file(folder.path() / "DATA", std::string_view("data")));
  // DATA and LINKED are now two names of one file. Writing into it through LINKED would change
  // DATA as well, so the marker has to replace the name.
  fs::create_hard_link(folder.path() / "DATA", folder.path() / "LINKED");
  EXPECT_TRUE(write_marker_file(folder.path() / "LINKED", "a", "b"));
  EXPECT_EQ(cp866_to_string(platform::read_file(folder.path() / "DATA").value()), "data");
  EXPECT_EQ(cp866_to_string(platform::read_file(folder.path() / "LINKED").value()), "a\r\nb\r\n");

  // With the stop flag set a failing write is not tried again (the walk ends too).
  StopFlag stop;
  stop.set();
  // Three hundred letters are more than common file systems allow in a name, so the write fails by
  // itself. The flag was set beforehand, which leaves no reason to wait for another attempt.
  EXPECT_FALSE(write_marker_file(folder.path() / std::string(300, 'U'), "a", "b", 0, &stop));
  std::vector<std::string> skipped;
  // The folder named UPTI blocks the marker of the top folder. That is reported through the
  // callback and the walk still succeeds; the folders below take their markers, so exactly one
  // reason is collected.
  EXPECT_TRUE(write_markers_in_tree(folder.path(), "a", "b",
                                    [&](const std::string& reason) { skipped.push_back(reason); }));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("UPTI"), std::string::npos) << skipped[0];
}

TEST_F(ModifyTest, DeferredSaveTimer) {
  struct Case {
    bool dirty;
    bool busy;
    std::int64_t now_ms;
    bool due;
  };
  // The change is at 1000 ms. An idle dispatcher saves 60000 ms later, so 60999 is too early and
  // 61000 is due; a busy one is given 600000 ms, until 601000. Without the dirty mark nothing is
  // due however late it is.
  const std::vector<Case> cases = {
      {false, false, 900000, false}, {true, false, 60999, false}, {true, false, 61000, true},
      {true, true, 61000, false},    {true, true, 600999, false}, {true, true, 601000, true},
  };
  for (const Case& c : cases) {
    d_->marks.acnt_dirty = c.dirty ? 1 : 0;
    d_->marks.acnt_changed_ms = 1000;
    EXPECT_EQ(accounts_save_due_at(d_->marks, c.busy, c.now_ms), c.due) << c.now_ms << c.busy;
  }
  // A later change restarts the count.
  allow_first_levels();
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  // The directive has replaced the 1000 set by hand with its own time. The limits below are
  // counted from that value, so the test need not wait a minute.
  const auto changed = static_cast<std::int64_t>(d_->marks.acnt_changed_ms);
  EXPECT_LE(changed, dispatcher_elapsed_ms(*d_));
  EXPECT_FALSE(accounts_save_due_at(d_->marks, false, changed + 59999));
  EXPECT_TRUE(accounts_save_due_at(d_->marks, false, changed + 60000));
}

TEST_F(ModifyTest, SaveKeepsThePreviousChart) {
  const Bytes original = platform::read_file(dir() / "ACNT.A4Z").value();
  // A clean chart is a success and not an error, so callers may ask for a save at any time.
  EXPECT_TRUE(save_accounts(*d_));  // not dirty: nothing written
  EXPECT_FALSE(platform::exists(dir() / "ACNT.BAK"));

  allow_first_levels();
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  // Leftovers of earlier saves must not get in the way: the temporary file is used up and the
  // older backup gives way.
  folder_.write("ACNT.TMP", "left over");
  folder_.write("ACNT.BAK", "older");
  ASSERT_TRUE(save_accounts(*d_));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.A4Z").value(), chart_bytes(tree()));
  // The backup is the chart as it was before this save, no longer the older one.
  EXPECT_EQ(platform::read_file(dir() / "ACNT.BAK").value(), original);
  EXPECT_FALSE(platform::exists(dir() / "ACNT.TMP"));
  EXPECT_EQ(d_->marks.acnt_dirty, 0);
  EXPECT_EQ(d_->services.saving, 0);
}

TEST_F(ModifyTest, FirstSaveAndNamesInOtherCase) {
  allow_first_levels();
  // Without a chart on disk there is nothing to keep, so this save must succeed and leave no
  // backup.
  ASSERT_TRUE(platform::remove_file(dir() / "ACNT.A4Z"));
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  ASSERT_TRUE(save_accounts(*d_));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.A4Z").value(), chart_bytes(tree()));
  EXPECT_FALSE(platform::exists(dir() / "ACNT.BAK"));

  // A chart stored as acnt.a4z is replaced in its place, not beside it.
  ASSERT_TRUE(platform::rename(dir() / "ACNT.A4Z", dir() / "acnt.a4z"));
  // Asks the folder for the name it really holds. Where the rename did not change the case, the
  // rest of the test would prove nothing.
  if (platform::find_entry(dir(), "acnt.a4z").value_or(platform::Path()).filename() != "acnt.a4z") {
    GTEST_SKIP() << "this file system renames no name to another case (wine does not)";
  }
  const Bytes previous = platform::read_file(dir() / "acnt.a4z").value();
  EXPECT_EQ(run_k("602"), "субсчет 602 удален");
  ASSERT_TRUE(save_accounts(*d_));
  // By the names on disk, so that a file system that ignores case tells it too.
  const auto listing = platform::list_directory(dir());
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> names;
  for (const auto& entry : *listing) names.push_back(entry.name);
  EXPECT_THAT(names, ::testing::Contains("acnt.a4z"));
  // Matters where case counts: a second file beside the first would leave two charts in the
  // folder.
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("ACNT.A4Z")));
  EXPECT_EQ(platform::read_file(dir() / "acnt.a4z").value(), chart_bytes(tree()));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.BAK").value(), previous);
}

TEST_F(ModifyTest, FailedSaveLeavesTheChartAndStaysDirty) {
  const Bytes original = platform::read_file(dir() / "ACNT.A4Z").value();
  allow_first_levels();
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  // A folder in the place of the backup cannot be removed.
  ASSERT_TRUE(platform::create_directories(dir() / "ACNT.BAK" / "x"));
  EXPECT_FALSE(save_accounts(*d_));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.A4Z").value(), original);
  // The mark stays set, so the change is still known to be unsaved and a later attempt will write
  // it.
  EXPECT_EQ(d_->marks.acnt_dirty, 1);
  EXPECT_EQ(d_->services.saving, 0);

  // With the obstacle gone the same call succeeds without a new change, thanks to the mark that
  // was kept.
  ASSERT_TRUE(fs::remove_all(dir() / "ACNT.BAK"));
  ASSERT_TRUE(save_accounts(*d_));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.A4Z").value(), chart_bytes(tree()));
  EXPECT_FALSE(platform::exists(dir() / "ACNT.TMP"));
}

// The emergency copy goes to a file of its own and must not disturb what the regular save works
// with: chart, backup and dirty mark.
TEST_F(ModifyTest, EmergencyCopyLeavesChartAndBackup) {
  const Bytes original = platform::read_file(dir() / "ACNT.A4Z").value();
  folder_.write("ACNT.BAK", "older");
  EXPECT_TRUE(write_emergency_accounts(*d_));  // not dirty
  EXPECT_FALSE(platform::exists(dir() / "ACNT.EMG"));

  allow_first_levels();
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  // An earlier emergency copy is overwritten with the present tree.
  folder_.write("ACNT.EMG", "old copy");
  ASSERT_TRUE(write_emergency_accounts(*d_));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.EMG").value(), chart_bytes(tree()));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.A4Z").value(), original);
  EXPECT_EQ(cp866_to_string(platform::read_file(dir() / "ACNT.BAK").value()), "older");
  EXPECT_FALSE(platform::exists(dir() / "ACNT.TMP"));
  // The copy does not count as a save: the chart file is still the old one, so the regular save
  // remains due.
  EXPECT_EQ(d_->marks.acnt_dirty, 1);
  EXPECT_EQ(d_->services.saving, 0);

  // A file that is not there counts as removed, so this is a success.
  EXPECT_TRUE(remove_file_if_exists(dir() / "NONE"));
}

}  // namespace
}  // namespace qor

/*
 * Sends expressions through directive E and compares the complete answer lines, including the
 * padding of numbers. Each fixture writes a small base into a temporary folder and then builds a
 * dispatcher over it, in that order. They differ in where the accounting state comes from: tests
 * either install an empty one and clear the stale mark, or leave it absent so that the directive
 * rebuilds the balances from the journal. The remaining tests call the functions that shape the
 * answer directly, without a dispatcher.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/test_users.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// SetUp leaves a chart of accounts but no accounting state. Tests then choose the path:
// load_accounting_state prepares the full one, and dropping the chart gives the simple one.
class EvalDirectiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"01", "Основные средства", 0.0, {}}, {"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"Д50 К01"})};
    ASSERT_TRUE(write_test_base(base, folder_.path()));
    auto built = testing::build_test_dispatcher(
        folder_.path(), {.users = RightsTable{testing::test_user("ADMIN", "K1", true)}});
    ASSERT_TRUE(built) << built.error().message;
    dispatcher_ = std::make_unique<BasicDispatcher>(std::move(*built));
    // Tests that drop the chart to reach the simple path would prove nothing if none had been
    // loaded.
    ASSERT_TRUE(dispatcher_->knowledge.accounts.has_value());
  }

  // Puts in a new, empty state and clears the stale mark with it, as after a finished rebuild, so
  // that the test does not depend on the journal.
  void load_accounting_state() {
    dispatcher_->knowledge.accounting_state =
        std::make_shared<AccountingState>(new_accounting_state());
    dispatcher_->marks.balances_stale = 0;
  }

  Result<DirectiveAnswer> run(std::string directive) {
    return dispatch_request(
        *dispatcher_, directive_table(),
        testing::test_request(*dispatcher_, "ADMIN", "K1", std::move(directive)));
  }

  // A failed dispatch is recorded as a test failure and yields a placeholder line, so the caller's
  // comparison fails too instead of reading an absent answer. Refusals such as E-04 are ordinary
  // lines and pass through here.
  Lines lines(std::string directive) {
    auto answer = run(std::move(directive));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? answer->lines : Lines{"<failure>"};
  }

  testing::TempFolder folder_;
  std::unique_ptr<BasicDispatcher> dispatcher_;
};

// Both constants are 33 characters wide with the point in column 11: 9 + 2 + 22 for "3." and 8 + 4
// + 21 for "12.5". A decimal digit takes the place of one trailing blank.
const std::string kThree = std::string(9, ' ') + "3." + std::string(22, ' ');
const std::string kTwelveAndAHalf = std::string(8, ' ') + "12.5" + std::string(21, ' ');

TEST_F(EvalDirectiveTest, AnswersOnBothPaths) {
  struct Case {
    std::string directive;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"E 3", {kThree}},
      {"E   12.5", {kTwelveAndAHalf}},
      {"E 'abc'", {"'abc'"}},
      {"e 'a' + 'b'", {"'ab'"}},
      {"E", {"E-04: непpавильная команда"}},
      {"Ex", {"E-04: непpавильная команда"}},
  };
  // Without a chart of accounts the simple host answers; with one, the run context does.
  for (bool full : {false, true}) {
    // Builds the dispatcher anew for each pass, because the first pass drops the chart that the
    // second one needs.
    SetUp();
    if (full) {
      load_accounting_state();
    } else {
      dispatcher_->knowledge.accounts.reset();
    }
    for (const Case& c : cases) {
      EXPECT_EQ(lines(c.directive), c.expected) << c.directive << (full ? " (full)" : " (simple)");
    }
  }
}

// The answer of E leaves the box's disk its reserve as a program's answer does; a reserve larger
// than any disk refuses every answer.
TEST_F(EvalDirectiveTest, AnswersThatWouldTakeTheDisksReserveAreRefused) {
  load_accounting_state();
  set_box_dir(dispatcher_->settings, folder_.path());
  // The same expression passes under the default limits first, which shows that the refusal below
  // comes from the reserve alone.
  EXPECT_EQ(lines("E 'abc'"), Lines{"'abc'"});
  // 2^62 bytes divided by the 2^20 bytes of a megabyte gives 2^42 = 4398046511104, the figure
  // quoted in the message.
  dispatcher_->settings.program_limits.disk_reserve = std::uint64_t{1} << 62;
  for (const char* directive : {"E 'abc'", "E 3"}) {
    const Lines answer = lines(directive);
    ASSERT_EQ(answer.size(), 1u) << directive;
    // Only the code and the ending are compared; what stands between them is left open.
    EXPECT_TRUE(answer[0].starts_with("E-27: ")) << answer[0];
    EXPECT_TRUE(answer[0].ends_with(
        "  Пpогpамма заняла бы запас свободного места на диске (4398046511104 Мбайт)"))
        << answer[0];
  }
}

TEST_F(EvalDirectiveTest, FullPathCallsEveryBuiltIn) {
  load_accounting_state();
  EXPECT_EQ(lines("E [abs(-3)]"), Lines{kThree});
  // The accounting state stays loaded, so it is the missing chart alone that moves the request to
  // the simple path, where this call does not give 3.
  dispatcher_->knowledge.accounts.reset();
  const Lines simple = lines("E [abs(-3)]");
  ASSERT_EQ(simple.size(), 1u);
  EXPECT_NE(simple[0], kThree);
}

TEST_F(EvalDirectiveTest, StoredRebuildErrorStopsTheRequest) {
  load_accounting_state();
  // The state is loaded and not marked stale, yet the stored error still refuses even E 3, which
  // needs no balances.
  dispatcher_->marks.rebuild_error = "нет файла";
  EXPECT_EQ(lines("E 3"), Lines{"E-02: ошибка постpоения баланса - нет файла"});
}

TEST_F(EvalDirectiveTest, BalancesAreBuiltBeforeTheRunContextIsUsed) {
  // Not loaded yet: the directive rebuilds first, then evaluates over the loaded state.
  EXPECT_EQ(lines("E [abs(-3)]"), Lines{kThree});
  // The directive has to leave the rebuilt state and a cleared mark behind, so that later requests
  // find them ready.
  EXPECT_TRUE(dispatcher_->knowledge.accounting_state);
  EXPECT_EQ(dispatcher_->marks.balances_stale, 0);
}

// Starts each case from a copy of an answer that already holds a line, to show whether that line
// survives. A Q-M menu moves to pending and empties the lines, a Q-? question becomes the only
// line, and other errors are added after the earlier text.
TEST(EvalAnswerTest, QuestionsComeBackAlone) {
  DirectiveAnswer earlier;
  answer_add_line(earlier, "первая");
  DirectiveAnswer menu = earlier;
  add_e_result(std::unexpected(std::string("Q-M: Выбор·один·два")), menu);
  EXPECT_TRUE(menu.lines.empty());
  EXPECT_EQ(menu.pending, "Q-M: Выбор·один·два");
  EXPECT_TRUE(menu.replaced);

  DirectiveAnswer question = earlier;
  add_e_result(std::unexpected(std::string("Q-?: Сколько?")), question);
  EXPECT_EQ(question.lines, Lines{"Q-?: Сколько?"});
  EXPECT_TRUE(question.replaced);

  DirectiveAnswer other = earlier;
  add_e_result(std::unexpected(std::string("0:1 Неожиданный символ")), other);
  EXPECT_EQ(other.lines, (Lines{"первая", "0:1 Неожиданный символ"}));
  EXPECT_FALSE(other.replaced);
}

// Zeros become blanks, so the length is kept: "100.0500" turns into "100.05" and two blanks, and
// the inner zeros stay. No decimal point is looked for, so "100" loses its own zeros and becomes
// "1" and two blanks.
TEST(EvalAnswerTest, StripTrailingZeros) {
  EXPECT_EQ(strip_trailing_zeros("100.0500"), "100.05  ");
  EXPECT_EQ(strip_trailing_zeros("100"), "1  ");
  EXPECT_EQ(strip_trailing_zeros(""), "");
}

// A number as E answers it: 33 characters, 22 decimals, trailing zeros blanked.
std::string e_number(std::string_view integer) {
  // For "18" this gives 33 - 23 - 2 = 8 blanks, then "18." and 22 blanks. The integer may take at
  // most ten characters, as the unsigned count would wrap beyond that.
  std::string text = std::string(33 - 23 - integer.size(), ' ') + std::string(integer) + ".";
  return text + std::string(22, ' ');
}

TestAccount account(std::string code, std::vector<TestAccount> subaccounts = {}) {
  TestAccount a;
  a.code = std::move(code);
  // Uses the member, as the parameter was emptied by the move above.
  a.name = "Счет " + a.code;
  a.subaccounts = std::move(subaccounts);
  return a;
}

// Here the accounting state is not put in by hand: the first E request makes the directive rebuild
// it from the journal that open has written.
class BalancesThroughETest : public ::testing::Test {
 protected:
  // Must run before e, which dereferences the dispatcher. The amount belongs to one operation of
  // kind K, and the lines of that kind decide which accounts it reaches.
  void open(const std::vector<TestAccount>& accounts, const std::vector<std::string>& lines,
            int month, double amount) {
    folder_ = std::make_unique<testing::TempFolder>();
    TestBase base;
    base.accounts = accounts;
    base.operation_kinds = {cas_kind("K", lines)};
    TestOperation operation;
    operation.month = month;
    operation.day = 10;
    operation.kind = {"K"};
    operation.amount = amount;
    base.operations = {operation};
    ASSERT_TRUE(write_test_base(base, folder_->path()));
    UserRights user = testing::test_user("ADMIN", "K1", true);
    user.full_e = 1;  // the account functions are allowed
    // The working date lies in the operation's own month, five days after it.
    auto built = testing::build_test_dispatcher(
        folder_->path(), {.working_date = {2024, month, 15}, .users = RightsTable{user}});
    ASSERT_TRUE(built) << built.error().message;
    dispatcher_ = std::make_unique<BasicDispatcher>(std::move(*built));
  }

  Lines e(std::string expression) {
    auto answer =
        dispatch_request(*dispatcher_, directive_table(),
                         testing::test_request(*dispatcher_, "ADMIN", "K1", "E " + expression));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? answer->lines : Lines{"<failure>"};
  }

  // Members are destroyed in reverse order, so the dispatcher goes before the folder it was built
  // over.
  std::unique_ptr<testing::TempFolder> folder_;
  std::unique_ptr<BasicDispatcher> dispatcher_;
};

TEST_F(BalancesThroughETest, OneJanuaryOperation) {
  open({account("41"), account("60")}, {"41 60"}, 1, 100);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[AD(41)]", "100"},    {"[AK(60)]", "100"},  {"[EA(41)]", "100"}, {"[EK(60)]", "100"},
      {"[AP(41,60)]", "100"}, {"[OP(60,41)]", "0"}, {"[AK(41)]", "0"},
  };
  // The expression is printed on a mismatch, since the answer line alone would not tell which row
  // failed.
  for (const auto& [expression, value] : cases) {
    EXPECT_EQ(e(expression), Lines{e_number(value)}) << expression;
  }
}

TEST_F(BalancesThroughETest, FactorLine) {
  // The posting is the amount times the factor on the line, 100 * 0.18 = 18, not the full 100.
  open({account("41"), account("60")}, {"41 60 0.18"}, 1, 100);
  EXPECT_EQ(e("[AD(41)]"), Lines{e_number("18")});
}

TEST_F(BalancesThroughETest, ExtraParameterLine) {
  // The amount appears under the extra parameter 1 for month 3, and the next check shows that it
  // did not also reach the ordinary balance.
  open({account("41", {account("41.1")}), account("60")}, {"41.1 ="}, 3, 100);
  EXPECT_EQ(e("[EP('41.1',1,3)]"), Lines{e_number("100")});
  EXPECT_EQ(e("[AD('41.1')]"), Lines{e_number("0")});
}

std::string number_line(const std::string& integer) {
  // 33 characters, 22 decimals with their zeros blanked.
  return std::string(33 - 23 - integer.size(), ' ') + integer + "." + std::string(22, ' ');
}

// Three users cover the rights: ADMIN is an administrator with full_e, CLERK has full_e only, and
// VIEWER has neither. The state is empty, so balance functions that are allowed answer 0.
class EvalBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Склад", {cas_kind("Приход", {"50 51"})})};
    ASSERT_TRUE(write_test_base(base, data()));
    UserRights admin = testing::test_user("ADMIN", "Тайна1", true);
    admin.full_e = 1;
    UserRights clerk = testing::test_user("CLERK", "Тайна2");
    clerk.full_e = 1;
    UserRights viewer = testing::test_user("VIEWER", "Тайна3");
    RightsTable users = {admin, clerk, viewer};
    auto built = testing::build_test_dispatcher(data(), {.users = std::move(users)});
    ASSERT_TRUE(built) << built.error().message;
    dispatcher_ = std::make_unique<BasicDispatcher>(std::move(*built));
    dispatcher_->knowledge.accounting_state =
        std::make_shared<AccountingState>(new_accounting_state());
    dispatcher_->marks.balances_stale = 0;
  }
  // The loaded EXTRD values, which every run of the server reads.
  void open_extrd() {
    // Needs the accounting state that SetUp has put in, as the opened values are stored inside it
    // and from then on are shared by later requests.
    auto runtime = open_extrd_runtime(data(), false);
    ASSERT_TRUE(runtime) << runtime.error().message;
    dispatcher_->knowledge.accounting_state->extrd.emplace(std::move(*runtime));
  }
  // One level below the temporary folder, so that a test can place a file outside the data
  // directory and still have it removed at the end.
  std::filesystem::path data() const { return folder_.path() / "data"; }

  Lines ask(const std::string& user, const std::string& key, std::string directive) {
    auto answer = dispatch_request(*dispatcher_, directive_table(),
                                   testing::test_request(*dispatcher_, user, key, directive));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? answer->lines : Lines{"<failure>"};
  }

  // Reads the file as records of 256 bytes, each a length byte followed by its text: a file of 512
  // bytes gives the records at 0 and 256. An incomplete tail is skipped, and an unreadable file
  // gives an empty list.
  std::vector<std::string> extrd_records() const {
    std::vector<std::string> out;
    auto bytes = platform::read_file(data() / "EXTRD.DAT");
    if (!bytes) return out;
    for (std::size_t at = 0; at + 256 <= bytes->size(); at += 256) {
      out.push_back(cp866_to_string(bytes->substr(at + 1, (*bytes)[at])));
    }
    return out;
  }

  testing::TempFolder folder_;
  std::unique_ptr<BasicDispatcher> dispatcher_;
};

TEST_F(EvalBuiltinsTest, RightsOfTheRequester) {
  struct Case {
    std::string user;
    std::string key;
    std::string directive;
    Lines answer;
  };
  // The refused function's name follows in capitals, so _op is reported as _OP.
  const std::string no_right = "E-03: нет пpава на вызов функции ";
  const std::vector<Case> cases = {
      // Without the E right neither the balance functions nor their underscore forms.
      {"VIEWER", "Тайна3", "E [_BA(50)]", {no_right + "_BA"}},
      {"VIEWER", "Тайна3", "E [_op(50, 51)]", {no_right + "_OP"}},
      {"VIEWER", "Тайна3", "E [EA(50)]", {no_right + "EA"}},
      {"CLERK", "Тайна2", "E [_BA(50)]", {number_line("0")}},
      // Users are looked up only for a user administrator.
      {"ADMIN", "Тайна1", "E [PW('clerk', 'Тайна2')]", {number_line("2")}},
      {"ADMIN", "Тайна1", "E [PW('clerk', 'Тайна1')]", {number_line("0")}},
      {"CLERK", "Тайна2", "E [PW('clerk', 'Тайна2')]", {number_line("0")}},
      {"VIEWER", "Тайна3", "E [PW('admin', 'Тайна1')]", {number_line("0")}},
      {"CLERK", "Тайна2", "E [USER]", {"'CLERK'"}},
      {"CLERK", "Тайна2", "E [TA(1, 3)]", {number_line("0")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.user, c.key, c.directive), c.answer) << c.user << " " << c.directive;
  }
}

TEST_F(EvalBuiltinsTest, FileNamesStayInTheDataDirectory) {
  ASSERT_TRUE(platform::write_file(data() / "ЕСТЬ.TXT", std::string_view("1234")));
  // This file exists and holds 2 bytes, so a path that escaped the data directory would answer 2.
  // The -1 therefore shows a refusal, not merely a missing file.
  ASSERT_TRUE(platform::write_file(folder_.path() / "SECRET.TXT", std::string_view("12")));
  const std::string outside = (folder_.path() / "SECRET.TXT").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"E [FE('ЕСТЬ.TXT')]", number_line("4")},
      {"E [FE('..\\SECRET.TXT')]", number_line("-1")},
      {"E [FE('../SECRET.TXT')]", number_line("-1")},
      {"E [FE('" + outside + "')]", number_line("-1")},
      {"E [FE('C:\\SECRET.TXT')]", number_line("-1")},
  };
  for (const auto& [directive, line] : cases) {
    EXPECT_EQ(ask("CLERK", "Тайна2", directive), Lines{line}) << directive;
  }
}

TEST_F(EvalBuiltinsTest, TableFieldsOfTheBase) {
  // Without loaded values a run opens the file itself, for its own writes only.
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('uf.1')]"), Lines{"Неожиданный символ"});
  // The order matters from here on: before this call GED found no loaded value, and after it the
  // lists that UF and TF fill stay readable for later requests.
  open_extrd();
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [UF('+')]"), Lines{number_line("6")});
  const std::vector<std::string> users = extrd_records();
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users.front(), "uf.1 S=ADMIN ");
  // The keys of all three users begin with the same word, so one search per record shows that none
  // of them was written to the file.
  for (const std::string& record : users) {
    EXPECT_EQ(record.find("Тайна"), std::string::npos) << record;
  }
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [TF('all')]"), Lines{number_line("4")});
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('tf.1')]"), Lines{"'Виды операций'"});
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('tf.2')]"), Lines{"'\x11Склад'"});
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('tf.N')]"), Lines{number_line("4")});
  // Fills the user list again in another form, with 17 as its answer, after which uf.4 holds
  // VIEWER.
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [UF(':')]"), Lines{number_line("17")});
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('uf.4')]"), Lines{"'VIEWER'"});
}

// A clerk's expression sees the users as U shows them to him: TF outlines his own branches,
// whoever it names, and the administrator's lists left in the values read as absent keys.
TEST_F(EvalBuiltinsTest, AClerkGetsNoOtherUsersRights) {
  open_extrd();
  const Lines all_kinds = ask("ADMIN", "Тайна1", "E [TF('all')]");
  EXPECT_EQ(all_kinds, Lines{number_line("4")});
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [UF('+')]"), Lines{number_line("6")});
  // Asked by the administrator, this gives the count that CLERK's own requests must match. It has
  // to differ from the full count, or the loop below could not tell the two apart.
  const Lines own_kinds = ask("ADMIN", "Тайна1", "E [TF('CLERK')]");
  EXPECT_NE(own_kinds, all_kinds);
  for (const std::string who : {"all", "CLERK", "nobody"}) {
    EXPECT_EQ(ask("CLERK", "Тайна2", "E [TF('" + who + "')]"), own_kinds) << who;
  }
  // Fills the lists with the administrator's full values again, because the TF requests above were
  // made for CLERK. Without them the zeros below could simply mean that nothing was stored.
  ASSERT_EQ(ask("ADMIN", "Тайна1", "E [UF('+')]"), Lines{number_line("6")});
  ASSERT_EQ(ask("ADMIN", "Тайна1", "E [TF('all')]"), all_kinds);
  for (const std::string key : {"uf.1", "uf.4", "uf.N", "tf.1", "tf.N", "tfb.1"}) {
    EXPECT_EQ(ask("CLERK", "Тайна2", "E [GED('" + key + "')]"), Lines{number_line("0")}) << key;
  }
  // The value is still there for ADMIN, so the zeros came from who was asking and not from lost
  // data.
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('tf.1')]"), Lines{"'Виды операций'"});
}

}  // namespace
}  // namespace qor

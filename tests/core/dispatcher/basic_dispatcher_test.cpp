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
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

using testing::test_user;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"01", "Основные средства", 0.0, {}}, {"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"Д50 К01"})};
    ASSERT_TRUE(write_test_base(base, folder_.path()));
  }

  BasicDispatcher build() {
    auto built = testing::build_test_dispatcher(
        folder_.path(),
        {.users = RightsTable{test_user("ADMIN", "K1", true), test_user("CLERK", "K2")},
         .account_count = 2});
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  static Lines run(BasicDispatcher& d, std::string name, std::string key, std::string text) {
    auto answer = dispatch_request(
        d, directive_table(),
        testing::test_request(d, std::move(name), std::move(key), std::move(text)));
    EXPECT_TRUE(answer);
    return answer ? answer->lines : Lines{"<failure>"};
  }

  testing::TempFolder folder_;
};

// The dispatch knows the letters of the table it is handed and no others.
TEST_F(DispatcherTest, TheTableHandedInDecidesTheLetters) {
  BasicDispatcher d = build();
  constexpr DirectiveEntry kRows[] = {{U'V', nullptr, false}};
  const auto unbuilt = dispatch_request(d, kRows, testing::test_request(d, "ADMIN", "K1", "V"));
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().message, "нет обработчика директивы V");
  const auto unknown = dispatch_request(d, kRows, testing::test_request(d, "ADMIN", "K1", "I"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->lines, Lines{std::string(kWrongCommand)});
}

// The client-file rules are worked out when the box is set, and again whenever it changes.
TEST_F(DispatcherTest, TheBoxBringsItsClientFileRules) {
  BasicDispatcher d = build();
  EXPECT_EQ(d.settings.client_files.box, std::nullopt);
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
  EXPECT_FALSE(d.knowledge.accounting_state);
  EXPECT_FALSE(d.batch);
  EXPECT_TRUE(d.knowledge.accounts.has_value());
  EXPECT_TRUE(d.knowledge.operation_index.has_value());
  ASSERT_TRUE(d.knowledge.cas_tree);
  ASSERT_TRUE(d.services.interrupt_flag);
  EXPECT_FALSE(*d.services.interrupt_flag);
  EXPECT_EQ(d.marks.rebuild_phase, RebuildPhase{});
  EXPECT_FALSE(d.settings.factmonths.has_value());
  EXPECT_EQ(d.settings.working_date, (YearMonthDay{2024, 3, 15}));
  EXPECT_EQ(d.marks.account_count, 2u);
}

TEST_F(DispatcherTest, ConstructionFailsWithoutTheChart) {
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
  EXPECT_EQ(built->knowledge.cas_tree, tree);
  std::vector<const CompiledOperation*> lines;
  for (std::size_t i = 0; i < tree->node_count(); ++i) {
    if (tree->node(i).leaf) lines.push_back(tree->node(i).compiled.get());
  }
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_NE(lines[0], nullptr);
  EXPECT_EQ(lines[0]->debit, "Д50");
  EXPECT_TRUE(lines[0]->uses_sum);
  ASSERT_NE(lines[1], nullptr);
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
  const std::vector<Case> cases = {
      {std::nullopt, "NONAME"},
      {"Фирма Ромашка\r\nвторая строка\r\n", "Фирма Ромашка "},
      {"\r\nвторая\r\n", "NONAME"},
      {"", "NONAME"},
      {std::string(300, 'x'), std::string(255, 'x') + " "},
  };
  for (const auto& c : cases) {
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
  folder_.write("noprofil", "");
  EXPECT_TRUE(profiling_disabled(folder_.path()));
}

TEST_F(DispatcherTest, DispatchTable) {
  struct Case {
    std::string user;
    std::string directive;
    Lines lines;
    bool counted;
    std::size_t column;
  };
  const std::string banner(kServerBanner);
  const std::vector<Case> cases = {
      {"ADMIN", "", {}, false, 0},
      {"ADMIN", "Z 1", {"E-04: непpавильная команда"}, true, 6},
      {"ADMIN", "N", {"E-04: непpавильная команда"}, true, 6},
      {"ADMIN", "1", {"E-04: непpавильная команда"}, true, 6},
      {"ADMIN", "жук", {"E-04: непpавильная команда"}, true, 6},
      {"ADMIN", "A", {"E-04: непpавильная команда"}, true, 2},
      {"ADMIN", "AB 1", {"E-04: непpавильная команда"}, true, 2},
      {"ADMIN", "A   ", {"E-01: незавеpшенная команда"}, true, 2},
      {"ADMIN", "o", {"E-04: непpавильная команда"}, true, 0},
      {"ADMIN", "K", {"E-04: непpавильная команда"}, true, 6},
      {"ADMIN", "p   ", {"E-01: незавеpшенная команда"}, true, 6},
      {"NOBODY", "D 1", {"E-04: непpавильная команда"}, false, 1},
      {"ADMIN", "v", {banner}, true, 6},
      {"CLERK", "B", {"E-03: доступ запpещен"}, true, 6},
      {"ADMIN", "B stop", {}, true, 6},
  };
  for (const auto& c : cases) {
    BasicDispatcher d = build();
    const std::string key = c.user == "ADMIN" ? "K1" : "K2";
    EXPECT_EQ(run(d, c.user, key, c.directive), c.lines) << c.directive;
    const std::size_t index = c.user == "CLERK" ? 1 : 0;
    const UserStatistics& stats = d.services.statistics.user_stats[index];
    EXPECT_EQ(stats.request_count, c.counted ? 1 : 0) << c.directive;
    if (c.counted) {
      EXPECT_EQ(stats.column_count[c.column], 1) << c.directive;
    }
  }
}

TEST_F(DispatcherTest, InterruptOnlyFromAnAdministrator) {
  BasicDispatcher d = build();
  run(d, "CLERK", "K2", "B");
  EXPECT_FALSE(*d.services.interrupt_flag);
  EXPECT_EQ(run(d, "ADMIN", "K1", "b"), Lines{});
  EXPECT_TRUE(*d.services.interrupt_flag);
}

TEST_F(DispatcherTest, JournalLettersTouchTheBatch) {
  BasicDispatcher d = build();
  d.batch = std::make_shared<BatchTransaction>();
  run(d, "ADMIN", "K1", "A");
  EXPECT_FALSE(d.batch->touched);
  // The preamble touches the batch before the handler answers.
  const auto answer =
      dispatch_request(d, directive_table(), testing::test_request(d, "ADMIN", "K1", "A 01"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->pending, "E-11: ошибка команды a");
  EXPECT_TRUE(d.batch->touched);
  EXPECT_EQ(d.services.statistics.user_stats[0].request_count, 2);
}

TEST_F(DispatcherTest, WOnRefusesEveryOtherLetterUncounted) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "ADMIN", "K1", "W ON"), Lines{"состояние W ON (сеpвеp ждет W OFF)"});
  for (const std::string text : {"V", "S", "?", "%", "I", "Z"}) {
    EXPECT_EQ(run(d, "ADMIN", "K1", text), Lines{"E-94: сеpвеp находится в состоянии W ON"});
  }
  EXPECT_EQ(d.services.statistics.user_stats[0].request_count, 1);
  EXPECT_EQ(run(d, "ADMIN", "K1", "w off"), Lines{"сеpвеp начал пеpезагpузку"});
  EXPECT_EQ(d.marks.w_off_requested, 1);
  EXPECT_EQ(d.marks.w_on, 1);
}

TEST_F(DispatcherTest, DirectiveW) {
  struct Case {
    std::string user;
    bool w_on_before;
    std::string directive;
    Lines lines;
    Byte w_on, w_off, w_down;
    bool touched;
  };
  const Lines on = {"состояние W ON (сеpвеp ждет W OFF)"};
  const Lines wrong = {"E-04: непpавильная команда"};
  const Lines no_right = {"E-03: нет пpава на использование диpективы W"};
  const std::vector<Case> cases = {
      {"ADMIN", false, "W ON", on, 1, 0, 0, true},
      {"ADMIN", true, "W ON", on, 1, 0, 0, true},
      {"ADMIN", false, "w  on  ", on, 1, 0, 0, true},
      {"ADMIN", false, "WON", on, 1, 0, 0, true},
      {"ADMIN", false, "W OFF", {"не было состояния W ON"}, 0, 0, 0, false},
      {"ADMIN", true, "W DOWN", {"сеpвеp пpекpащает pаботу"}, 1, 0, 1, true},
      {"ADMIN", false, "W down", {"сеpвеp пpекpащает pаботу"}, 0, 0, 1, true},
      {"ADMIN", false, "W FOR", wrong, 0, 0, 0, false},
      {"ADMIN", false, "W", wrong, 0, 0, 0, false},
      {"CLERK", false, "W ON", no_right, 0, 0, 0, false},
      {"CLERK", true, "W OFF", no_right, 1, 0, 0, false},
      {"NOBODY", false, "W ON", wrong, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    BasicDispatcher d = build();
    d.marks.w_on = c.w_on_before ? 1 : 0;
    d.batch = std::make_shared<BatchTransaction>();
    const std::string key = c.user == "ADMIN" ? "K1" : "K2";
    EXPECT_EQ(run(d, c.user, key, c.directive), c.lines) << c.directive;
    EXPECT_EQ(d.marks.w_on, c.w_on) << c.directive;
    EXPECT_EQ(d.marks.w_off_requested, c.w_off) << c.directive;
    EXPECT_EQ(d.marks.w_down_requested, c.w_down) << c.directive;
    EXPECT_EQ(d.batch->touched, c.touched) << c.directive;
  }
}

// Any argument that begins with FORM recompiles; with no form file changed only the closing
// line is answered.
TEST_F(DispatcherTest, FormRecompilationAnswersDone) {
  for (const std::string text : {"W FORMS", "W form x"}) {
    BasicDispatcher d = build();
    d.batch = std::make_shared<BatchTransaction>();
    EXPECT_EQ(run(d, "ADMIN", "K1", text), Lines{"пеpекомпиляция фоpм завеpшена"}) << text;
    EXPECT_TRUE(d.batch->touched);
    EXPECT_EQ(d.services.statistics.user_stats[0].request_count, 1);
  }
}

TEST_F(DispatcherTest, DirectiveI) {
  BasicDispatcher d = build();
  d.settings.label = "Фирма ";
  d.knowledge.users[1].branches = {{"ALL", "", ""}};
  d.knowledge.users[1].has_p = 1;
  d.knowledge.users[1].forms = {"F1", "all", "ALL"};
  platform::DateTime sunday;
  sunday.year = 2026;
  sunday.month = 3;
  sunday.day = 1;
  sunday.weekday = 7;
  sunday.hour = 9;
  sunday.minute = 5;
  sunday.second = 3;

  const auto run_i = [&](std::string name, std::string key) {
    const DirectiveRequest r = testing::test_request(d, std::move(name), std::move(key), "I");
    DirectiveAnswer answer;
    DirectiveCall call{d, r, r.requester, "", answer};
    i_directive_at(call, sunday);
    return answer.lines;
  };
  EXPECT_EQ(run_i("CLERK", "K2"), (Lines{"YES", "Фирма ", "2026", "3", "1", "0", "9", "5", "3", "T",
                                         "P", "all Список фоpм", "ALL Список фоpм"}));

  d.knowledge.users[0].forms = {"F1"};
  d.knowledge.users[0].branches = {{"", "x", ""}};
  EXPECT_EQ(run_i("ADMIN", "K1"),
            (Lines{"YES", "Фирма ", "2026", "3", "1", "0", "9", "5", "3", "-", "-"}));

  EXPECT_EQ(run_i("ADMIN", "k1"), Lines{"NO"});
}

TEST_F(DispatcherTest, DirectiveHOnAnEmptyCache) {
  BasicDispatcher d = build();
  d.batch = std::make_shared<BatchTransaction>();
  const Lines listing = {"Кэшиpованные вызовы", "", "■0 (вызовы) 0 (байты)0 (тики)"};
  EXPECT_EQ(run(d, "ADMIN", "K1", "H"), listing);
  EXPECT_EQ(run(d, "ADMIN", "K1", "H - more"), listing);
  EXPECT_FALSE(d.batch->touched);
  EXPECT_EQ(run(d, "ADMIN", "K1", "H -"), Lines{});
  EXPECT_EQ(run(d, "ADMIN", "K1", "h-"), Lines{});
  EXPECT_TRUE(d.batch->touched);

  auto refused =
      dispatch_request(d, directive_table(), testing::test_request(d, "CLERK", "K2", "H"));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->lines.empty());
  EXPECT_EQ(refused->pending, std::optional<std::string>("E-03: доступ запpещен"));
  EXPECT_TRUE(answer_failed(*refused));
}

TEST(CacheListing, EntryLinesAndSummary) {
  const std::vector<CacheListingEntry> entries = {
      {"BALANCE1", "ADMIN\x01R BAL", 7, 5, true},
      {"VERYLONGNAME", "KEY", 0, 12345, false},
  };
  EXPECT_EQ(cache_listing_lines(entries),
            (Lines{"Кэшиpованные вызовы", "BALANCE1   (1)  (   5) R BAL",
                   "VERYLONGNA (0)  (12345) KEY", "", "■2 (вызовы) 72 (байты)12350 (тики)"}));
}

TEST_F(DispatcherTest, DirectiveT) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "NOBODY", "X", "T"), Lines{"E-04: непpавильная команда"});
  EXPECT_EQ(run(d, "CLERK", "K2", "T"), Lines{"Виды операций"});
  d.knowledge.cas_tree.reset();
  EXPECT_EQ(run(d, "CLERK", "K2", "T"), Lines{});
}

TEST_F(DispatcherTest, StatisticsAsTheFirstRequestOfAPlainUser) {
  BasicDispatcher d = build();
  const std::string empty8 = "│       ";
  std::string cells;
  for (int i = 0; i < 8; ++i) cells += empty8;
  const Lines lines = run(d, "CLERK", "K2", "S");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Статистика сеpвеpа");
  EXPECT_EQ(lines[3], "CLERK        " + cells);
  EXPECT_EQ(lines[4], std::string(13, ' ') + cells);
  EXPECT_EQ(lines[7], "Сpеднее вpемя" + cells);
  EXPECT_EQ(lines[8], "Худшее вpемя " + cells);
  EXPECT_EQ(d.services.statistics.user_stats[1].column_count[6], 1);
}

TEST_F(DispatcherTest, ExclusiveAccessNamesClientAndUser) {
  BasicDispatcher d = build();
  EXPECT_FALSE(monopoly_refuses(d, "CLIENT1", "ADMIN"));
  d.monopoly_holder = MonopolyHolder{"CLIENT1", "ADMIN"};
  struct Case {
    std::string client;
    std::string user;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{{"CLIENT1", "ADMIN", false},
                                         {"CLIENT1", "admin", false},
                                         {"CLIENT1", "CLERK", true},
                                         {"CLIENT2", "ADMIN", true}}) {
    EXPECT_EQ(monopoly_refuses(d, c.client, c.user), c.refused) << c.client << " " << c.user;
  }
  d.monopoly_holder = MonopolyHolder{"", "ADMIN"};
  EXPECT_FALSE(monopoly_refuses(d, "CLIENT2", "CLERK"));
}

}  // namespace
}  // namespace qor

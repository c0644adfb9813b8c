// Directives F, R and G on a dispatcher built over a small base: the checks before a run, the
// rights of forms, how run errors and questions become the answer, the cache lookup and store
// of R, and the listing of F.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/response_cache.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// Every test starts from the same small base and forms, may add files of its own, and then calls
// build(). Requests go through the real dispatcher, so the checks of user, key and rights apply to
// each.
class FormDirectivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"50 50"})};
    ASSERT_TRUE(write_test_base(base, folder_.path()));
    // The first line is the title that F lists; it is not printed when the form runs.
    write("ABC.RPT", "* Отчет\r\nотчет ABC\r\n");
    // Ten letters overrun the eight-character name column of F, so the title follows after a
    // single space.
    write("ABCDEFGHIJ.RPT", "* десять\r\n");
    // Without a title line, F shows "?" in its place.
    write("AB.RPT", "\r\n");
    write("ERR.RPT", "* ошибка\r\nx = 1\r\ncall nowhere\r\n");
    write("ASK.RPT", "* вопрос\r\n? aa Сумма?\r\nсумма ^^^aa\r\n");
    write("FLAGS.RPT", "* флаги\r\nx = mf\r\ny = [user]\r\n");
    write("LATE.RPT", "* поздно\r\nпервая\r\nвторая\r\ncall nowhere\r\n");
    write("OWN.RPT", "* свое\r\nдо\r\nE-5 свой текст\r\nпосле\r\n");
  }

  // Converts to CP866, the encoding in which the server reads forms. The name may contain a
  // subfolder, which must already exist.
  void write(std::string_view name, std::string_view text) {
    ASSERT_TRUE(platform::write_file(folder_.path() / std::string(name),
                                     BytesView(to_cp866_bytes(text))));
  }

  // Call it after writing the files a test needs. The users cover the kinds of form rights: ADMIN
  // has "ALL", CLERK a list of names, NONE an empty list. SMALL has "all" in lower case, which
  // does not count as "ALL".
  BasicDispatcher build() {
    UserRights admin = testing::test_user("ADMIN", "K1", true);
    admin.forms = {"ALL"};
    UserRights clerk = testing::test_user("CLERK", "K2");
    clerk.forms = {"ABC", "AB"};
    UserRights small = testing::test_user("SMALL", "K3");
    small.forms = {"all"};
    UserRights none = testing::test_user("NONE", "K4");
    auto built = testing::build_test_dispatcher(folder_.path(),
                                                {.users = RightsTable{admin, clerk, small, none}});
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  static DirectiveRequest request(const BasicDispatcher& d, std::string name, std::string key,
                                  std::string directive) {
    RequestHeader header;
    header.line_text = name + "·" + key + "·h·" + directive;
    // Counts characters, not bytes, because "·" takes two bytes in UTF-8. "ADMIN·K1·h·R ABC" has
    // 16 characters and the directive 5, so the column is 16 - 5 + 1 = 12, counted from 1.
    header.directive_column = utf8_length(header.line_text) - utf8_length(directive) + 1;
    // The parts are moved out only now, after the line and its column have been made from them.
    header.user_name = std::move(name);
    header.user_key = std::move(key);
    header.directive = std::move(directive);
    return testing::test_request(d, std::move(header));
  }

  static DirectiveAnswer answer(BasicDispatcher& d, const DirectiveRequest& r) {
    auto answered = dispatch_request(d, directive_table(), r);
    EXPECT_TRUE(answered) << answered.error().message;
    // A failed dispatch is reported above and gives an empty answer, so the test can go on to its
    // own comparisons.
    return answered.value_or(DirectiveAnswer{});
  }
  static Lines run(BasicDispatcher& d, std::string name, std::string key, std::string text) {
    const DirectiveAnswer a =
        answer(d, request(d, std::move(name), std::move(key), std::move(text)));
    Lines lines = answer_text_lines(a);
    // An unfinished last line is kept apart from the complete ones; the prefix makes it visible in
    // a comparison.
    if (a.pending) lines.push_back("pending: " + *a.pending);
    return lines;
  }

  testing::TempFolder folder_;
};

TEST_F(FormDirectivesTest, ChecksBeforeTheRun) {
  BasicDispatcher d = build();
  struct Case {
    std::string user, key, directive;
    Lines lines;
  };
  // A bare "R" or "RABC" is no command at all, while "R" with only spaces is an incomplete one. An
  // unknown user and a wrong key get the same answer, so neither can be told from the other.
  // Rights compare names by case: CLERK may run ABC but not abc. The form itself is found in any
  // case, as ADMIN's "r abc" shows. Words after the form name do not stop the run.
  const std::vector<Case> cases = {
      {"ADMIN", "K1", "R", {"E-04: непpавильная команда"}},
      {"ADMIN", "K1", "RABC", {"E-04: непpавильная команда"}},
      {"ADMIN", "K1", "R   ", {"E-01: незавеpшенная команда"}},
      {"ADMIN", "K1", "G  ", {"E-01: незавеpшенная команда"}},
      {"NOBODY", "K1", "R ABC", {"E-04: непpавильная команда"}},
      {"ADMIN", "K9", "R ABC", {"E-04: непpавильная команда"}},
      {"CLERK", "K2", "R ABC extra", {"отчет ABC"}},
      {"CLERK", "K2", "R abc", {"E-03: нет пpава на запуск фоpмы abc"}},
      {"CLERK", "K2", "R ABD", {"E-03: нет пpава на запуск фоpмы ABD"}},
      {"CLERK", "K2", "G ·", {"E-03: нет пpава на использование диpективы G"}},
      {"SMALL", "K3", "G ·", {"E-03: нет пpава на использование диpективы G"}},
      {"SMALL", "K3", "R ABC", {"E-03: нет пpава на запуск фоpмы ABC"}},
      {"ADMIN", "K1", "r abc", {"отчет ABC"}},
      {"ADMIN", "K1", "R ERR", {"E-27: 3:1  Не найдена метка nowhere"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(d, c.user, c.key, c.directive), c.lines) << c.directive;
  }
}

// What a form printed keeps its place: before the error that ended its run, and around a line
// of its own that reads as an error line (which stops the request).
TEST_F(FormDirectivesTest, PrintedLinesKeepTheirPlace) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "ADMIN", "K1", "R LATE"),
            (Lines{"первая", "вторая", "E-27: 4:1  Не найдена метка nowhere"}));
  const DirectiveAnswer own = answer(d, request(d, "ADMIN", "K1", "R OWN"));
  EXPECT_EQ(answer_text_lines(own), (Lines{"до", "E-5 свой текст", "после"}));
  // The error line is found although another printed line follows it.
  EXPECT_EQ(answer_error_line(own), "E-5 свой текст");
}

// ADMIN serves as the user without the E right, since build() never sets full_e.
TEST_F(FormDirectivesTest, AccountFunctionsOfFormsNeedNoERight) {
  // The E right widens directive E only: a form or program of a user without it still reads
  // the balances, while the same user's E is refused them.
  write("BAL.RPT", "* остаток\r\nx = [ea 50] + 7\r\nостаток ^^^x\r\n");
  // The balance of account 50 is zero, so x is 7. The field ^^^x is four characters wide and
  // prints it as three spaces and the digit.
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "ADMIN", "K1", "R BAL"), Lines{"остаток    7"});
  DirectiveRequest g = request(d, "ADMIN", "K1", "G ·");
  // G takes its program from the request and not from a form file; the lines are in CP866, like
  // those of a stored form.
  g.header.program_lines = std::vector<Bytes>{to_cp866_bytes("x = [ea 50] + 7"),
                                              to_cp866_bytes("остаток ^^^x")};
  EXPECT_EQ(answer_text_lines(answer(d, g)), Lines{"остаток    7"});
  EXPECT_EQ(run(d, "ADMIN", "K1", "E [EA(50)]"), Lines{"E-03: нет пpава на вызов функции EA"});
}

TEST_F(FormDirectivesTest, AKeptRebuildErrorRefusesEveryRun) {
  BasicDispatcher d = build();
  // The rebuild succeeds first, so the error in the answers is the text set by hand below. R and G
  // must both refuse before printing anything.
  ASSERT_TRUE(rebuild_balance_for_request(d));
  d.marks.rebuild_error = "плохо";
  EXPECT_EQ(run(d, "ADMIN", "K1", "R ABC"), Lines{"E-02: ошибка постpоения баланса - плохо"});
  EXPECT_EQ(run(d, "ADMIN", "K1", "G ·"), Lines{"E-02: ошибка постpоения баланса - плохо"});
}

TEST_F(FormDirectivesTest, QuestionsAreTheWholeAnswer) {
  BasicDispatcher d = build();
  const DirectiveAnswer asked = answer(d, request(d, "ADMIN", "K1", "R ASK"));
  // With no value for aa the run yields only its question, marked as replacing the answer. When
  // the request gives 12 between the dots, the same form prints its report.
  EXPECT_TRUE(asked.replaced);
  EXPECT_EQ(asked.lines, Lines{"Q-?: Сумма?"});
  EXPECT_EQ(run(d, "ADMIN", "K1", "R ASK ·12·"), Lines{"сумма    12"});
}

TEST_F(FormDirectivesTest, RequestProgramsSeeTheRequestLines) {
  BasicDispatcher d = build();
  DirectiveRequest r = request(d, "ADMIN", "K1", "G ·5·");
  // The program's question takes the 5 from the request line, so nothing is asked back.
  r.header.program_lines = std::vector<Bytes>{to_cp866_bytes("? aa Сколько?"),
                                              to_cp866_bytes("итого ^^aa")};
  EXPECT_EQ(answer_text_lines(answer(d, r)), Lines{"итого    5"});
  // Without program lines G gives an empty answer, not an error.
  r.header.program_lines.reset();
  EXPECT_EQ(answer_text_lines(answer(d, r)), Lines{});
}

TEST_F(FormDirectivesTest, CachedAnswersAndTheRequestsThatBypassThem) {
  // The folder and its configuration have to exist before the first run, or its answer would not
  // be kept.
  ASSERT_TRUE(platform::create_directories(folder_.path() / "CACHE"));
  write("CACHE/CONFIG.TXT", "ALL+");
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "ADMIN", "K1", "R ABC"), Lines{"отчет ABC"});
  // Replaces the stored answer by hand with text the form never prints, so a hit in the cache can
  // be told from a new run. The last line has no line end and therefore comes back as pending.
  write("CACHE/10000001", "из кэша\r\nнезавершенная");
  EXPECT_EQ(run(d, "ADMIN", "K1", "R ABC"), (Lines{"из кэша", "pending: незавершенная"}));
  // Another key is another request line.
  EXPECT_EQ(run(d, "CLERK", "K2", "R ABC"), Lines{"отчет ABC"});
  DirectiveRequest bypass = request(d, "ADMIN", "K1", "R ABC");
  // This bars only the lookup: the form runs again and its new answer is still stored, overwriting
  // the text put in by hand, as the file check below shows.
  bypass.header.cache_allowed = false;
  EXPECT_EQ(answer_text_lines(answer(d, bypass)), Lines{"отчет ABC"});
  EXPECT_EQ(platform::read_file(folder_.path() / "CACHE" / "10000001"),
            to_cp866_bytes("отчет ABC\r\n"));
  ASSERT_TRUE(d.services.response_cache);
  // One entry for ADMIN's line and one for CLERK's. The bypassing request renewed the first and
  // added none.
  ASSERT_EQ(d.services.response_cache->entries.size(), 2u);
  EXPECT_EQ(d.services.response_cache->entries[0].key, "ADMIN·K1·h·R ABC");
  // The 12 is the column that request() computed for this line.
  EXPECT_EQ(d.services.response_cache->entries[0].directive_pos, 12u);
}

TEST_F(FormDirectivesTest, StaleMonthsMakeCachedAnswersStale) {
  BasicDispatcher d = build();
  // Fills the dispatcher's cache slot, which the checks below read, and an entry is then added by
  // hand; no form has to run.
  FormResponseCache& cache = loaded_cache(d.services.response_cache, d.settings.data_dir);
  cache.entries.push_back(CacheEntry{"10000001", "k", 1, 0, 1});
  // The values just outside 1 to 12 must change nothing.
  for (int month : {0, 13}) {
    invalidate_from_month(d, month);
    EXPECT_EQ(d.services.response_cache->entries[0].valid, 1) << month;
    EXPECT_FALSE(d.services.form_list->dirty) << month;
  }
  // The last valid month marks the cached entry invalid, the list of forms dirty and the balances
  // stale, all in one call.
  invalidate_from_month(d, 12);
  EXPECT_EQ(d.services.response_cache->entries[0].valid, 0);
  EXPECT_TRUE(d.services.form_list->dirty);
  EXPECT_EQ(d.marks.month_current[10], 0);
  EXPECT_EQ(d.marks.balances_stale, 1);
}

TEST_F(FormDirectivesTest, FormsListOfARestrictedUser) {
  BasicDispatcher d = build();
  // The forms come sorted by name, although CLERK's rights name ABC before AB. A user with no
  // forms gets the heading alone, while an unknown user is refused.
  EXPECT_EQ(run(d, "CLERK", "K2", "F"),
            (Lines{"Фоpмы, доступные пользователю CLERK", "AB       ?", "ABC      * Отчет"}));
  EXPECT_EQ(run(d, "NONE", "K4", "F"), Lines{"Фоpмы, доступные пользователю NONE"});
  EXPECT_EQ(run(d, "NOBODY", "K4", "F"), Lines{"E-04: непpавильная команда"});
  const Lines all = run(d, "ADMIN", "K1", "F");
  // Stops the test here if the list is too short, before the lines are read by index.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], "Все фоpмы");
  EXPECT_EQ(all[1], "         Отчетные фоpмы:");
  EXPECT_NE(std::find(all.begin(), all.end(), "ABCDEFGHIJ * десять"), all.end());
}

TEST_F(FormDirectivesTest, FeatureColumnOnlyForAPlainPlus) {
  BasicDispatcher d = build();
  // Text after the plus makes it an ordinary listing. Extra spaces before the plus do no harm, as
  // the next request shows.
  const Lines plain = run(d, "ADMIN", "K1", "F + x");
  EXPECT_NE(std::find(plain.begin(), plain.end(), "FLAGS    * флаги"), plain.end());
  const Lines flags = run(d, "ADMIN", "K1", "F   +");
  EXPECT_NE(std::find(flags.begin(), flags.end(), "FLAGS      N---u-<---  * флаги"), flags.end());
  EXPECT_NE(std::find(flags.begin(), flags.end(), "                        Отчетные фоpмы:"),
            flags.end());
}

// The library of the build: a folder named *.LIB is no library file and stops nothing; a *.LIB
// file that does not compile fails the build with its path. A program file of the posting
// descriptions is a coefficient file: never listed, never run as a form.
TEST_F(FormDirectivesTest, LibraryAndCoefficientFilesOfTheBuild) {
  // The label TWICE is defined here and called from RATE.RPT, so that file relies on the library.
  write("LIBRARY.RPT", ":TWICE\r\n$ = $ * 2\r\nreturn\r\n");
  write("RATE.RPT", "call TWICE\r\n");
  ASSERT_TRUE(platform::create_directories(folder_.path() / "DIR.LIB"));
  // Naming RATE in a posting description is what makes RATE.RPT a coefficient file. The tree is
  // made in memory and handed to the build, which is why this test does not use build().
  auto cas = read_cas_tree(cas_file_bytes({cas_kind("Приход", {"50 @50 RATE"})}));
  ASSERT_TRUE(cas);
  UserRights admin = testing::test_user("ADMIN", "K1", true);
  admin.forms = {"ALL"};
  auto built = build_basic_dispatcher(folder_.path(), {admin}, 1, std::make_shared<CasTree>(*cas),
                                      {2024, 3, 15});
  ASSERT_TRUE(built) << built.error().message;
  const Lines listed = run(*built, "ADMIN", "K1", "F");
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const std::string& line) { return line.starts_with("RATE"); }),
            0);
  // ADMIN may run all forms, so this refusal is not one of rights. It repeats the name as the user
  // typed it.
  EXPECT_EQ(run(*built, "ADMIN", "K1", "R rate"),
            Lines{"E-26: Фоpма rate содеpжала ошибки и не была загpужена сеpвеpом"});

  // Added only after a build of the same folder has succeeded, so this file alone accounts for the
  // failure. Its "else" has no IF before it, hence the error at 1:1.
  write("BAD.LIB", "else\r\n");
  auto failed = build_basic_dispatcher(folder_.path(), {admin}, 1,
                                       std::make_shared<CasTree>(*cas), {2024, 3, 15});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, (folder_.path() / "BAD.LIB").string() + ": 1:1 Еще не было IF");
}

}  // namespace
}  // namespace qor

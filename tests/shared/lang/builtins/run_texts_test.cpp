/*
 * Runs small expressions against a prepared RunEnvironment to pin down the built-ins that read the
 * surroundings of a run: caller texts, request parameters, the current record, directories, month
 * rights, user keys and file sizes. Tests change fields of request, policy or stores between
 * groups of cases, so that a changed answer can be traced to its source. Records and the rights
 * table are lent by pointer and must stay alive and in place while cases run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/builtins/builtin_run.hpp"
#include "support/skips.hpp"

namespace qor {
namespace {

using test::EvalCase;
using test::fails;
using test::is;

// The p in выpажение and стpоку is a Latin letter, as in several messages below. Retyping a word
// with the Cyrillic letter leaves it looking the same but makes it a different text.
constexpr std::string_view kNotText = " Это выpажение должно выдавать стpоку, а не число";
constexpr std::string_view kNotNumber = " Нечисловое значение в аpифметической опеpации";
constexpr std::string_view kMonthOutside = "Номеp месяца вне диапазона 1..12";
constexpr std::string_view kFirstAfterSecond = "Пеpвый месяц больше втоpого";
constexpr std::string_view kDirMode = " Номеp pежима для DIR должен быть 0 или 1";
constexpr std::string_view kContext = "Функцию CT (Context) можно вызывать только из отчетных фоpм";

UserRights user(std::string name, std::string key, bool admin = false) {
  UserRights u;
  u.name = std::move(name);
  u.key = std::move(key);
  u.admin = admin ? 1 : 0;
  return u;
}

TEST(RunTexts, TextsOfTheCallerAndConstants) {
  RunEnvironment env;
  env.request.text_f1 = "первый";
  env.request.text_f2 = "второй";
  env.request.text_d = "60";
  env.request.text_k = "51";
  env.request.text_p = "третий";
  env.request.user_name = "CLERK";
  test::eval_cases(env, {
                            {"$", is(0)},
                            {"$D", is("60")},
                            {"$K", is("51")},
                            {"$P", is("третий")},
                            {"F1", is("первый")},
                            {"f2", is("второй")},
                            {"F1(1)", fails("Должна идти \"]\"")},
                            {"USER", is("CLERK")},
                            {"USER(1, 2)", fails("Должна идти \"]\"")},
                            {"VER", is(4.4)},
                            {"VER(1)", fails("Должна идти \"]\"")},
                            {"HZ(1, 'x')", is(0)},
                            {"HZ", fails("Неожиданный символ")},
                        });
  env.request.text_argument = make_shared_text("аргумент");
  test::eval_cases(env, {{"$", is("аргумент")}});
}

TEST(RunTexts, DollarReadsTheValueSlotWithoutATextArgument) {
  RunEnvironment env;
  // The posting engine lends the amount there; an assignment to "$" replaces it.
  test::ProgramRun run = test::run_lines(env, {"AA = $ * 2", "$ = $ + AA"}, ExprValue(100.0));
  ASSERT_FALSE(run.error) << *run.error;
  // AA becomes 200 from the lent 100, and the second line adds it to the still unchanged 100.
  EXPECT_EQ(run.result, ExprValue(300.0));
}

TEST(RunTexts, RequestParameters) {
  RunEnvironment env;
  // HA joins $$ADDR1 and $$ADDR2, and the literal value null counts as an empty part. CT matches
  // names by exact case, so org finds nothing and yields one blank.
  env.request.request_params = {{"$$ADDR1", "Москва, "}, {"$$ADDR2", "null"}, {"ORG", "ООО"}};
  test::eval_cases(env, {
                            {"HA", is("Москва, ")},
                            {"CT('ORG')", is("ООО")},
                            {"CT('org')", is(" ")},
                            {"CT(1)", fails(kNotText)},
                            {"HA(1)", fails("Должна идти \"]\"")},
                        });
  env.request.request_params = {{"$$ADDR1", "a"}, {"$$ADDR2", "b"}};
  test::eval_cases(env, {{"HA", is("ab")}});
  // Each of the two missing address parts gives one blank, as a missing name does in CT, hence
  // two.
  env.request.request_params.clear();
  test::eval_cases(env, {{"HA", is("  ")}});
  env.request.request_params = {{"ORG", "ООО"}};
  // The mode is checked before the argument: CT(1) now fails on the context, where above it failed
  // for not being text.
  env.policy.coefficient_mode = true;
  test::eval_cases(env, {{"CT('ORG')", fails(kContext)}, {"CT(1)", fails(kContext)}});
}

TEST(RunTexts, CurrentRecordAndKindOfRun) {
  RunEnvironment env;
  test::eval_cases(env, {{"CO", is("*** [CO] ***")}, {"RE", is(1)}});
  JournalRecord record;
  // 56 characters: the description, "·" at 36 and the key after "·" at 47.
  const std::string text = "Оплата·счет 5" + std::string(23, ' ') + "·CLERK·0503·CAAA-001";
  // 13 + 23 + 6 + 5 + 9 characters make 56. With this layout CO cuts the text at its first dot,
  // giving Оплата.
  ASSERT_EQ(utf8_length(text), 56u);
  record.store_text(text);
  env.request.current_record = &record;
  test::eval_cases(env, {{"CO", is("Оплата")}, {"RE", is(2)}});
  // Without the fixed tail the text is not split, so CO returns it whole, dot included.
  JournalRecord plain;
  plain.store_text("короткий·текст");
  env.request.current_record = &plain;
  test::eval_cases(env, {{"CO", is("короткий·текст")}});
  // Coefficient mode wins over the record, which is still set: RE drops from 2 to 0.
  env.policy.coefficient_mode = true;
  test::eval_cases(env, {{"RE", is(0)}});
}

TEST(RunTexts, Directories) {
  RunEnvironment env;
  env.policy.base_dir = std::filesystem::path("/data/base");
  // The mode is matched with a small tolerance, so 0.0000005 passes as 0 while 0.5 is refused
  // rather than rounded. The base path gets a closing backslash even though it is written with
  // forward slashes, and an unset dir1 gives empty text.
  test::eval_cases(env, {
                            {"DIR(0)", is("/data/base\\")},
                            {"DIR(0.0000005)", is("/data/base\\")},
                            {"DIR(1)", is("")},
                            {"DIR(0.5)", fails(kDirMode)},
                            {"DIR(-1)", fails(kDirMode)},
                            {"DIR('0')", fails(kNotNumber)},
                        });
  // A path that already ends in a backslash must not get a second one.
  env.policy.dir1 = std::filesystem::path("/other\\");
  test::eval_cases(env, {{"DIR(1)", is("/other\\")}, {"DIR(1.0000001)", is("/other\\")}});
}

TEST(RunTexts, MonthRights) {
  RunEnvironment env;
  test::eval_cases(env, {{"TA(1, 2)", is(0)}});
  // April holds 0 and December 2. TA needs exactly 1 in every month of the span, so TA(3, 4) and
  // TA(12.01, 12) both give 0. Bounds may overshoot by 0.01 but not by 0.02, and 11.4 counts as
  // 11. Month 0 passes the range check yet is not granted, so TA(0, 3) is 0 although months 1 to 3
  // are open.
  env.request.month_rights = std::array<Byte, 12>{1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 2};
  test::eval_cases(env, {
                            {"TA(1, 3)", is(1)},
                            {"TA(0, 3)", is(0)},
                            {"TA(3, 4)", is(0)},
                            {"TA(5, 11)", is(1)},
                            {"TA(12.01, 12)", is(0)},
                            {"TA(11, 11.4)", is(1)},
                            {"TA(3, 2)", fails(kFirstAfterSecond)},
                            {"TA(1, 12.02)", fails(kMonthOutside)},
                            {"TA(-0.02, 1)", fails(kMonthOutside)},
                            {"TA(-0.01, 1)", is(0)},
                            {"TA('1', 2)", fails(kNotNumber)},
                            {"TA(1)", fails("Должна идти \",\"")},
                        });
}

// TAFACTS reads the server's --factmonths as TA reads the requester's months, and the two never
// stand in for each other.
TEST(RunTexts, FactMonths) {
  RunEnvironment env;
  env.request.month_rights = std::array<Byte, 12>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  test::eval_cases(env, {{"TAFACTS(1, 1)", is(0)}, {"TA(1, 1)", is(1)}});
  // With the requester's array gone, TA(2, 4) below must give 0 even though fact_months opens
  // months 2 to 4.
  env.request.month_rights.reset();
  env.policy.fact_months = std::array<bool, 12>{false, true,  true,  true,  false, false,
                                                false, false, false, false, false, true};
  test::eval_cases(env, {
                            {"TAFACTS(2, 4)", is(1)},
                            {"tafacts(3, 3)", is(1)},
                            {"TAFACTS(1, 2)", is(0)},
                            {"TAFACTS(4, 5)", is(0)},
                            {"TAFACTS(0, 2)", is(0)},
                            {"TAFACTS(12, 12.01)", is(1)},
                            {"TA(2, 4)", is(0)},
                            {"TAFACTS(4, 2)", fails(kFirstAfterSecond)},
                            {"TAFACTS(2, 13)", fails(kMonthOutside)},
                            {"TAFACTS('2', 4)", fails(kNotNumber)},
                            {"TAFACTS(2)", fails("Должна идти \",\"")},
                        });
}

TEST(RunTexts, UserLookupOnlyForUserAdministrators) {
  // PW returns the one-based place in this table, so the order matters: CLERK is 2 and ПЕТР is 3.
  RightsTable users = {user("ADMIN", "K1", true), user("CLERK", "Ключ"), user("ПЕТР", "K3")};
  RunEnvironment env;
  env.stores.rights_table = &users;
  env.request.requester = &users[0];
  // Latin letters in the name match in either case, Cyrillic ones do not. The key is compared with
  // its case kept, after blanks around the argument are dropped.
  test::eval_cases(env, {
                            {"PW('clerk', 'Ключ')", is(2)},
                            {"PW('CLERK', ' Ключ ')", is(2)},
                            {"PW('CLERK', 'ключ')", is(0)},
                            {"PW('ПЕТР', 'K3')", is(3)},
                            {"PW('петр', 'K3')", is(0)},
                            {"PW('admin', 'K1')", is(1)},
                            {"PW('NOBODY', 'K1')", is(0)},
                            {"PW(1, 'K1')", fails(kNotText)},
                            {"PW('ADMIN', 1)", fails(kNotText)},
                        });
  // Anyone else would have a key-guessing oracle.
  for (const UserRights* requester : std::initializer_list<const UserRights*>{&users[1], nullptr}) {
    env.request.requester = requester;
    test::eval_cases(env, {{"PW('admin', 'K1')", is(0)}, {"PW('clerk', 'Ключ')", is(0)}});
  }
  env.request.requester = &users[0];
  env.stores.rights_table = nullptr;
  test::eval_cases(env, {{"PW('admin', 'K1')", is(0)}});
}

TEST(RunTexts, FileSizes) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  qor::testing::TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  ASSERT_TRUE(platform::create_directories(data / "sub"));
  ASSERT_TRUE(platform::write_file(data / "FIVE.TXT", std::string_view("12345")));
  ASSERT_TRUE(platform::write_file(data / "sub" / "two.txt", std::string_view("ab")));
  ASSERT_TRUE(platform::write_file(folder.path() / "OUTSIDE.TXT", std::string_view("123")));
  std::error_code ec;
  // The link lies inside data and points at a readable file, so its -1 below is due to being a
  // link.
  std::filesystem::create_symlink(data / "FIVE.TXT", data / "LINK.TXT", ec);
  ASSERT_FALSE(ec);
  const std::string outside = (folder.path() / "OUTSIDE.TXT").string();

  RunEnvironment env;
  env.policy.base_dir = data;
  const std::vector<EvalCase> inside = {
      {"FE('FIVE.TXT')", is(5)},
      {"FE('five.txt')", is(5)},
      {"FE('sub\\two.txt')", is(2)},
      {"FE('sub/two.txt')", is(2)},
      {"FE('sub\\..\\FIVE.TXT')", is(5)},
      {"FE('NONE.TXT')", is(-1)},
      {"FE('sub')", is(-1)},
      {"FE('LINK.TXT')", is(-1)},
      {"FE(5)", fails(kNotText)},
  };
  test::eval_cases(env, inside);
  // A program a client sends reaches nothing outside the data directory.
  env.policy.client_program = true;
  // Repeating the same list shows that the restriction leaves paths within data alone, including
  // the one that climbs out of sub but ends inside.
  test::eval_cases(env, inside);
  test::eval_cases(env, {
                            {"FE('..\\OUTSIDE.TXT')", is(-1)},
                            {"FE('sub\\..\\..\\OUTSIDE.TXT')", is(-1)},
                            {"FE('" + outside + "')", is(-1)},
                            {"FE('C:\\OUTSIDE.TXT')", is(-1)},
                            {"FE('\\OUTSIDE.TXT')", is(-1)},
                        });
  // The same absolute path that gave -1 a moment ago now gives 3, the length of 123, so the flag
  // alone decides.
  env.policy.client_program = false;
  test::eval_cases(env, {{"FE('" + outside + "')", is(3)}});
}

}  // namespace
}  // namespace qor

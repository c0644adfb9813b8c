// Directive F: the forms a requester may run, their feature column, and what the build
// lists.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/form_fixture.hpp"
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

using form_testing::FormDirectivesTest;

using Lines = std::vector<std::string>;

TEST_F(FormDirectivesTest, FormsListOfARestrictedUser) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "CLERK", "K2", "F"),
            (Lines{"Фоpмы, доступные пользователю CLERK", "AB       ?", "ABC      * Отчет"}));
  EXPECT_EQ(run(d, "NONE", "K4", "F"), Lines{"Фоpмы, доступные пользователю NONE"});
  EXPECT_EQ(run(d, "NOBODY", "K4", "F"), Lines{"E-04: непpавильная команда"});
  const Lines all = run(d, "ADMIN", "K1", "F");
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], "Все фоpмы");
  EXPECT_EQ(all[1], "         Отчетные фоpмы:");
  EXPECT_NE(std::find(all.begin(), all.end(), "ABCDEFGHIJ * десять"), all.end());
}

TEST_F(FormDirectivesTest, FeatureColumnOnlyForAPlainPlus) {
  BasicDispatcher d = build();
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
  write("LIBRARY.RPT", ":TWICE\r\n$ = $ * 2\r\nreturn\r\n");
  write("RATE.RPT", "call TWICE\r\n");
  ASSERT_TRUE(platform::create_directories(folder_.path() / "DIR.LIB"));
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
  EXPECT_EQ(run(*built, "ADMIN", "K1", "R rate"),
            Lines{"E-26: Фоpма rate содеpжала ошибки и не была загpужена сеpвеpом"});

  write("BAD.LIB", "else\r\n");
  auto failed = build_basic_dispatcher(folder_.path(), {admin}, 1, std::make_shared<CasTree>(*cas),
                                       {2024, 3, 15});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, (folder_.path() / "BAD.LIB").string() + ": 1:1 Еще не было IF");
}

}  // namespace
}  // namespace qor

// The built-ins as directive E lends them a run for the requester: who may call the balance
// functions, who may look users up, where file names lead, and what the table fields write.
#include <gtest/gtest.h>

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

// Pads on the left so that the integer part ends at column 10, before the point: "2" gets nine
// spaces, "-1" gets eight. The 23 is the point plus the 22 blanks. The text may have at most 10
// characters, because the subtraction is unsigned and would wrap.
std::string number_line(const std::string& integer) {
  // 33 characters, 22 decimals with their zeros blanked.
  return std::string(33 - 23 - integer.size(), ' ') + integer + "." + std::string(22, ' ');
}

// Each test gets its own folder, base and dispatcher. The three users differ in rights: ADMIN is a
// user administrator with the E right, CLERK has the E right alone, and VIEWER has neither.
class EvalBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Склад", {cas_kind("Приход", {"50 51"})})};
    // The base must be on disk before the dispatcher is built, since the build is given this same
    // directory.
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
    // A new accounting state with the stale mark cleared lets the balance functions answer from
    // empty balances, so account 50 reads as 0.
    dispatcher_->knowledge.accounting_state =
        std::make_shared<AccountingState>(new_accounting_state());
    dispatcher_->marks.balances_stale = 0;
  }
  // The loaded EXTRD values, which every run of the server reads.
  void open_extrd() {
    // Needs the accounting state that SetUp installed. A failed ASSERT leaves only this helper,
    // and the calling test goes on.
    auto runtime = open_extrd_runtime(data(), false);
    ASSERT_TRUE(runtime) << runtime.error().message;
    dispatcher_->knowledge.accounting_state->extrd.emplace(std::move(*runtime));
  }
  // The data directory is one level below the temporary folder, which leaves room for a file that
  // exists but lies outside it.
  std::filesystem::path data() const { return folder_.path() / "data"; }

  // Sends the directive through the full dispatch, user and key included. A failed dispatch is
  // reported here and gives a line that no test expects, so the caller's comparison fails too.
  Lines ask(const std::string& user, const std::string& key, std::string directive) {
    auto answer = dispatch_request(*dispatcher_, directive_table(),
                                   testing::test_request(*dispatcher_, user, key, directive));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? answer->lines : Lines{"<failure>"};
  }

  // Reads the file from disk in records of 256 bytes: a length byte, then CP866 text. "uf.1
  // S=ADMIN " has length 13 and fills bytes 1 to 13. An incomplete last record is dropped, and an
  // unreadable file gives an empty list.
  std::vector<std::string> extrd_records() const {
    std::vector<std::string> out;
    auto bytes = platform::read_file(data() / "EXTRD.DAT");
    if (!bytes) return out;
    for (std::size_t at = 0; at + 256 <= bytes->size(); at += 256) {
      out.push_back(cp866_to_string(bytes->substr(at + 1, (*bytes)[at])));
    }
    return out;
  }

  // Declared before the dispatcher, so it is destroyed after it.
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
  // The "p" in "пpава" is a Latin letter, as in the server's text; retyped in Cyrillic, the
  // comparison would fail. The function name comes back in capitals, so _op is refused as _OP.
  const std::string no_right = "E-03: нет пpава на вызов функции ";
  // PW finds 'clerk' in lower case and answers 2, CLERK's place in the table; a wrong key gives 0.
  // A requester who is no administrator also gets 0, not an error, even when asking about himself.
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
  // This file has 2 bytes, so a name that did reach it would give 2 and not the expected -1.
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

// The steps share one dispatcher and their order matters: the first query has to run before the
// values are loaded, and each GED reads what the UF or TF before it wrote.
TEST_F(EvalBuiltinsTest, TableFieldsOfTheBase) {
  // Without loaded values a run opens the file itself, for its own writes only.
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('uf.1')]"), Lines{"Неожиданный символ"});
  open_extrd();
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [UF('+')]"), Lines{number_line("6")});
  // Read from the file and not through GED, to show that UF's fields reached the disk.
  const std::vector<std::string> users = extrd_records();
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users.front(), "uf.1 S=ADMIN ");
  for (const std::string& record : users) {
    // The keys of all three users begin with this word, so one search per record shows that no key
    // was written out.
    EXPECT_EQ(record.find("Тайна"), std::string::npos) << record;
  }
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [TF('all')]"), Lines{number_line("4")});
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('tf.1')]"), Lines{"'Виды операций'"});
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('tf.2')]"), Lines{"'\x11Склад'"});
  // tf.N holds the same count that TF itself returned.
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('tf.N')]"), Lines{number_line("4")});
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [UF(':')]"), Lines{number_line("17")});
  EXPECT_EQ(ask("ADMIN", "Тайна1", "E [GED('uf.4')]"), Lines{"'VIEWER'"});
}

}  // namespace
}  // namespace qor

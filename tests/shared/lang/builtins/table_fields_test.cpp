/*
 * Checks TF and UF, which write lists about users as records of EXTRD.DAT, and GED, which reads
 * such records back. The fixture lends the environment a rights table, a tree and a shared line
 * count, and supplies an outline hook that notes each branch list it is given. Tests thus see both
 * what was asked for and what reached the file, and one of them limits what a clerk's program may
 * read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/builtins/builtin_run.hpp"

namespace qor {
namespace {

using test::fails;
using test::is;

using Lines = std::vector<std::string>;

// Walks the file in records of 256 bytes: the first byte is the length and the text follows in
// CP866. A missing file gives an empty list, and an incomplete record at the end is skipped.
std::vector<std::string> extrd_records(const std::filesystem::path& data) {
  std::vector<std::string> out;
  auto bytes = platform::read_file(data / "EXTRD.DAT");
  if (!bytes) return out;
  for (std::size_t at = 0; at + 256 <= bytes->size(); at += 256) {
    out.push_back(cp866_to_string(bytes->substr(at + 1, (*bytes)[at])));
  }
  return out;
}

UserRights user(std::string name, std::string key, std::vector<BranchEntry> branches = {}) {
  UserRights u;
  u.name = std::move(name);
  u.key = std::move(key);
  u.branches = std::move(branches);
  return u;
}

class TableFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::create_directories(data()));
    users_ = {user("ADMIN", "Секрет1", {{"ALL", "", ""}}),
              user("CLERK", "Секрет2", {{"Склад", "", ""}}), user("NONE", "k3")};
    users_[0].admin = 1;
    users_[1].full_e = 1;
    env_.policy.base_dir = data();
    env_.stores.rights_table = &users_;
    env_.stores.cas_tree = &kinds_;
    env_.stores.tf_count = count_;
    // Every branch list outlines as three lines; one of the first level is nothing.
    env_.hooks.kinds_outline = [this](std::span<const BranchEntry> branches) {
      outlined_.emplace_back(branches.begin(), branches.end());
      std::vector<KindOutlineLine> lines;
      if (branches.empty()) return lines;
      // The rows cover the forms of the second field: text becomes a tfb record with S, nullopt
      // with true becomes one with N and zero, and nullopt with false gives none.
      lines.push_back({"Виды", "·текст", true});
      lines.push_back({"\x11" + branches.front().level1, std::nullopt, true});
      lines.push_back({"\x11\x11\x10$", std::nullopt, false});
      return lines;
    };
  }
  std::filesystem::path data() const { return folder_.path() / "data"; }

  qor::testing::TempFolder folder_;
  RightsTable users_;
  CasTree kinds_;
  std::shared_ptr<std::uint64_t> count_ = std::make_shared<std::uint64_t>(0);
  std::vector<std::vector<BranchEntry>> outlined_;
  // Declared last and so destroyed first, since it holds pointers to members above and a hook that
  // captures this.
  RunEnvironment env_;
};

TEST_F(TableFieldsTest, TfWritesTheOutlineOfAUser) {
  // An unknown name writes nothing and returns the shared count left by the last TF: 0 at first,
  // then 3 after clerk. None has no branches, so its empty outline sets tf.N to 0 while the
  // records of clerk stay in the file.
  test::eval_cases(env_, {
                             {"TF('nobody')", is(0)},
                             {"TF('clerk')", is(3)},
                             {"TF('NOBODY')", is(3)},
                             {"TF('None')", is(0)},
                             {"TF(1)", fails(" Это выpажение должно выдавать стpоку, а не число")},
                         });
  EXPECT_EQ(extrd_records(data()), (Lines{"tf.1 S=Виды", "tfb.1 S=·текст", "tf.2 S=\x11Склад",
                                          "tfb.2 N= 0.00000000000000e+000", "tf.3 S=\x11\x11\x10$",
                                          "tf.N N= 0.00000000000000e+000"}));
  test::eval_cases(env_, {{"TF('aLL')", is(3)},
                          {"GED('tf.2')", is("\x11"
                                             "ALL")}});
  // Neither spelling of nobody reached the hook: the three calls came from clerk, None and aLL,
  // the last standing for the branch ALL rather than a user.
  ASSERT_EQ(outlined_.size(), 3u);
  EXPECT_EQ(outlined_[0], (std::vector<BranchEntry>{{"Склад", "", ""}}));
  EXPECT_TRUE(outlined_[1].empty());
  EXPECT_EQ(outlined_[2], (std::vector<BranchEntry>{{"ALL", "", ""}}));
  EXPECT_EQ(*count_, 3u);
  env_.stores.cas_tree = nullptr;
  test::eval_cases(env_, {{"TF('ALL')", is(3)}});
}

// A clerk's own program sees the users as U shows them to him: TF outlines his own branches
// whatever user it names, and GED reads no entry of the users' lists that another run left (here
// the administrator's form), only those its own run wrote.
TEST_F(TableFieldsTest, AClerksProgramSeesTheUsersAsUShowsThem) {
  test::eval_cases(env_,
                   {{"TF('ADMIN')", is(3)}, {"UF('')", is(7)}, {"SED('x.1', 'общее')", is(0)}});
  env_.policy.client_program = true;
  env_.request.requester = &users_[1];
  outlined_.clear();
  test::eval_cases(env_, {{"TF('ADMIN')", is(3)}, {"TF('all')", is(3)}, {"TF('nobody')", is(3)}});
  EXPECT_EQ(outlined_, (std::vector<std::vector<BranchEntry>>(3, {{"Склад", "", ""}})));
  test::eval_cases(env_, {
                             {"GED('tf.2')", is(0)},
                             {"GED('tfb.1')", is(0)},
                             {"GED('tf.N')", is(0)},
                             {"GED('uf.1')", is(0)},
                             {"GED('uf.N')", is(0)},
                             {"GED('x.1')", is("общее")},
                         });
  // Both statements share one run, so GED may read tf.2, which that run has just written; the lone
  // GED above ran by itself and got 0.
  EXPECT_EQ(test::run_lines(env_, {"n = [TF('ADMIN')]", "$ = [GED('tf.2')]"}).result,
            ExprValue::of_text("\x11Склад"));
  // This also replaces ADMIN in the file, which is why the administrator reads своё below while
  // uf.2 still comes from the earlier UF.
  EXPECT_EQ(test::run_lines(env_, {"n = [SED('uf.1', 'своё')]", "$ = [GED('uf.1')]"}).result,
            ExprValue::of_text("своё"));
  // An administrator's program is shown everything, as U shows him.
  env_.request.requester = &users_[0];
  test::eval_cases(env_, {{"GED('uf.1')", is("своё")},
                          {"GED('uf.2')", is(" T ·ALL·")},
                          {"TF('CLERK')", is(3)},
                          {"GED('tf.2')", is("\x11Склад")}});
  env_.request.requester = nullptr;
  test::eval_cases(env_, {{"TF('ADMIN')", is(3)}, {"GED('uf.2')", is(0)}});
}

TEST_F(TableFieldsTest, UfNeverWritesKeys) {
  for (std::string_view what : {"'+'", "''", "'x'"}) {
    test::eval_cases(env_, {{"UF(" + std::string(what) + ")", is(7)}});
    // Seven is 3 for ADMIN, 3 for CLERK and 1 for NONE, who has neither branches nor flags. uf.N
    // keeps the place of its first writing, after uf.3. The file is not cleared between passes, so
    // an equal list shows records being replaced and not appended.
    const Lines records = extrd_records(data());
    // The name and a blank where the key would stand; uf.N rewritten after each user.
    EXPECT_EQ(records, (Lines{"uf.1 S=ADMIN ", "uf.2 S= T ·ALL·", "uf.3 S= U",
                              "uf.N N= 7.00000000000000e+000", "uf.4 S=CLERK ", "uf.5 S= T ·Склад·",
                              "uf.6 S= E", "uf.7 S=NONE "}))
        << what;
    for (const std::string& record : records) {
      EXPECT_EQ(record.find("Секрет"), std::string::npos) << what << ": " << record;
    }
  }
}

TEST_F(TableFieldsTest, UfListsUsersAndJournalMonths) {
  test::eval_cases(env_, {{"UF(':')", is(0)}});
  env_.stores.journal_record_counts =
      std::array<std::int64_t, 12>{5, 0, 12, -1, 0, 0, 0, 0, 0, 0, 0, 7};
  env_.request.month_rights = std::array<Byte, 12>{1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 3};
  // 17 is the heading U:, three users, an empty divider and twelve months, so uf.6 is January. A
  // nonzero right, December's 3 included, puts ■ before the count; March has 0 and gets a blank.
  // This form leaves uf.N unwritten.
  test::eval_cases(env_, {
                             {"UF(':')", is(17)},
                             {"GED('uf.1')", is("U:")},
                             {"GED('uf.2')", is("ADMIN")},
                             {"GED('uf.4')", is("NONE")},
                             {"GED('uf.5')", is("")},
                             {"GED('uf.6')", is("■5")},
                             {"GED('uf.7')", is("■0")},
                             {"GED('uf.8')", is(" 12")},
                             {"GED('uf.9')", is("■-1")},
                             {"GED('uf.17')", is("■7")},
                             {"GED('uf.N')", is(0)},
                         });
  env_.request.month_rights.reset();
  test::eval_cases(env_, {{"UF(':')", is(17)}, {"GED('uf.6')", is(" 5")}});
  env_.stores.rights_table = nullptr;
  test::eval_cases(env_, {{"UF(':')", is(0)}, {"UF('+')", is(0)}});
}

}  // namespace
}  // namespace qor

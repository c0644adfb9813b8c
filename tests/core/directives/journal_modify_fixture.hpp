// The base of operations that the tests of D, O and P share: a chart, kinds of sales and the
// operations of a test in their month files, and the directives run as the dispatcher runs
// them.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/pas_ops.hpp"
#include "support/test_dispatcher.hpp"

namespace qor::journal_testing {

using testing::answer_text;

// Sets up a small base with operations in three months and gives the tests ways to run directives
// on it and to look at the files afterwards. A test builds its dispatcher after the set-up has
// written the base, runs directives as one of three users, and compares the answer text, the
// records or the raw bytes of a month file. The temporary folder is the state shared by these
// steps.
inline constexpr std::int32_t kYear = 2024;

inline constexpr int kMarch = 3;

inline constexpr std::string_view kDot = "\u00B7";

// The operations share amount and text, so a test tells them apart by key, date, author and kind.
inline TestOperation op(int month, int day, std::string author, std::vector<std::string> kind) {
  return TestOperation{month, day, std::move(kind), 10.0, "операция", std::move(author), 0};
}

// The path of group and kind in the tree below; the two must agree.
inline const std::vector<std::string> kSale = {"Sales", "Cash"};

// The braces are kinds of their own at the top level, and an operation of such a kind opens or
// closes a group.
inline std::vector<TestCasNode> kinds() {
  return {cas_group("Sales", {cas_kind("Cash", {"Д50 К51"})}), cas_kind("{", {"Д50 К50"}),
          cas_kind("}", {"Д50 К50"}), cas_kind("Good", {"50 51"})};
}

// March, in file order: 0 CAAA-001 day 5 IVAN; 1 CAAA-002 "{"; 2 CAAA-003 IVAN; 3 CAAA-004
// PETR; 4 CAAA-005 "}" (all day 5); 5 CAAA-006 day 15 IVAN; 6 CAAA-007 day 15 PETR.
// February: BAAA-008 day 3. January: AAAA-009 "{" day 20 after AAAA-010 "}" day 10.
// Working date 15 March 2024.
class JournalModifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.year = kYear;
    base.users = {{"ADMIN", "K1", {"U", "D ALL", "P", "T ·ALL·"}},
                  {"IVAN", "K3", {"P", "T ·ALL·"}},
                  {"PETR", "K4", {"T ·ALL·"}}};
    base.accounts = {{"50", "  Касса   главная @x", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = kinds();
    // Keys are numbered in the order of this list, across months, while a file is in order of
    // days. So the opening brace of 20 January gets 009 but stands after 010 of the 10th.
    base.operations = {
        op(3, 5, "IVAN", kSale),  op(3, 5, "IVAN", {"{"}), op(3, 5, "IVAN", kSale),
        op(3, 5, "PETR", kSale),  op(3, 5, "IVAN", {"}"}), op(3, 15, "IVAN", kSale),
        op(3, 15, "PETR", kSale), op(2, 3, "IVAN", kSale), op(1, 20, "IVAN", {"{"}),
        op(1, 10, "IVAN", {"}"}),
    };
    auto keys = write_test_base(base, dir());
    ASSERT_TRUE(keys) << keys.error().message;
    // Tests name operations by key, so a change in the numbering should stop them here.
    ASSERT_EQ(keys->at(6), "CAAA-007");
    // The first operation has a document and a history, the third, inside the group, a document
    // only.
    put("TXA/C-MAR/CAAA-001.TXA", "документ\r\n");
    put("TXA/C-MAR/CAAA-001.DES", "история\r\n");
    put("TXA/C-MAR/CAAA-003.TXA", "член группы\r\n");
  }

  const std::filesystem::path& dir() const { return folder_.path(); }

  void put(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = dir() / relative;
    ASSERT_TRUE(platform::create_directories(path.parent_path()));
    ASSERT_TRUE(platform::write_file(path, to_cp866_bytes(text)));
  }

  // A month without a file gives empty bytes, the same as an empty file.
  Bytes month_bytes(int month) const {
    auto bytes = platform::read_file(dir() / journal_file_name(kYear, month));
    return bytes ? *bytes : Bytes();
  }

  // Takes the place counted from 0, as in the list above the class; the reader counts from 1.
  JournalRecord record_at(BasicDispatcher& d, int month, std::int64_t a) const {
    auto read = read_journal_record(*d.knowledge.operation_index, month, a + 1);
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : JournalRecord();
  }

  // Each call reads the folder anew, so a second dispatcher shows what the first left on disk.
  BasicDispatcher build() {
    auto built = testing::build_test_dispatcher(
        dir(), {.working_date = {kYear, kMarch, 15}, .fixed_clock = true});
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }

  static DirectiveRequest request(const BasicDispatcher& d, std::string user,
                                  std::string directive) {
    static const std::map<std::string, std::string> kKeys = {
        {"ADMIN", "K1"}, {"IVAN", "K3"}, {"PETR", "K4"}};
    // The key is looked up before the name is moved away. A name outside the table makes at()
    // throw.
    const std::string key = kKeys.at(user);
    return testing::test_request(d, std::move(user), key, std::move(directive));
  }

  static Result<DirectiveAnswer> answer(BasicDispatcher& d, const DirectiveRequest& r) {
    return dispatch_request(d, directive_table(), r);
  }

  static std::string run(BasicDispatcher& d, std::string user, std::string directive) {
    auto answer =
        dispatch_request(d, directive_table(), request(d, std::move(user), std::move(directive)));
    // A failure becomes text in angle brackets, so it can be compared like an answer.
    if (!answer) return "<failure: " + answer.error().message + ">";
    return answer_text(*answer);
  }

  struct Case {
    std::string user;
    std::string directive;
    std::string answer;
  };

  // Runs refusals that must leave every month file byte for byte as it was.
  void expect_refusals(const std::vector<Case>& cases) {
    // One dispatcher serves the whole list, so the checks after the loop cover the refusals
    // together.
    BasicDispatcher d = build();
    const Bytes january = month_bytes(1);
    const Bytes march = month_bytes(kMarch);
    // A copy, so that later changes of the index do not reach it.
    const auto live = d.knowledge.operation_index->live_counts;
    for (const Case& c : cases) {
      EXPECT_EQ(run(d, c.user, c.directive), c.answer) << c.user << " " << c.directive;
    }
    EXPECT_EQ(month_bytes(1), january);
    EXPECT_EQ(month_bytes(kMarch), march);
    // April has no operations, and a refusal must not create its file.
    EXPECT_FALSE(platform::exists(dir() / journal_file_name(kYear, 4)));
    EXPECT_EQ(d.knowledge.operation_index->live_counts, live);
    EXPECT_TRUE(platform::exists(dir() / "TXA/C-MAR/CAAA-001.TXA"));
  }

  testing::TempFolder folder_;
};

}  // namespace qor::journal_testing

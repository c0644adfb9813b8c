// What the posting engine keeps between operations of one context (the accounts of a line's
// plain codes, the steps of a path through the kinds, the kinds whole paths lead to) must follow
// the chart and the path texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/posting/posting.hpp"
#include "shared/posting/posting_internal.hpp"
#include "shared/stores/accounting_state.hpp"

namespace qor {
namespace {

// Root with 41 (41.1, 41.2), 60 (60.1) and 62 (62.1); `reversed` lists the sub-accounts of 41
// the other way round, so that the same codes sit at other indexes.
AccountTree chart(bool reversed = false) {
  std::vector<AccountNode> nodes;
  const auto add = [&](std::size_t parent, std::string code) {
    AccountNode n;
    n.parent = parent;
    n.code = std::move(code);
    n.record.store_code(n.code);
    const std::size_t index = nodes.size();
    nodes.push_back(std::move(n));
    if (index != 0) nodes[parent].children.push_back(index);
    return index;
  };
  add(0, "");
  const std::size_t a41 = add(0, "41");
  add(a41, reversed ? "41.2" : "41.1");
  add(a41, reversed ? "41.1" : "41.2");
  add(add(0, "60"), "60.1");
  add(add(0, "62"), "62.1");
  return AccountTree(std::move(nodes));
}

JournalRecord operation(const std::vector<std::string>& levels, double amount) {
  JournalRecord r;
  r.set_day(5);
  r.set_amount(amount);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    r.store_cas_level(static_cast<int>(i + 1), levels[i]);
  }
  return r;
}

// Level `level` as an answer to the question "?Цена" of variable SA: the question's bytes, the
// variable at bytes 11..12, the answer's length at 13 and the answer from 14.
JournalRecord with_price_answer(const JournalRecord& record, int level, std::string_view answer) {
  Bytes bytes(record.bytes());
  const std::size_t at = 68 + 26 * static_cast<std::size_t>(level - 1);
  const Bytes label = to_cp866_bytes("?Цена");
  bytes[at] = static_cast<Byte>(label.size());
  std::copy(label.begin(), label.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 1));
  bytes[at + 11] = 'S';
  bytes[at + 12] = 'A';
  bytes[at + 13] = static_cast<Byte>(answer.size());
  std::copy(answer.begin(), answer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 14));
  return JournalRecord::from_bytes(bytes);
}

class PostingLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("posting_lookup_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    index_.data_dir = dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void build(const std::vector<TestCasNode>& kinds) {
    accounts_ = chart();
    auto tree = read_cas_tree(cas_file_bytes(kinds));
    ASSERT_TRUE(tree) << tree.error().message;
    kinds_ = std::move(*tree);
    CasTreeCompiler compiler;
    compiler.data_dir = dir_;
    compile_tree(compiler, kinds_, 0);
    ASSERT_FALSE(compiler.error) << *compiler.error;
    context_ = new_posting_context(accounts_, index_, kinds_, state_, 1, 15,
                                   server_fixed_date(2024, 1, 15));
    open_month();
  }
  void open_month() {
    for (std::size_t i : list_accounts(accounts_)) switch_account_month(accounts_, i, 1);
  }
  std::optional<std::string> post(const std::vector<std::string>& levels, double amount) {
    return run_operation(context_, operation(levels, amount), 1);
  }
  double debit(std::string_view code) {
    return accounts_.node(*find_account(accounts_, code)).record.pending_debit();
  }

  std::filesystem::path dir_;
  OperationIndex index_;
  AccountTree accounts_;
  CasTree kinds_;
  AccountingState state_ = new_accounting_state();
  PostingContext context_;
};

TEST_F(PostingLookupTest, LineAccountsFollowTheChart) {
  build({cas_kind("K", {"41.1 60.1"})});
  ASSERT_EQ(post({"K"}, 10), std::nullopt);
  EXPECT_EQ(debit("41.1"), 10);

  // Another chart in the same place: the codes now sit at other indexes.
  accounts_ = chart(true);
  open_month();
  ASSERT_EQ(post({"K"}, 7), std::nullopt);
  EXPECT_EQ(debit("41.1"), 7);
  EXPECT_EQ(debit("41.2"), 0);

  // A detached sub-account is no longer found by its code.
  ASSERT_TRUE(remove_subaccount(accounts_, *find_account(accounts_, "41.1")));
  EXPECT_EQ(post({"K"}, 5), " Неизвестный дебетуемый счет 41.1");
}

TEST_F(PostingLookupTest, PathStepsDependOnTheNodeAndTheText) {
  build({cas_group("A", {cas_kind("X", {"41.1 60.1"})}),
         cas_group("B", {cas_kind("X", {"41.2 62.1"}), cas_kind("Y", {"60.1 62.1"})})});
  struct Case {
    std::vector<std::string> path;
    double amount;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{"A", "X"}, 1, std::nullopt},
      {{"B", "X"}, 2, std::nullopt},
      {{"a", "x"}, 4, std::nullopt},
      {{"A", "X"}, 8, std::nullopt},
      {{"A", "Y"}, 16, " Непpавильно указан вид опеpации"},
      {{"B", "Y"}, 32, std::nullopt},
      {{"b", "X"}, 64, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post(c.path, c.amount), c.error) << c.path[0] << "/" << c.path[1];
  }
  EXPECT_EQ(debit("41.1"), 1 + 4 + 8);
  EXPECT_EQ(debit("41.2"), 2 + 64);
  EXPECT_EQ(debit("60.1"), 32);
}

// Interleaved kinds: a plain path reached again from memory ends where its walk ended, whatever
// the levels after it hold; a path through a branch loop or a question is walked every time, so
// each operation takes its own branch account and its own answer.
TEST_F(PostingLookupTest, OnlyPlainPathsAreTakenFromMemory) {
  build({cas_kind("K", {"41.1 60.1"}),
         cas_group("G", {cas_kind("# 41", {"# 62.1"}),
                         cas_group("?SA Цена", {cas_kind("Q", {"60.1 62.1 (SA)"})})})});
  const auto price = [&](std::string_view answer, double amount) {
    return run_operation(context_, with_price_answer(operation({"G", "", "Q"}, amount), 2, answer),
                         1);
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(post({"K"}, 1), std::nullopt);
    EXPECT_EQ(context_.next_level, 2u);
    ASSERT_EQ(post({"G", "# 41"}, 10), std::nullopt);
    EXPECT_EQ(context_.next_level, 3u);
    ASSERT_EQ(post({"K", "an answer"}, 100), std::nullopt);
    EXPECT_EQ(context_.next_level, 2u);
    ASSERT_EQ(price(round == 0 ? "5" : "7", 1), std::nullopt);
    EXPECT_EQ(context_.next_level, 4u);
    EXPECT_EQ(post({"G", "K"}, 1000), " Непpавильно указан вид опеpации");
  }
  EXPECT_EQ(debit("41.1"), 2 * (1 + 10 + 100));
  EXPECT_EQ(debit("41.2"), 2 * 10);
  EXPECT_EQ(debit("60.1"), 5 + 7);
}

// A remembered cross cell is taken only for the same two codes: codes of every length up to past
// the word loads' reach, the same bytes in another buffer, one byte changed at each place, and a
// code one byte longer or shorter.
TEST(PostingCodeTest, ACodeIsTheSameOnlyByteForByte) {
  for (std::size_t size = 0; size <= 20; ++size) {
    std::string code;
    for (std::size_t i = 0; i < size; ++i) code += static_cast<char>('0' + i % 10);
    const std::string copy = code;
    EXPECT_TRUE(posting::same_code(code, copy)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string other = code;
      other[at] = '.';
      EXPECT_FALSE(posting::same_code(code, other)) << size << " at " << at;
      EXPECT_FALSE(posting::same_code(other, code)) << size << " at " << at;
    }
    EXPECT_FALSE(posting::same_code(code, code + "0")) << size;
    if (size > 0) {
      EXPECT_FALSE(posting::same_code(code, copy.substr(0, size - 1))) << size;
    }
  }
}

}  // namespace
}  // namespace qor

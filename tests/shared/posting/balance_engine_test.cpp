/*
 * Runs the balance rebuild over a small chart and journal written to a temporary folder, and
 * checks what it leaves: turnovers, cross cells, month flags, the kept error and the records of
 * EXTRD.DAT. A test adds operations to base_, calls write_base to put them on disk and index them,
 * then calls rebuild, which works on the fixture's own fields through a RebuildTarget. Those
 * fields outlive a rebuild, so the next one starts from what the last left; tests steer it by
 * resetting months_, state_, error_ or ukey_ in between.
 */
#include "shared/posting/balance_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/stores/extrd_runtime.hpp"

namespace qor {
namespace {

// The leading space belongs to the message, which is compared whole; bad_text fills in the
// account.
constexpr std::string_view kUnknownDebit = " Неизвестный дебетуемый счет {}";

// The texts of the records of EXTRD.DAT, in file order.
std::vector<std::string> extrd_texts(const std::filesystem::path& dir) {
  std::vector<std::string> texts;
  auto bytes = platform::read_file(dir / "EXTRD.DAT");
  // No file gives an empty list, so a test that wants the last text first checks that there is
  // one.
  if (!bytes) return texts;
  // Records have a fixed size: the first byte is the length of the text, which follows it. A cut
  // last record fails the bound and is left out.
  for (std::size_t at = 0; at + kExtrdRecordBytes <= bytes->size(); at += kExtrdRecordBytes) {
    texts.push_back(cp866_to_string(BytesView(bytes->data() + at + 1, (*bytes)[at])));
  }
  return texts;
}

// A chart of 41 (41.1, 41.2), 60 and 90; the kinds SALE (41.1 to 90), PAY (60 to 41.2) and BAD,
// whose line names an account the chart lacks. Working date 15 March 2024.
class BalanceEngineTest : public ::testing::Test {
 public:
  BalanceEngineTest() {
    // Only 41.1 opens with a rest, 10, which account_rest counts and the turnovers do not.
    base_.accounts = {
        {"41", "Товары", 0.0, {{"41.1", "Склад", 10.0, {}}, {"41.2", "Магазин", 0.0, {}}}},
        {"60", "Поставщики", 0.0, {}},
        {"90", "Продажи", 0.0, {}}};
    // A line names the debited account first: SALE debits 41.1 and credits 90, PAY debits 60 and
    // credits 41.2. BAD fails on its debit, 77.
    base_.operation_kinds = {cas_kind("SALE", {"41.1 90"}), cas_kind("PAY", {"60 41.2"}),
                             cas_kind("BAD", {"77 90"})};
  }

  std::filesystem::path dir() const { return folder_.path(); }

  void add(int month, int day, std::string kind, double amount) {
    base_.operations.push_back({month, day, {std::move(kind)}, amount, "оп", "КЛ"});
  }
  // The usual year: January 100 and 30, February 7, March 50 (day 10) and 5 (day 20).
  void add_year() {
    add(1, 5, "SALE", 100);
    add(1, 20, "PAY", 30);
    add(2, 3, "SALE", 7);
    add(3, 10, "SALE", 50);
    add(3, 20, "PAY", 5);
  }

  // Writes the base (the chart and kinds only the first time) and indexes the journal.
  void write_base() {
    auto keys = write_test_base(base_, dir());
    ASSERT_TRUE(keys) << keys.error().message;
    keys_ = *keys;
    // The chart in memory holds the turnovers of the last rebuild; building it again would lose
    // the months that a rebuild from a later month must keep. For the same reason a kind added to
    // base_ after the first call is not compiled.
    if (!accounts_) {
      accounts_ = build_test_chart(base_);
      auto tree = read_cas_tree(cas_file_bytes(base_.operation_kinds));
      ASSERT_TRUE(tree) << tree.error().message;
      kinds_ = std::move(*tree);
      CasTreeCompiler compiler;
      compiler.data_dir = dir();
      compile_tree(compiler, kinds_, 0);
      ASSERT_FALSE(compiler.error) << *compiler.error;
    }
    auto index = build_operation_index(dir(), base_.year);
    ASSERT_TRUE(index) << index.error().message;
    index_ = std::move(*index);
  }

  // The target refers to the fixture's fields, so what a rebuild writes is seen in them
  // afterwards. accounts_ is dereferenced here, so write_base must have run. The clock stands at
  // the working date, not at the real one.
  RebuildTarget target() {
    return RebuildTarget{.state = state_,
                         .month_current = months_,
                         .balances_stale = stale_,
                         .rebuild_error = error_,
                         .ukey_written = ukey_,
                         .tf_reset_done = tf_,
                         .status = status_,
                         .accounts = &*accounts_,
                         .kinds = &kinds_,
                         .operation_index = &index_,
                         .data_dir = dir(),
                         .working_date = working_,
                         .clock = server_fixed_date(working_.year, working_.month, working_.day),
                         .fact_month_flags = std::nullopt,
                         .profile = nullptr,
                         .keep_replaced = nullptr};
  }
  // The defaults do not stop a rebuild: the progress returns a plain Status and the bound of the
  // programs has nothing set.
  Result<RebuildResult> rebuild(
      const RebuildProgress& progress = [] { return Status(); },
      const PostingBound& programs = {}) {
    RebuildTarget t = target();
    return run_balance_rebuild(t, progress, programs);
  }

  // Changes flags only; the balances and stores stay as they are. Months count from 1 and the
  // array from 0, so 3 clears places 2 to 11 and keeps January and February.
  void invalidate_from(int month) {
    for (int m = month; m <= 12; ++m) months_[m - 1] = 0;
    stale_ = 1;
  }

  // The code must be in the chart, since the result of the search is dereferenced at once.
  const AccountNode& node(std::string_view code) const {
    return accounts_->node(*find_account(*accounts_, code));
  }
  double debit(std::string_view code, int month) const {
    return debit_turnover(node(code), month, month);
  }
  double credit(std::string_view code, int month) const {
    return credit_turnover(node(code), month, month);
  }
  // The raw bytes of the listed accounts' records, so that comparing two calls shows a change in
  // other fields than the turnovers too.
  std::vector<Bytes> bodies() const {
    std::vector<Bytes> out;
    for (std::size_t i : list_accounts(*accounts_))
      out.push_back(accounts_->node(i).record.to_bytes());
    return out;
  }
  // op is the place in base_.operations counted from 0, not the number in the key. The day is not
  // padded but the month is: for (5, 9, 2) the text in brackets is 9-02 and the key of the sixth
  // operation.
  std::string bad_text(std::size_t op, int day, int month) const {
    return fmt::format("{} ({}-{:02} {})", fmt::format(fmt::runtime(kUnknownDebit), "77"), day,
                       month, keys_[op]);
  }

  // Declared first and so destroyed last: state_, with its store over EXTRD.DAT, is gone before
  // the folder is.
  qor::testing::TempFolder folder_;
  TestBase base_;
  std::vector<std::string> keys_;
  std::optional<AccountTree> accounts_;
  CasTree kinds_;
  OperationIndex index_;
  YearMonthDay working_{2024, 3, 15};
  // Empty until a rebuild makes it. While it is empty a rebuild is a full one from January
  // whatever months_ holds, which is why tests reset it.
  std::shared_ptr<AccountingState> state_;
  std::array<Byte, 12> months_{};
  Byte stale_ = 0;
  std::optional<std::string> error_;
  // Becomes 1 once the --UKEY-- record is written, as tf_ does once the table fields are emptied.
  // A later rebuild then skips that step, so a test that wants it again sets the flag to 0.
  Byte ukey_ = 0;
  Byte tf_ = 0;
  RebuildPhase status_;
};

TEST_F(BalanceEngineTest, FullRebuildPostsTheYearUpToTheWorkingMonth) {
  add_year();
  write_base();
  // A blank slot names no kind: posted, it would fail.
  ASSERT_TRUE(append_month_record(dir(), 2024, 2, JournalRecord::spare_blank(25, 0)));
  // The index made by write_base is older than the blank record, so it is built again to match the
  // February file.
  index_ = *build_operation_index(dir(), 2024);

  auto result = rebuild();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->complete);
  EXPECT_EQ(debit("41.1", 1), 100);
  EXPECT_EQ(debit("41.1", 2), 7);
  EXPECT_EQ(debit("41.1", 3), 50);
  EXPECT_EQ(credit("41.2", 1), 30);
  EXPECT_EQ(credit("41.2", 3), 5);
  // No operation names 41 itself: its debit comes up from 41.1 and its credit from 41.2.
  EXPECT_EQ(debit("41", 1), 100);
  EXPECT_EQ(credit("41", 1), 30);
  EXPECT_EQ(debit("60", 3), 5);
  // The opening 10 and the debits 100, 7 and 50.
  EXPECT_EQ(account_rest(node("41.1"), 3), 167);
  // The working day 15 March is captured before the first March operation on or after it.
  EXPECT_EQ(node("41.1").record.day_pending_debit(), 50);
  // The only March debit of 60 is the 5 of the 20th, past the working day.
  EXPECT_EQ(node("60").record.day_pending_debit(), 0);
  ASSERT_TRUE(state_);
  // The cells hold turnovers alone, 100 + 7 + 50, without the opening rest.
  EXPECT_EQ(cross_cell_sum(state_->cross, "41.1", "90", 1, 3), 157);

  // The months after March are flagged as well, though nothing is posted in them.
  EXPECT_EQ(months_, (std::array<Byte, 12>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(stale_, 0);
  EXPECT_FALSE(error_);
  EXPECT_EQ(ukey_, 1);
  EXPECT_EQ(tf_, 1);
  EXPECT_FALSE(status_.rebuilding);
  EXPECT_FALSE(status_.preparing);
  EXPECT_EQ(status_.start_month, 1u);
  EXPECT_TRUE(status_.last_end_time);
  EXPECT_FALSE(status_.last_error);
  const auto texts = extrd_texts(dir());
  // Five operations give the number 005; the blank record does not raise it.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "--UKEY-- S=AAA-005"), 1) << texts.size();

  // The entry is written once per owner; a second rebuild recomputes the same year.
  ASSERT_TRUE(rebuild());
  EXPECT_EQ(extrd_texts(dir()).size(), texts.size());
  // Posted on top of the old turnovers, January would show 200.
  EXPECT_EQ(debit("41.1", 1), 100);
  EXPECT_EQ(cross_cell_sum(state_->cross, "41.1", "90", 1, 3), 157);
}

TEST_F(BalanceEngineTest, EmptyJournalWritesTheFirstNumber) {
  write_base();
  ASSERT_TRUE(rebuild());
  const auto texts = extrd_texts(dir());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "--UKEY-- S=AAA-000");
}

TEST_F(BalanceEngineTest, FromAMonthOnKeepsTheEarlierMonths) {
  add_year();
  write_base();
  ASSERT_TRUE(rebuild());
  // Changes of January and March; only March is declared stale.
  add(1, 28, "SALE", 1000);
  add(3, 12, "SALE", 2000);
  // Brings both new sales into the files, while the chart in memory keeps the turnovers of the
  // first rebuild.
  write_base();
  invalidate_from(3);

  auto result = rebuild();
  ASSERT_TRUE(result && result->complete);
  EXPECT_EQ(status_.start_month, 3u);
  // The 1000 of 28 January is in the journal but stays unposted, as the rebuild starts at March.
  EXPECT_EQ(debit("41.1", 1), 100);
  EXPECT_EQ(debit("41.1", 2), 7);
  // The old March is taken out before it is posted again: 50 + 2000, where adding to it would give
  // 2100.
  EXPECT_EQ(debit("41.1", 3), 2050);
  EXPECT_EQ(cross_cell_sum(state_->cross, "41.1", "90", 1, 3), 2157);
  EXPECT_EQ(months_[2], 1);
  EXPECT_EQ(stale_, 0);
}

TEST_F(BalanceEngineTest, FullRebuildStoppedAtAnOperationKeepsItsErrorAndWhatItPosted) {
  add_year();
  // Dated after the February sale of the 3rd, so there are postings of that month to keep when the
  // rebuild stops.
  add(2, 9, "BAD", 3);
  write_base();
  months_ = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // a full rebuild ignores these

  auto result = rebuild();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->complete);
  EXPECT_EQ(error_, bad_text(5, 9, 2));
  EXPECT_EQ(status_.last_error, error_);
  EXPECT_EQ(status_.start_month, 1u);
  EXPECT_EQ(months_[2], 0);
  // A stop at an operation is an outcome, not a failure: the stale flag is cleared, and error_ is
  // what tells that the balances are partial.
  EXPECT_EQ(stale_, 0);
  EXPECT_EQ(ukey_, 0);
  // The bodies and the stores hold the same postings: January and February up to the stop.
  ASSERT_TRUE(state_);
  EXPECT_EQ(debit("41.1", 1), 100);
  EXPECT_EQ(cross_cell_sum(state_->cross, "41.1", "90", 1, 3), debit_turnover(node("41.1"), 1, 3));
  // While the error is kept every rebuild is a full one from January.
  months_ = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The flags alone call January to March current; the kept error overrides them.
  EXPECT_EQ(rebuild_start_month(target()), 1);
}

TEST_F(BalanceEngineTest, RebuildFromAMonthStoppedAtAnOperationUndoesItselfAndKeepsTheError) {
  add_year();
  write_base();
  ASSERT_TRUE(rebuild());
  const std::vector<Bytes> before = bodies();
  const std::size_t cells = state_->cross.cell_count();
  // Comes a day before BAD, so it is posted first and has to be taken out again: the cross sum
  // below stays 157 and not 657.
  add(3, 11, "SALE", 500);
  add(3, 12, "BAD", 1);
  write_base();
  invalidate_from(3);

  auto result = rebuild();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->complete);
  EXPECT_EQ(error_, bad_text(6, 12, 3));
  EXPECT_EQ(bodies(), before);
  ASSERT_TRUE(state_);
  EXPECT_EQ(state_->cross.cell_count(), cells);
  EXPECT_EQ(cross_cell_sum(state_->cross, "41.1", "90", 1, 3), 157);
  EXPECT_EQ(months_[2], 0);
  EXPECT_EQ(stale_, 0);
}

// The progress is asked at a month's first record, at every 25th and at its last, once where
// they fall together, with the month and the share of it read so far.
TEST_F(BalanceEngineTest, TheProgressIsAskedAtTheFirstEveryTwentyFifthAndTheLastRecord) {
  // Of 60 records the 25th and 50th are neither first nor last. In February the 25th is also the
  // last, and the one record of March is both first and last.
  for (int i = 0; i < 60; ++i) add(1, 5, "SALE", 1);
  for (int i = 0; i < 25; ++i) add(2, 5, "SALE", 1);
  add(3, 5, "SALE", 1);
  write_base();
  std::vector<std::pair<std::uint64_t, std::int64_t>> asked;
  ASSERT_TRUE(rebuild([&]() -> Status {
    // Leaves out the call made while preparing, before a month is read.
    if (!status_.preparing) asked.emplace_back(status_.month, status_.percent);
    return {};
  }));
  // The share is cut to a whole number: 1 of 60 gives 1, 25 give 41, 50 give 83, and 1 of 25 gives
  // 4.
  const std::vector<std::pair<std::uint64_t, std::int64_t>> want = {
      {1, 1}, {1, 41}, {1, 83}, {1, 100}, {2, 4}, {2, 100}, {3, 100}};
  EXPECT_EQ(asked, want);
  EXPECT_EQ(debit("41.1", 1), 60);
}

TEST_F(BalanceEngineTest, FailedRebuildLeavesEverythingAsItWas) {
  struct Case {
    std::string name;
    // Takes the fixture as an argument and reaches its fields through the base type, which
    // compiles only because they are public.
    std::function<void(BalanceEngineTest&)> prepare;
    RebuildProgress progress;
    std::string message;
    ErrorKind kind;
  };
  const auto go_on = [] { return Status(); };
  // The April file needs a new index to be noticed. The cut February file keeps the old index,
  // which still describes the whole month, so the reading runs short.
  const std::vector<Case> cases = {
      {"future month file",
       [](BalanceEngineTest& t) {
         ASSERT_TRUE(platform::write_file(t.dir() / "202404.F4Z", std::string_view()));
         t.index_ = *build_operation_index(t.dir(), 2024);
       },
       go_on, " Недопустимая ситуация: есть файл будущего месяца - 202404.F4Z - апpеля",
       ErrorKind::kInvalidData},
      {"short month file",
       [](BalanceEngineTest& t) { std::filesystem::resize_file(t.dir() / "202402.F4Z", 100); },
       go_on, "failed to fill whole buffer", ErrorKind::kIo},
      {"interrupted at a progress point", [](BalanceEngineTest&) {},
       [calls = std::make_shared<int>(0)]() -> Status {
         // The counter sits behind a shared pointer, so copies of the function count together and
         // the lambda can stay const. The first call passes and the second ends the rebuild.
         if (++*calls == 2) return fail("получена директива B", ErrorKind::kInterrupted);
         return {};
       },
       "получена директива B", ErrorKind::kInterrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_.operations.clear();
    add_year();
    // Also puts back the February file that an earlier case cut short.
    write_base();
    state_.reset();
    error_.reset();
    ASSERT_TRUE(rebuild());
    const std::vector<Bytes> before = bodies();
    const std::size_t cells = state_->cross.cell_count();
    // Kept to show that a failure leaves the very same state object in place, not an equal one
    // loaded again.
    const AccountingState* loaded = state_.get();
    invalidate_from(2);
    c.prepare(*this);

    auto result = rebuild(c.progress);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(bodies(), before);
    ASSERT_EQ(state_.get(), loaded);
    EXPECT_EQ(state_->cross.cell_count(), cells);
    EXPECT_EQ(cross_cell_sum(state_->cross, "41.1", "90", 1, 3), 157);
    // Just as invalidate_from(2) left them: January current, the rest not.
    EXPECT_EQ(months_, (std::array<Byte, 12>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(stale_, 1);
    EXPECT_FALSE(error_);
    EXPECT_FALSE(status_.rebuilding);
    // Otherwise the next case would index the April file and fail in its first rebuild. Where
    // there is no such file this does nothing.
    std::filesystem::remove(dir() / "202404.F4Z");
  }
}

// An operation whose program never ends keeps to the bound of the rebuild's programs, never to
// the progress (which B would answer): its time passed, the operation is not posted and the
// rebuild ends not complete with the time bound's error and the operation's key; its stop ends
// the rebuild as interrupted, everything as before it.
TEST_F(BalanceEngineTest, EndlessPostingProgramEndsAtItsBound) {
  ASSERT_TRUE(
      platform::write_file(dir() / "LOOP.RPT", std::string_view("while 1\r\nendwhile\r\n")));
  // Must come before the first write_base, the only one that compiles the kinds.
  base_.operation_kinds.push_back(cas_kind("LOOP", {"41.1 90 LOOP"}));
  add_year();
  write_base();
  ASSERT_TRUE(rebuild());
  add(3, 12, "LOOP", 1);
  write_base();
  struct Case {
    std::string what;
    bool time_up;
    bool stop;
  };
  for (const Case& c : {Case{"its time", true, false}, Case{"its stop", false, true}}) {
    SCOPED_TRACE(c.what);
    invalidate_from(3);
    // The first case leaves its error, and a kept error would turn the next rebuild into a full
    // one from January instead of one from March.
    error_.reset();
    const std::vector<Bytes> before = bodies();
    int calls = 0;
    int stops = 0;
    // The progress would end the rebuild at its fifth call, were it asked inside the program.
    const RebuildProgress progress = [&]() -> Status {
      // March has three records, so outside a program the progress is asked only a few times,
      // short of five.
      if (++calls == 5) return fail("получена директива B", ErrorKind::kInterrupted);
      return {};
    };
    PostingBound programs;
    // The time counts from this moment, so the bound is made right before the rebuild; the 0.5
    // seconds come back in the message.
    if (c.time_up) programs = PostingBound{platform::monotonic_ns(), 0.5, {}};
    // True at the third asking only. A further asking would get false and raise the count, which
    // the check of stops would show.
    if (c.stop) programs.stop = [&] { return ++stops == 3; };
    auto result = rebuild(progress, programs);
    EXPECT_LT(calls, 5);
    if (c.time_up) {
      ASSERT_TRUE(result);
      EXPECT_FALSE(result->complete);
      ASSERT_TRUE(error_);
      // Several letters of this text are Latin p among Cyrillic ones; retyped in one alphabet it
      // would no longer match.
      EXPECT_NE(error_->find("Пpогpамма пpевысила вpемя исполнения (0.5 с)"), std::string::npos)
          << *error_;
      // The day, the month and the key of LOOP, the sixth operation added.
      EXPECT_TRUE(error_->ends_with("(12-03 CAAA-006)")) << *error_;
      EXPECT_EQ(stale_, 0);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, kRebuildStopped);
      EXPECT_EQ(result.error().kind, ErrorKind::kInterrupted);
      EXPECT_EQ(stops, 3) << "asked no more once it said stop";
      EXPECT_EQ(bodies(), before);
      // Unlike the time bound, an interruption keeps no error and leaves the balances marked
      // stale, so the work is still to be done.
      EXPECT_EQ(stale_, 1);
      EXPECT_FALSE(error_);
    }
  }
}

TEST_F(BalanceEngineTest, FailedFullRebuildLeavesNoState) {
  add_year();
  write_base();
  ASSERT_TRUE(platform::write_file(dir() / "202404.F4Z", std::string_view()));
  // No rebuild has succeeded before this one, so there is no earlier state to return to: state_
  // stays empty and the turnovers stay zero.
  index_ = *build_operation_index(dir(), 2024);
  EXPECT_FALSE(rebuild());
  EXPECT_FALSE(state_);
  EXPECT_EQ(debit("41.1", 1), 0);
}

TEST_F(BalanceEngineTest, ProgressAtTheFirstEveryTwentyFifthAndTheLastRecord) {
  struct Case {
    int records;
    std::vector<std::int64_t> percents;  // of February, after the call at the start
  };
  const std::vector<Case> cases = {{1, {100}}, {25, {4, 100}}, {60, {1, 41, 83, 100}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    base_.operations.clear();
    // Days run from 1 to 28 and start over, so they are valid in February for whatever count.
    for (int i = 0; i < c.records; ++i) add(2, 1 + i % 28, "SALE", 1);
    write_base();
    state_.reset();
    std::vector<std::pair<std::uint64_t, std::int64_t>> seen;
    std::vector<bool> preparing;
    auto result = rebuild([&]() -> Status {
      seen.emplace_back(status_.month, status_.percent);
      preparing.push_back(status_.preparing);
      EXPECT_TRUE(status_.rebuilding);
      return {};
    });
    ASSERT_TRUE(result);
    // The one call while preparing comes with month 0 and share 0. January and March have no
    // records and bring no calls.
    std::vector<std::pair<std::uint64_t, std::int64_t>> expected = {{0, 0}};
    for (std::int64_t p : c.percents) expected.emplace_back(2, p);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(preparing.front());
    EXPECT_FALSE(preparing.back());
    EXPECT_EQ(debit("41.1", 2), c.records);
  }
}

TEST(TableFieldCount, PlainNumbersUpToTheLimitOnly) {
  struct Case {
    double number;
    std::uint64_t expected;
  };
  // The fraction is cut off, and the limit itself still counts. Beyond it the result is 0, not the
  // limit: 11 gives 0, not 10. NaN, infinity and 1e300 have no integer value to convert to, so
  // they give 0 too.
  const std::vector<Case> cases = {
      {3, 3},         {2.7, 2},
      {0, 0},         {10, 10},
      {11, 0},        {-1, 0},
      {kNoNumber, 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, 0},     {std::numeric_limits<double>::infinity(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(table_field_count(c.number, 10), c.expected) << c.number;
}

TEST_F(BalanceEngineTest, TableFieldsAreEmptiedOnceAndTheirCountIsBounded) {
  struct Case {
    std::string name;
    std::string text;
    double count;
    std::size_t emptied;  // fields tf.i and tfb.i rewritten
  };
  const std::vector<Case> cases = {
      {"three", "", 3, 3},
      {"text", "x", kNoNumber, 0},
      {"huge", "", 1e12, 0},
      {"negative", "", -2, 0},
  };
  write_base();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets go of the store before its file is removed.
    state_.reset();
    std::filesystem::remove(dir() / "EXTRD.DAT");
    {
      // The block ends the life of this store, so the rebuild opens the file by itself.
      auto extrd = open_extrd_runtime(dir(), false);
      ASSERT_TRUE(extrd);
      ASSERT_TRUE(extrd_put(*extrd, "tf.1", "Вид", kNoNumber));
      ASSERT_TRUE(extrd_put(*extrd, "tfb.1", "второй", kNoNumber));
      ASSERT_TRUE(extrd_put(*extrd, "tf.N", c.text, c.count));
    }
    state_.reset();
    // Both flags back to 0, so that this rebuild empties the fields and writes the --UKEY-- record
    // again for the new file.
    ukey_ = 0;
    tf_ = 0;
    ASSERT_TRUE(rebuild());
    EXPECT_EQ(tf_, 1);
    ExtrdRuntime& extrd = *state_->extrd;
    // The three records above, the fields of keys not there yet, and --UKEY--.
    const std::size_t appended = c.emptied > 1 ? 2 * (c.emptied - 1) : 0;
    // With a count of 3, tf.1 and tfb.1 are rewritten in place and tf.2, tf.3, tfb.2 and tfb.3 are
    // appended: 3 + 4 + 1 = 8. With a refused count it is 3 + 0 + 1 = 4.
    EXPECT_EQ(extrd.record_count, 3 + appended + 1);
    // The count itself is emptied in each case, even where it was refused and the fields were left
    // alone.
    EXPECT_EQ(extrd_get(extrd, "tf.N"), (ExtrdValue{"", 0.0}));
    const ExtrdValue first = extrd_get(extrd, "tf.1");
    EXPECT_EQ(first, (c.emptied > 0 ? ExtrdValue{"", 0.0} : ExtrdValue{"Вид", kNoNumber}));
    for (std::size_t i = 1; i <= c.emptied; ++i) {
      EXPECT_EQ(extrd_get(extrd, fmt::format("tfb.{}", i)), (ExtrdValue{"", 0.0})) << i;
    }
    // Done once per owner: a value written later stays.
    ASSERT_TRUE(extrd_put(extrd, "tf.N", "", 1));
    ASSERT_TRUE(rebuild());
    // Read through state_ again rather than through the reference taken before the second rebuild.
    EXPECT_EQ(extrd_get(*state_->extrd, "tf.N"), (ExtrdValue{"", 1.0}));
  }
}

// The months are current only once the --UKEY-- record is written.
TEST_F(BalanceEngineTest, FailedUkeyRecordLeavesTheMonthsStale) {
  add_year();
  write_base();
  ASSERT_TRUE(rebuild());
  const std::vector<Bytes> before = bodies();
  invalidate_from(3);
  ukey_ = 0;  // as after a rollback
  // Closed first, since an open handle could block the removal or go on writing to the removed
  // file.
  close_extrd_file(*state_->extrd);
  std::filesystem::remove(dir() / "EXTRD.DAT");
  // A folder of the same name cannot be opened as a file, so the write of the record fails after
  // the months are posted.
  std::filesystem::create_directory(dir() / "EXTRD.DAT");

  auto result = rebuild();
  ASSERT_FALSE(result);
  EXPECT_EQ(months_[2], 0);
  EXPECT_EQ(stale_, 1);
  EXPECT_EQ(ukey_, 0);
  // March was posted again by then, so equal bodies mean the turnovers and the other fields of the
  // records were put back.
  EXPECT_EQ(bodies(), before);
  EXPECT_TRUE(state_);
}

}  // namespace
}  // namespace qor

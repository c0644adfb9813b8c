#include "shared/posting/balance_engine.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <span>

#include "platform/time.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_feed.hpp"
#include "shared/base/journal_file.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/posting/posting.hpp"
#include "shared/profiler/profile_data.hpp"
#include "shared/stores/cross_matrix.hpp"
#include "shared/text/operation_text.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

constexpr std::string_view kFutureMonthError =
    " Недопустимая ситуация: есть файл будущего месяца - {} - {}";
constexpr std::array<std::string_view, 12> kMonthGenitive = {
    "янваpя", "февpаля", "маpта",    "апpеля",  "мая",    "июня",
    "июля",   "августа", "сентябpя", "октябpя", "ноябpя", "декабpя"};
constexpr std::string_view kShortMonthFile = "failed to fill whole buffer";
constexpr std::size_t kRecordsPerRead = 128;
constexpr std::size_t kPrefetchAhead = 4;  // records
constexpr std::size_t kCacheLine = 64;

// The records of one month file, read in order through a buffer of a few records: the file is
// opened once and never loaded whole, and its bytes are read straight into the records. At
// start-up they come instead from the blocks the index thread has passed
// (shared/base/journal_feed), so the file is not read a second time.
class MonthReader {
 public:
  static Result<MonthReader> open(const std::filesystem::path& path) {
    auto file = JournalFile::open(path, JournalFile::Mode::kRead);
    if (!file) return fail(std::move(file.error()));
    return MonthReader(std::move(*file));
  }

  static MonthReader from_feed(JournalFeed& feed, int month) { return MonthReader(feed, month); }

  // The next record, valid until the following call; a file that ends before it is the
  // short-file error.
  Result<const JournalRecord*> next() {
    if (at_ == block_.size()) {
      if (Status filled = fill(); !filled) return fail(std::move(filled.error()));
      if (block_.empty()) return fail(std::string(kShortMonthFile), ErrorKind::kIo);
    }
    // The block was written on another processor (the index thread's, or the system's read): its
    // next records are asked for ahead, so posting does not wait for each of their lines in turn.
    if (at_ + kPrefetchAhead < block_.size()) {
      const auto* ahead = reinterpret_cast<const char*>(&block_[at_ + kPrefetchAhead]);
      for (std::size_t line = 0; line < kJournalRecordSize; line += kCacheLine) {
        __builtin_prefetch(ahead + line);
      }
    }
    return &block_[at_++];
  }

  void close() {
    if (file_) (void)file_->close();
  }

 private:
  explicit MonthReader(JournalFile file) : file_(std::move(file)), buffer_(kRecordsPerRead) {}
  MonthReader(JournalFeed& feed, int month) : feed_(&feed), month_(month) {}

  Status fill() {
    at_ = 0;
    if (feed_) {
      auto block = feed_->next_block(month_);
      if (!block) return fail(std::move(block.error()));
      block_ = *block;
      return {};
    }
    auto got = file_->read_some(offset_, record_bytes(buffer_));
    if (!got) return fail(std::move(got.error()));
    // A piece of a record is read again with the next block; the file ending inside one is the
    // short-file error.
    const std::size_t whole = *got / kJournalRecordSize;
    offset_ += whole * kJournalRecordSize;
    block_ = std::span<const JournalRecord>(buffer_.data(), whole);
    return {};
  }

  std::optional<JournalFile> file_;
  JournalFeed* feed_ = nullptr;
  int month_ = 0;
  std::vector<JournalRecord> buffer_;
  std::uint64_t offset_ = 0;
  std::span<const JournalRecord> block_;
  std::size_t at_ = 0;
};

bool is_blank_slot(const JournalRecord& record) { return record.is_blank(); }

std::int8_t signed_day(Byte day) { return static_cast<std::int8_t>(day); }

// Whether the working-day turnovers are taken before this record of the working month.
bool reaches_working_day(const JournalRecord& record, const YearMonthDay& working) {
  return signed_day(record.day()) >= signed_day(static_cast<Byte>(working.day));
}

void set_month_bits(AccountTree& accounts, const std::vector<std::size_t>& preorder) {
  for (const std::size_t index : preorder) {
    AccountRecord& record = account_node_mut(accounts, index).record;
    record.set_debit_mask(kAllMonthsMasked);
    record.set_credit_mask(kAllMonthsMasked);
    for (int param = 1; param <= 9; ++param) record.set_extra_mask(param, kAllMonthsMasked);
    record.set_pending_debit(0.0);
    record.set_pending_credit(0.0);
    record.set_pending_month(1);
  }
}

void forget_remembered_cells(CasTree& kinds) {
  for (const std::size_t index : cas_preorder(kinds)) {
    if (kinds.node(index).compiled) cas_node_mut(kinds, index).compiled->pair_cell.reset();
  }
}

// The table fields of EXTRD.DAT are emptied once per owner. The count cannot exceed the records
// a table-field listing could have written, so a count set by a program cannot make the rebuild
// append records without end.
Status reset_table_fields(ExtrdRuntime& extrd) {
  const ExtrdValue count = extrd_get(extrd, kTableFieldCountKey);
  const std::uint64_t k = table_field_count(count.number, extrd.record_count);
  for (std::uint64_t i = 1; i <= k; ++i) {
    if (auto put = extrd_put(extrd, fmt::format("tf.{}", i), "", 0.0); !put) return put;
    if (auto put = extrd_put(extrd, fmt::format("tfb.{}", i), "", 0.0); !put) return put;
  }
  return extrd_put(extrd, kTableFieldCountKey, "", 0.0);
}

std::uint64_t elapsed_ms(std::int64_t start_ns) {
  const std::int64_t ns = platform::monotonic_ns() - start_ns;
  return ns > 0 ? static_cast<std::uint64_t>(ns / 1'000'000) : 0;
}

// One run of the rebuild over a target whose state has been taken out.
class Rebuild {
 public:
  Rebuild(RebuildTarget& target, const RebuildProgress& progress, const PostingBound& programs,
          int start_month, bool full, std::int64_t start_ns)
      : t_(target),
        progress_(progress),
        programs_(programs),
        m0_(start_month),
        full_(full),
        start_ns_(start_ns) {}

  Result<RebuildResult> run() {
    if (auto go_on = progress_(); !go_on) return fail(std::move(go_on.error()));
    if (!t_.accounts || !t_.kinds) panic("пересчёт баланса без плана счетов или видов операций");
    if (!t_.working_date || !t_.operation_index) {
      panic("пересчёт баланса без рабочей даты или индекса операций");
    }
    if (auto taken = take_state(); !taken) return fail(std::move(taken.error()));
    if (t_.tf_reset_done == 0) {
      if (!state_->extrd) panic("пересчёт баланса без EXTRD.DAT");
      if (auto reset = reset_table_fields(*state_->extrd); !reset) return fail(reset.error());
      t_.tf_reset_done = 1;
    }
    snapshot_ = take_store_snapshot(*t_.accounts, *t_.kinds);
    if (!full_) {
      snapshot_.marks =
          StoreSnapshot::StoreMarks{begin_facts_transaction(state_->facts),
                                    begin_extra_frame(state_->extra), state_->cross.share_cells()};
    }
    std::optional<std::string> posting_error;
    Status posted = post_months(posting_error);
    if (!posted) return end_with_error(std::move(posted.error()));
    if (posting_error) return end_not_complete(std::move(*posting_error));
    return end_complete();
  }

 private:
  // Takes the state out of the target: a full rebuild makes a new one from the inputs, keeping
  // only the EXTRD runtime of the old one.
  Status take_state() {
    std::shared_ptr<AccountingState> old = std::exchange(t_.state, nullptr);
    if (!full_) {
      if (!old) panic("пересчёт баланса без загруженного состояния");
      state_ = std::move(old);
      state_->fact_month_flags = t_.fact_month_flags;
      return {};
    }
    std::optional<ExtrdRuntime> extrd;
    if (old) {
      extrd = std::exchange(old->extrd, std::nullopt);
      if (t_.keep_replaced) t_.keep_replaced(std::move(old));
      old.reset();
    }
    auto state = std::make_shared<AccountingState>(new_accounting_state());
    if (auto read = read_rebuild_inputs(t_.data_dir, *state); !read) return read;
    if (!extrd) {
      auto opened = open_extrd_runtime(t_.data_dir, true);
      if (!opened) return fail(std::move(opened.error()));
      extrd = std::move(*opened);
    }
    state->extrd = std::move(extrd);
    state->fact_month_flags = t_.fact_month_flags;
    state_ = std::move(state);
    return {};
  }

  Status post_months(std::optional<std::string>& posting_error) {
    AccountTree& accounts = *t_.accounts;
    AccountingState& state = *state_;
    const YearMonthDay working = *t_.working_date;
    const int year = t_.operation_index->base_year;
    PostingContext context = new_journal_posting_context(accounts, *t_.operation_index, *t_.kinds,
                                                         state, working, t_.clock, t_.variables);
    struct GiveBack {
      PostingContext& context;
      KeptPostingVariables* kept;
      ~GiveBack() {
        if (kept != nullptr) give_back_posting_variables(context, *kept);
      }
    } give_back{context, t_.variables};
    context.profile = t_.profile;
    // A program that never ends meets its time (the operation is not posted), or its stop, which
    // ends the rebuild; never the progress, and so never B.
    context.bound.ends_by_ns = programs_.ends_by_ns;
    context.bound.seconds = programs_.seconds;
    if (programs_.stop) {
      context.bound.stop = [this] {
        if (!stopped_) stopped_ = programs_.stop();
        return stopped_;
      };
    }
    profile_set_phase(t_.profile.get(), kPhaseOutsideLoop);
    // The nodes and cells the months write are made the tree's and the matrix's own once here,
    // not checked for sharing at every node written; the hold ends with the months, however.
    struct Hold {
      AccountTree& accounts;
      CrossMatrix& cross;
      ~Hold() {
        accounts.release_nodes();
        cross.release_cells();
      }
    } hold{accounts, state.cross};
    accounts.hold_nodes();
    state.cross.hold_cells();

    std::vector<std::size_t> preorder;
    collect_subtree(accounts, 0, preorder);
    if (m0_ >= 2) {
      cut_facts_from(state.facts, year, m0_, 1);
    } else {
      set_month_bits(accounts, preorder);
      clear_cross_matrix(state.cross);
      forget_remembered_cells(*t_.kinds);
      compact_facts(state.facts, year);
    }
    state.in_posting = false;

    for (int m = m0_; m <= 12; ++m) {
      const std::int32_t count = t_.operation_index->record_counts[m];
      const bool present = count >= 0;
      if (m > working.month && present) {
        return fail(fmt::format(fmt::runtime(kFutureMonthError), journal_file_name(year, m),
                                kMonthGenitive[m - 1]),
                    ErrorKind::kInvalidData);
      }
      if (m <= working.month) {
        for (const std::size_t index : preorder) switch_account_month(accounts, index, m);
        switch_cross_month(state.cross, m);
        clear_extra_month(state.extra, m);
      }
      state.posting.month = m;
      if (present) {
        auto stopped = post_month(context, m, count, posting_error);
        if (!stopped) return stopped;
        if (posting_error) break;
      }
      if (!context.captured && m == working.month) capture_working_day_balances(context);
    }
    profile_set_phase(t_.profile.get(), kPhaseIdle);
    profile_set_phase(t_.profile.get(), kPhaseOutsideLoop);
    return {};
  }

  Status post_month(PostingContext& context, int m, std::int32_t count,
                    std::optional<std::string>& posting_error) {
    auto reader = t_.feed ? Result<MonthReader>(MonthReader::from_feed(*t_.feed, m))
                          : MonthReader::open(month_file_path(*t_.operation_index, m));
    if (!reader) return fail(std::move(reader.error()));
    const YearMonthDay working = *t_.working_date;
    // The next multiple of kProgressEvery: a compare at each record, not a division.
    std::int64_t next_progress = kProgressEvery;
    for (std::int64_t i = 1; i <= count; ++i) {
      const bool every = i == next_progress;
      if (every) next_progress += kProgressEvery;
      if (i == 1 || i == count || every) {
        t_.status.preparing = false;
        t_.status.month = static_cast<std::uint64_t>(m);
        t_.status.percent = i * 100 / count;
        if (auto go_on = progress_(); !go_on) return go_on;
      }
      profile_set_phase(t_.profile.get(), kPhaseReadRecord);
      auto next = reader->next();
      if (!next) return fail(std::move(next.error()));
      profile_set_phase(t_.profile.get(), kPhaseAnalyse);
      const JournalRecord* record = *next;
      if (!context.captured && m == working.month && reaches_working_day(*record, working)) {
        capture_working_day_balances(context);
      }
      if (is_blank_slot(*record)) continue;
      run_operation_kind(context, *record, static_cast<std::uint64_t>(m));
      if (stopped_) return fail(std::string(kRebuildStopped), ErrorKind::kInterrupted);
      profile_count_operation(t_.profile.get());
      if (context.error) {
        state_->in_posting = false;
        posting_error = posting_error_text(*context.error, *record, m);
        stopped_at_ = fmt::format("{}{}", month_key_letter(m),
                                  operation_text_key(record->text()).operation_number);
        break;
      }
    }
    reader->close();
    return {};
  }

  void put_back() {
    if (full_) return;
    t_.state = std::move(state_);
  }

  Result<RebuildResult> end_with_error(Error error) {
    restore_balance_snapshot(snapshot_, *t_.accounts, *t_.kinds, *state_);
    put_back();
    return fail(std::move(error));
  }

  // The operation's error is kept by both kinds, so that balances short of the journal are never
  // served as current. An incremental rebuild undoes itself; a full one keeps what it posted up
  // to the operation, since its bodies and stores agree only with each other.
  Result<RebuildResult> end_not_complete(std::string text) {
    t_.balances_stale = 0;
    t_.status.last_error = text;
    t_.status.stopped_at = std::move(stopped_at_);
    t_.rebuild_error = std::move(text);
    if (full_) {
      t_.state = std::move(state_);
    } else {
      restore_balance_snapshot(snapshot_, *t_.accounts, *t_.kinds, *state_);
      t_.state = std::move(state_);
    }
    return RebuildResult{false};
  }

  Result<RebuildResult> end_complete() {
    t_.status.last_error.reset();
    t_.status.stopped_at.clear();
    if (t_.ukey_written == 0) {
      // Fed from the index thread, the greatest number is known once it has seen every key.
      std::string greatest = t_.operation_index->greatest_number;
      if (t_.feed) {
        if (Status whole = t_.feed->wait(); !whole) return end_with_error(std::move(whole.error()));
        greatest = t_.feed->greatest_number();
      }
      if (!state_->extrd) panic("пересчёт баланса без EXTRD.DAT");
      auto put =
          extrd_put(*state_->extrd, kUkeyEntry,
                    greatest.empty() ? std::string(kFirstOperationNumber) : greatest, kNoNumber);
      if (!put) return end_with_error(std::move(put.error()));
      t_.ukey_written = 1;
    }
    t_.balances_stale = 0;
    for (int m = m0_; m <= 12; ++m) t_.month_current[m - 1] = 1;
    t_.rebuild_error.reset();
    if (snapshot_.marks) {
      commit_facts_transaction(state_->facts);
      commit_extra_frame(state_->extra);
      snapshot_.marks.reset();
    }
    t_.state = std::move(state_);
    t_.status.last_end_time = local_now();
    t_.status.last_duration_ms = elapsed_ms(start_ns_);
    return RebuildResult{true};
  }

  RebuildTarget& t_;
  const RebuildProgress& progress_;
  const PostingBound& programs_;
  bool stopped_ = false;    // the stop of the programs' bound ended one
  std::string stopped_at_;  // the key of the operation that could not be posted
  int m0_;
  bool full_;
  std::int64_t start_ns_;
  std::shared_ptr<AccountingState> state_;
  StoreSnapshot snapshot_;
};

}  // namespace

int rebuild_start_month(const RebuildTarget& target) {
  if (!target.state || target.rebuild_error) return 1;
  for (int m = 1; m <= 12; ++m) {
    if (target.month_current[m - 1] != 1) return m;
  }
  return 1;
}

Result<RebuildResult> run_balance_rebuild(RebuildTarget& target, const RebuildProgress& progress,
                                          const PostingBound& programs) {
  const std::int64_t start_ns = platform::monotonic_ns();
  const int m0 = rebuild_start_month(target);
  const bool full = !target.state || target.rebuild_error.has_value();
  RebuildPhase& status = target.status;
  status.month = 0;
  status.percent = 0;
  status.start_month = static_cast<std::uint64_t>(m0);
  status.rebuilding = true;
  status.preparing = true;
  status.stale = target.balances_stale != 0;
  profile_set_phase(target.profile.get(), kPhaseOutsideLoop);
  Result<RebuildResult> result = Rebuild(target, progress, programs, m0, full, start_ns).run();
  profile_set_phase(target.profile.get(), kPhaseIdle);
  status.rebuilding = false;
  status.preparing = false;
  status.stale = target.balances_stale != 0;
  return result;
}

StoreSnapshot take_store_snapshot(const AccountTree& accounts, const CasTree& kinds) {
  StoreSnapshot snapshot;
  std::vector<std::size_t> preorder;
  collect_subtree(accounts, 0, preorder);
  snapshot.account_bodies.reserve(preorder.size());
  for (const std::size_t index : preorder) {
    snapshot.account_bodies.emplace_back(index, accounts.node(index).record);
  }
  for (const std::size_t index : cas_preorder(kinds)) {
    const auto& compiled = kinds.node(index).compiled;
    snapshot.remembered_cells.emplace_back(
        index, compiled ? compiled->pair_cell : std::optional<std::uint64_t>());
  }
  return snapshot;
}

void restore_balance_snapshot(StoreSnapshot& snapshot, AccountTree& accounts, CasTree& kinds,
                              AccountingState& state) {
  for (const auto& [index, body] : snapshot.account_bodies) {
    account_node_mut(accounts, index).record = body;
  }
  for (const auto& [index, cell] : snapshot.remembered_cells) {
    if (kinds.node(index).compiled) cas_node_mut(kinds, index).compiled->pair_cell = cell;
  }
  if (!snapshot.marks) return;
  StoreSnapshot::StoreMarks marks = std::move(*snapshot.marks);
  snapshot.marks.reset();
  rollback_facts(state.facts, marks.facts_mark);
  rollback_extra(state.extra, marks.extra_position);
  restore_cross_matrix(state.cross, std::move(marks.cross_cells));
}

std::uint64_t table_field_count(double number, std::uint64_t limit) {
  if (!std::isfinite(number) || number < 0.0 || (number > 3.14e27 && number < 3.15e27)) return 0;
  const double whole = std::trunc(number);
  if (whole > static_cast<double>(limit)) return 0;
  return static_cast<std::uint64_t>(whole);
}

PostingContext new_journal_posting_context(AccountTree& accounts, OperationIndex& operation_index,
                                           CasTree& kinds, AccountingState& state,
                                           const YearMonthDay& working, const ServerClock& clock,
                                           KeptPostingVariables* kept) {
  PostingContext context = new_posting_context(accounts, operation_index, kinds, state,
                                               static_cast<std::uint64_t>(working.month),
                                               static_cast<std::uint8_t>(working.day), clock, kept);
  // The year the facts are dated in, and REWIND RANGE's year, is the journal's, not the clock's.
  var_set_number(context.variables, 'Y', 'C', operation_index.base_year);
  state.facts.current_year = operation_index.base_year;
  keep_fresh_variables(context);
  return context;
}

std::optional<std::string> post_appended_operation(PostingContext& context,
                                                   const JournalRecord& record) {
  std::optional<std::string> error = run_operation(context, record, context.working_month);
  if (error) return error;
  // The rebuild takes the working-day turnovers before the month's first record that reaches
  // the working day, or after its last record when none does: an earlier day appended last is
  // then still inside them.
  const YearMonthDay working{0, static_cast<int>(context.working_month), context.working_day};
  if (!reaches_working_day(record, working)) capture_working_day_balances(context);
  return std::nullopt;
}

std::string posting_error_text(std::string_view error, const JournalRecord& record, int month) {
  const OperationTextKey key = operation_text_key(record.text());
  return fmt::format("{} ({}-{:02} {}{})", error, static_cast<int>(signed_day(record.day())), month,
                     month_key_letter(month), key.operation_number);
}

}  // namespace qor

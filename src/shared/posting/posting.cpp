#include "shared/posting/posting.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/error.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/posting/posting_internal.hpp"
#include "shared/profiler/profile_data.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/cross_matrix.hpp"

namespace qor {
namespace {

using namespace posting;

constexpr std::string_view kUnknownDebit = " Неизвестный дебетуемый счет {}";
constexpr std::string_view kUnknownCredit = " Неизвестный кpедитуемый счет {}";
constexpr std::string_view kNoSubaccount = " Субсчет {} отсутствует";
constexpr std::string_view kNotSubaccount =
    " Счет {} не является субсчетом, его паpаметpы нельзя изменять";

constexpr int kExtraParams = 9;

void check_posting_month(std::uint64_t month) {
  if (month < 1 || month > 12) panic(kMonthRange);
}

std::uint16_t month_bit(std::uint64_t month) { return static_cast<std::uint16_t>(1u << month); }

// Adds to the pending debit (or credit) of the node and of every ancestor; the walk is bounded by
// the node count so that a parent cycle stops the program instead of looping.
void add_turnover(AccountTree& accounts, std::size_t index, double amount, bool debit) {
  const std::span<AccountNode> nodes = account_nodes_mut(accounts);
  std::size_t steps = nodes.size();
  while (true) {
    if (index >= nodes.size()) panic("индекс счета вне дерева счетов");
    AccountNode& node = nodes[index];
    if (debit) {
      node.record.set_pending_debit(node.record.pending_debit() + amount);
    } else {
      node.record.set_pending_credit(node.record.pending_credit() + amount);
    }
    if (index == 0) return;
    if (!node.parent || steps-- == 0) panic("счет без родителя в дереве счетов");
    index = *node.parent;
  }
}

// A program value as an integer: half away from zero, a text as the no-number marker.
std::int64_t value_as_integer(const ExprValue& value) { return round_half_away(value.number()); }

// The number of an extra parameter named by a credit text beginning with "="; none for the texts
// that name no parameter.
std::optional<int> extra_param_number(std::string_view text) {
  if (text == "=" || text == "==" || text == "=1") return 1;
  if (text == "===") return 2;
  if (text == "====") return 3;
  if (text.size() == 2 && text[1] >= '2' && text[1] <= '9') return text[1] - '0';
  return std::nullopt;
}

class LinePoster {
 public:
  LinePoster(PostingContext& context, const JournalRecord& record, std::uint64_t month,
             CompiledOperation& line)
      : context_(context),
        state_(*context.state),
        accounts_(*context.accounts),
        record_(record),
        month_(month),
        line_(line),
        amount_(record.amount()) {}

  void run() {
    if (!resolve_accounts()) return;
    std::optional<double> amount = line_amount();
    if (!amount) return;
    if (credit_.starts_with('=')) {
      set_extra_parameter(*amount);
      return;
    }
    std::optional<std::size_t> debit = side_account(debit_, debit_direct_, true);
    if (!debit) return;
    add_debit_turnover(accounts_, *debit, *amount);
    std::optional<std::size_t> credit = side_account(credit_, credit_direct_, false);
    if (!credit) return;
    add_credit_turnover(accounts_, *credit, *amount);
    post_cross(*amount);
  }

 private:
  static bool resolvable(std::string_view word) {
    return !word.empty() && std::string_view("#$*=@").find(word.front()) != std::string_view::npos;
  }

  bool resolve_accounts() {
    debit_ = line_.debit;
    credit_ = line_.credit;
    // Plain codes are looked up once per account tree shape, not once per operation.
    if (const std::uint64_t stamp = accounts_.lookup_stamp(); line_.accounts_stamp != stamp) {
      line_.debit_account = resolvable(debit_) ? std::nullopt : find_account(accounts_, debit_);
      line_.credit_account = resolvable(credit_) ? std::nullopt : find_account(accounts_, credit_);
      line_.accounts_stamp = stamp;
    }
    debit_direct_ = line_.debit_account;
    credit_direct_ = line_.credit_account;
    if (!debit_direct_) {
      debit_owned_ = resolve_account_text(context_, line_.debit, record_, true);
      debit_ = debit_owned_;
      if (context_.error) return false;
    }
    if (!credit_direct_) {
      credit_owned_ = resolve_account_text(context_, line_.credit, record_, false);
      credit_ = credit_owned_;
      if (context_.error) return false;
    }
    return true;
  }

  std::optional<double> line_amount() {
    if (line_.constant_amount) return *line_.constant_amount * amount_;
    if (!line_.program) return amount_;
    set_line_variables(context_, record_, amount_);
    state_.posting.debit_text = debit_;
    state_.posting.credit_text = credit_;
    if (!line_.program_name.empty()) state_.posting.third_text = line_.parameter;
    state_.posting_program = true;
    ProfileData* profile = context_.profile.get();
    profile_set_phase(profile,
                      line_.program_name.empty() ? kPhaseLineProgram : kPhaseCoefficientFile);
    PostingRunResult run =
        run_posting_program(context_, line_.program, amount_, line_.program_name);
    profile_set_phase(profile, kPhasePosting);
    if (run.error) {
      context_.error = std::move(run.error);
      return std::nullopt;
    }
    if (!line_.program_name.empty()) return var_get(context_.variables, 'A', '@').number();
    return run.value.number();
  }

  void set_extra_parameter(double amount) {
    const std::optional<int> param = extra_param_number(credit_);
    if (!param) return;
    const std::optional<std::size_t> index = find_account(accounts_, debit_);
    if (!index) {
      context_.error = fmt::format(fmt::runtime(kNoSubaccount), debit_);
      return;
    }
    const std::optional<std::size_t> parent = accounts_.node(*index).parent;
    if (*index == 0 || !parent || *parent == 0) {
      context_.error = fmt::format(fmt::runtime(kNotSubaccount), debit_);
      return;
    }
    check_posting_month(month_);
    const int month = static_cast<int>(month_);
    const double current = extra_param_value(&accounts_, debit_, month - 1, *param);
    AccountRecord& rec = account_node_mut(accounts_, *index).record;
    rec.rest.set_extra_month_value(*param, month, amount - current);
    rec.set_extra_mask(*param,
                       rec.extra_mask(*param) & static_cast<std::uint16_t>(~month_bit(month_)));
  }

  // The account of one side: a directly found one as it is, else the resolved text looked up; a
  // parent account or the root is refused (the root would collect the amount twice).
  std::optional<std::size_t> side_account(std::string_view text, std::optional<std::size_t> direct,
                                          bool debit) {
    std::optional<std::size_t> index = direct ? direct : find_account(accounts_, text);
    if (!index) {
      context_.error = fmt::format(fmt::runtime(debit ? kUnknownDebit : kUnknownCredit), text);
      return std::nullopt;
    }
    if (*index == 0 || (!direct && !accounts_.node(*index).children.empty())) {
      context_.error =
          fmt::format(fmt::runtime(debit ? kDebitHasSubaccounts : kCreditHasSubaccounts), text);
      return std::nullopt;
    }
    return index;
  }

  void post_cross(double amount) {
    CrossMatrix& cross = state_.cross;
    if (const std::optional<std::uint64_t> cell = line_.pair_cell;
        cell && *cell < cross.cell_count() && same_code(cross.cells()[*cell].debit_name, debit_) &&
        same_code(cross.cells()[*cell].credit_name, credit_)) {
      cross_cell_add(cross, *cell, month_, amount);
      return;
    }
    line_.pair_cell = cross_post(cross, accounts_, debit_, credit_, month_, amount, true);
  }

  PostingContext& context_;
  AccountingState& state_;
  AccountTree& accounts_;
  const JournalRecord& record_;
  std::uint64_t month_;
  CompiledOperation& line_;
  double amount_;
  // The sides' texts: the line's own while it names its accounts directly (not copied at every
  // operation), else the text resolved for this operation, kept in *_owned_.
  std::string_view debit_;
  std::string_view credit_;
  std::string debit_owned_;
  std::string credit_owned_;
  std::optional<std::size_t> debit_direct_;
  std::optional<std::size_t> credit_direct_;
};

// The outcome of a loop-control line: stop the operation, skip the line, or post it.
enum class ControlStep { kEndOperation, kSkipLine, kPostLine, kFailed };

ControlStep run_control_line(PostingContext& context, const JournalRecord& record,
                             const CompiledOperation& line) {
  std::int64_t value = 0;
  if (line.program) {
    PostingRunResult run =
        run_posting_program(context, line.program, record.amount(), line.program_name);
    if (run.error) {
      context.error = std::move(run.error);
      return ControlStep::kFailed;
    }
    value = value_as_integer(run.value);
  }
  if (line.break_if) return value == 1 ? ControlStep::kEndOperation : ControlStep::kSkipLine;
  return value == 1 ? ControlStep::kSkipLine : ControlStep::kPostLine;
}

}  // namespace

namespace posting {

void set_line_variables(PostingContext& context, const JournalRecord& record, double amount) {
  var_set_number(context.variables, 'A', '@', amount);
  var_set_number(context.variables, 'D', 'C', static_cast<double>(record.day()));
}

}  // namespace posting

PostingContext new_posting_context(AccountTree& accounts, OperationIndex& operation_index,
                                   CasTree& kinds, AccountingState& state,
                                   std::uint64_t working_month, std::uint8_t working_day,
                                   const ServerClock& clock, KeptPostingVariables* kept) {
  const ClockDate today = server_today(clock);
  PostingContext context;
  context.variables_date = today.ymd();
  if (kept != nullptr && kept->variables.written && kept->date == today.ymd() &&
      kept->year == operation_index.base_year) {
    context.variables = std::move(kept->variables);
    // Left as no table, so that a context made while this one lives makes its own.
    kept->variables = VariableTable();
    context.fresh_variables = kept->fresh;
    // What the last posting wrote is put back first: its cells must not become presets.
    reset_written_cells(context.variables, context.fresh_variables);
  } else {
    context.variables = variable_table_new();
    note_written_cells(context.variables);
    var_set_number(context.variables, 'Y', 'R', today.year);
    var_set_number(context.variables, 'M', 'R', today.month);
    var_set_number(context.variables, 'D', 'R', today.day);
    var_set_number(context.variables, 'W', 'R', today.weekday % 7);
    keep_fresh_variables(context);
  }
  context.free_at = platform::file_info(operation_index.data_dir / kFreeAtFile).has_value();
  context.clock = clone_server_clock(clock);
  context.accounts = &accounts;
  context.operation_index = &operation_index;
  context.kinds = &kinds;
  context.state = &state;
  context.working_month = working_month;
  context.working_day = working_day;
  return context;
}

void keep_fresh_variables(PostingContext& context) {
  if (!context.variables.written) note_written_cells(context.variables);
  keep_written_cells(context.variables, context.fresh_variables);
  // A program may have written MC among them.
  context.fresh_month = 0;
}

void give_back_posting_variables(PostingContext& context, KeptPostingVariables& kept) {
  kept.variables = std::move(context.variables);
  kept.fresh = context.fresh_variables;
  kept.date = context.variables_date;
  kept.year = context.operation_index->base_year;
  context.variables = VariableTable();
}

void add_debit_turnover(AccountTree& accounts, std::size_t index, double amount) {
  add_turnover(accounts, index, amount, true);
}

void add_credit_turnover(AccountTree& accounts, std::size_t index, double amount) {
  add_turnover(accounts, index, amount, false);
}

void switch_account_month(AccountTree& accounts, std::size_t index, std::uint64_t month) {
  if (month > 12) panic(kMonthRange);
  AccountRecord& rec = account_node_mut(accounts, index).record;
  const std::uint16_t bit = month_bit(month);
  rec.set_debit_mask(rec.debit_mask() | bit);
  rec.set_credit_mask(rec.credit_mask() | bit);
  for (int k = 1; k <= kExtraParams; ++k) rec.set_extra_mask(k, rec.extra_mask(k) | bit);
  const std::uint64_t pending = rec.pending_month();
  // Switching to the month already pending is the start of posting that month again: its
  // pending turnovers are dropped, as the cross matrix drops its own, or they would count twice.
  if (pending != month && pending >= 1 && pending <= 12) {
    const int p = static_cast<int>(pending);
    const double debit = rec.pending_debit();
    const double credit = rec.pending_credit();
    if (debit != 0.0 || std::isnan(debit)) {
      rec.rest.set_month_debit(p, debit);
      rec.set_debit_mask(rec.debit_mask() & static_cast<std::uint16_t>(~month_bit(pending)));
    }
    if (credit != 0.0 || std::isnan(credit)) {
      rec.rest.set_month_credit(p, credit);
      rec.set_credit_mask(rec.credit_mask() & static_cast<std::uint16_t>(~month_bit(pending)));
    }
  }
  // The month opened is posted afresh: what an earlier run left in its slots (masked, so no sum
  // reads it) is cleared, so that the record is the same whichever month a rebuild began at.
  if (month >= 1) {
    const int m = static_cast<int>(month);
    rec.rest.set_month_debit(m, 0.0);
    rec.rest.set_month_credit(m, 0.0);
    for (int k = 1; k <= kExtraParams; ++k) rec.rest.set_extra_month_value(k, m, 0.0);
  }
  rec.set_pending_debit(0.0);
  rec.set_pending_credit(0.0);
  rec.set_pending_month(static_cast<Byte>(month));
}

void capture_working_day_balances(PostingContext& context) {
  context.captured = true;
  const std::uint64_t month = context.working_month;
  check_posting_month(month);
  const int m = static_cast<int>(month);
  AccountTree& accounts = *context.accounts;
  std::vector<std::size_t> order;
  collect_subtree(accounts, 0, order);
  for (std::size_t index : order) {
    AccountRecord& rec = account_node_mut(accounts, index).record;
    rec.set_day_pending_debit(rec.pending_debit());
    rec.set_day_pending_credit(rec.pending_credit());
    for (int k = 1; k <= kExtraParams; ++k) {
      const bool final_value = !month_masked(rec.extra_mask(k), m);
      rec.rest.set_extra_day_value(k, final_value ? rec.rest.extra_month_value(k, m) : 0.0);
    }
  }
}

PostingRunResult run_posting_program(PostingContext& context,
                                     const std::shared_ptr<const CompiledProgram>& program,
                                     double amount, std::string_view program_name) {
  AccountingState& state = *context.state;
  if (context.record_to_keep) {
    state.current_record = *context.record_to_keep;
    context.record_to_keep = nullptr;
  }
  RunEnvironment environment;
  environment.policy.base_dir = context.operation_index->data_dir;
  environment.stores = lend_run_stores(context.accounts, &state);
  environment.request.current_record = state.in_posting ? &state.current_record : nullptr;
  environment.request.work_month = state.posting.month;
  environment.request.text_d = state.posting.debit_text;
  environment.request.text_k = state.posting.credit_text;
  environment.request.text_p = state.posting.third_text;
  // Built-in calls are counted only while a line's own program runs, not a document program.
  environment.policy.coefficient_mode = state.posting_program;
  environment.policy.profile = context.profile;
  if (!program_name.empty()) environment.policy.program_name = std::string(program_name);
  environment.policy.clock = &context.clock;
  // The run reads the "@" choices of this pass; nothing in a run changes them.
  environment.request.named_refs.insert(state.posting_text_map.begin(),
                                        state.posting_text_map.end());

  environment.hooks.before_write_hook = context.before_write;
  // A program that never ends must not hold the server: its bound ends it, and its operation.
  const PostingBound& bound = context.bound;
  environment.policy.ends_by_ns = bound.ends_by_ns;
  environment.policy.ends_by_seconds = bound.seconds;
  bool cancelled = false;
  if (bound.stop) {
    environment.hooks.cancel_check = [&bound, &cancelled] { return cancelled = bound.stop(); };
  }
  RunOutput output = run_program(program, context.variables, environment, ExprValue(amount));
  PostingRunResult result;
  result.lines = std::move(output.lines);
  if (output.error) result.error = std::move(output.error->message);
  // A run that failed once its time was up was ended by it (the run says only its error).
  result.ended = cancelled || (output.error && bound.ends_by_ns != 0 &&
                               platform::monotonic_ns() > bound.ends_by_ns);
  if (cancelled) result.error = std::string(kProgramInterrupted);
  result.value = output.result.value_or(ExprValue(amount));
  return result;
}

void post_operation(PostingContext& context, const JournalRecord& record, std::uint64_t month) {
  CasTree& kinds = *context.kinds;
  const std::size_t count = kinds.node(context.current_node).children.size();
  bool applied = false;
  for (std::size_t i = 0; i < count; ++i) {
    // Read afresh each time: taking a line out may copy the shared node array.
    const std::size_t index = kinds.node(context.current_node).children[i].index;
    std::shared_ptr<CompiledOperation> line = std::move(cas_node_mut(kinds, index).compiled);
    if (!line) continue;
    // The node may share the compiled line with a snapshot of the tree; the remembered cell is
    // written into a copy of its own.
    if (line.use_count() > 1) line = std::make_shared<CompiledOperation>(*line);
    bool counts = true;
    bool end_operation = false;
    ControlStep step = ControlStep::kPostLine;
    if (line->break_if || line->continue_if) step = run_control_line(context, record, *line);
    switch (step) {
      case ControlStep::kEndOperation:
        end_operation = true;
        counts = false;
        break;
      case ControlStep::kSkipLine:
        counts = false;
        break;
      case ControlStep::kFailed:
        break;
      case ControlStep::kPostLine:
        if (line->hot_key) {
        } else if (line->create_document) {
          make_primary_document(context, *line, record, month, record.amount());
        } else {
          LinePoster(context, record, month, *line).run();
        }
        break;
    }
    cas_node_mut(kinds, index).compiled = std::move(line);
    if (context.error || end_operation) return;
    if (counts) applied = true;
  }
  if (!applied) context.error = std::string(kNoLines);
}

}  // namespace qor

/*
 * Carries out one run of a compiled program: run_program builds a CoefficientHost over the
 * caller's variables and environment, drives the interpreter loop from instruction 0, and moves
 * the output, result and error into a RunOutput. While the loop works, expressions and built-ins
 * come back to the same host for variables, accounts, the EXTRD store, journal queries and nested
 * labels, so they share its current place, its meter and its `stopped` flag. Failures of the
 * helpers are plain texts or RunErrors carrying the place of the current instruction. An empty
 * text is what extrd_write and the sorts give when a bound or the meter ends their work.
 */
#include "shared/lang/run/run_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/expr/source_place.hpp"
#include "shared/lang/run/facts_statements.hpp"
#include "shared/lang/run/run_internal.hpp"
#include "shared/profiler/profile_data.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

// The depth is tested before it is raised, so 64 calls can be active at once and the 65th fails.
// Each call recurses natively into the interpreter loop, so this also limits the C++ stack a
// program can use.
constexpr std::uint64_t kMaxActiveCalls = 64;
constexpr std::string_view kCallTooDeep = " Слишком глубокая вложенность CALL";
// The work of one record a built-in writes into EXTRD.DAT: a write of the file, and the first
// time the record's old bytes saved for the rollback. A built-in may write thousands (TF, UF, JF).
constexpr std::uint64_t kExtrdWriteWork = 64;
constexpr std::string_view kNotText = " Это выpажение должно выдавать стpоку, а не число";

bool is_question_name(std::string_view m) { return m.size() >= 2 && m.starts_with("Q-"); }

}  // namespace

// The result holds pointers into `chart` and `*state`, so both must outlive the run. With a null
// state only the chart is lent.
RunStores lend_run_stores(const AccountTree* chart, AccountingState* state) {
  RunStores stores;
  stores.account_tree = chart;
  if (state != nullptr) {
    stores.facts = &state->facts;
    stores.extra_store = &state->extra;
    stores.cross_matrix = &state->cross;
    // Lent only when the state already holds one; otherwise the pointer stays unset and
    // ensure_extrd can open the file on first need. The pointer goes to the value inside the
    // optional, so resetting that optional during a run would leave it dangling.
    if (state->extrd) stores.extrd = &*state->extrd;
  }
  return stores;
}

void store_cell(VariableTable& table, std::uint16_t cell, ExprValue value) {
  if (value.is_text()) {
    var_set_cell_string(table, cell, std::move(value).take_text());
  } else {
    var_set_cell_number(table, cell, value.number());
  }
}

// A program that is not a client's keeps the defaults of RunReach. For a client's program the
// first two limits hold whoever asks, while users_as_u depends on the requester: an administrator
// gets confined files and read-only facts, but not the U view of the users.
RunReach run_reach(const RunPolicy& policy, const RunRequest& request) {
  RunReach reach;
  if (!policy.client_program) return reach;
  reach.files_confined = true;
  reach.ta_facts_read_only = true;
  reach.users_as_u = !request.requester_admin();
  return reach;
}

// The dot is part of each prefix, so "tf." does not cover "tfb.1" and the third test is needed.
// The comparison is case-sensitive.
bool users_list_key(std::string_view key) {
  return key.starts_with("uf.") || key.starts_with("tf.") || key.starts_with("tfb.");
}

// reach_ is computed from the member `environment`, which works because the class declares that
// reference before reach_; members are initialised in declaration order, not in the order of this
// list.
CoefficientHost::CoefficientHost(std::shared_ptr<const CompiledProgram> program_in,
                                 VariableTable& variables_in, RunEnvironment& environment_in,
                                 ExprValue result_value_in)
    : program(std::move(program_in)),
      variables(variables_in),
      environment(environment_in),
      result_value(std::move(result_value_in)),
      reach_(run_reach(environment.policy, environment.request)) {
  plain_variables_ = &variables;
  // The facts store belongs to the caller and may have served an earlier run, so it is rewound
  // before the first instruction.
  if (environment.stores.facts != nullptr) rewind_facts(*environment.stores.facts);
  coefficient = environment.policy.coefficient_mode;
  encoded_lines = environment.policy.encoded_lines;
  // Without a sink, sink_room keeps its maximum.
  if (environment.hooks.answer_sink.hand) sink_room = environment.hooks.answer_sink.room;
  start_comma = environment.request.comma_flag;
  start_cents = environment.request.cents_flag;
  // The outermost frame, so that call_frames.back() exists even when no call is active. call_label
  // pushes and pops its own frame above it.
  call_frames.emplace_back();
  start_run_bounds(*this);
  next_check = next_checkpoint(0);
}

ExprValue CoefficientHost::get_variable(char32_t c1, char32_t c2) {
  return var_get_cell(variables, variable_cell(c1, c2));
}

CallResult CoefficientHost::call_function(const FunctionCall& call,
                                          std::span<const ExprValue> args) {
  // A run ended inside the expression (a long text past its bound) calls nothing more.
  if (stopped) return frame_detail::ended_run();
  return call_builtin_in(*this, call, args);
}

std::optional<ExprValue> CoefficientHost::account_name(std::string_view query) {
  std::optional<std::string> code = host_account_name(*this, query);
  if (!code) return std::nullopt;
  return ExprValue(make_shared_text(*code));
}

bool CoefficientHost::account_exists(std::string_view query) {
  return host_account_exists(*this, query);
}

// No line is given when the index lies past the end, as in an empty program, or when the
// instruction kept no source. The view points into the program, which the host keeps alive.
std::optional<std::string_view> CoefficientHost::current_source_line() const {
  if (instruction_index >= program->instructions.size()) return std::nullopt;
  const auto& source = program->instructions[instruction_index].source_line;
  if (!source) return std::nullopt;
  return std::string_view(*source);
}

// The lookup is by the exact text, blanks included. An entry without a compiled expression answers
// like a missing one, and the pointer stays owned by the program.
const CompiledExpr* CoefficientHost::find_expression(std::string_view text) const {
  const auto it = program->expressions.find(std::string(text));
  if (it == program->expressions.end() || !it->second) return nullptr;
  return it->second.get();
}

bool CoefficientHost::profile_enabled() const {
  return environment.policy.profile && environment.policy.profile->enabled;
}
// Dereferences the profile without a test, as the next method does, so callers must first know
// that the run has one.
void CoefficientHost::profile_count_builtin(std::uint8_t slot) {
  profile_bump(environment.policy.profile->builtin_counts[slot]);
}
void CoefficientHost::profile_set_current_builtin(std::uint8_t slot) {
  environment.policy.profile->current_builtin.store(slot, std::memory_order_relaxed);
}

// The qualified name is needed, since a plain call_label would find this member again. Built-ins
// take only the message; the separate line and column of the RunError are dropped here.
CallResult CoefficientHost::call_label(std::string_view label, BuiltinArgs args) {
  auto value = qor::call_label(*this, label, args);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

ExprValue CoefficientHost::variable(char32_t c1, char32_t c2) const {
  return var_get(variables, c1, c2);
}

std::optional<std::uint64_t> CoefficientHost::tick() {
  if (!environment.hooks.tick_source) return std::nullopt;
  return environment.hooks.tick_source();
}

std::optional<std::size_t> CoefficientHost::find_account(std::string_view code) const {
  if (environment.stores.account_tree == nullptr) return std::nullopt;
  return qor::find_account(*environment.stores.account_tree, code);
}

// Only the presence of the text counts, so an empty text argument still answers instead of the
// value slot.
std::optional<ExprValue> CoefficientHost::text_argument() const {
  if (environment.request.text_argument) return ExprValue(*environment.request.text_argument);
  // Without a text the run's value slot answers: the posting engine lends the operation's amount
  // there, a form run nothing (the number 0), and an assignment to "$" replaces it.
  return result_value;
}

std::optional<std::uint64_t> CoefficientHost::file_size(std::string_view name) const {
  return run_file_size(*this, name);
}

// There are three outcomes to tell apart: an error text, a null pointer when the policy names no
// data directory, and the store. Once opened, the same store answers every later call.
std::expected<ExtrdRuntime*, std::string> CoefficientHost::ensure_extrd() {
  if (environment.stores.extrd != nullptr) return environment.stores.extrd;
  // Only the data directory's file: a run never reads values from wherever it was started.
  if (!environment.policy.base_dir) return nullptr;
  const std::filesystem::path path =
      platform::find_path(*environment.policy.base_dir, kExtrdDataFile);
  // The hook runs before the file is opened, so what it saves precedes anything that opening may
  // do to the file.
  if (environment.hooks.before_write_hook) {
    if (auto saved = environment.hooks.before_write_hook(path); !saved) {
      return std::unexpected(std::move(saved.error().message));
    }
  }
  Result<ExtrdRuntime> opened = open_extrd_runtime(*environment.policy.base_dir, false);
  if (!opened) return std::unexpected(std::move(opened.error().message));
  // The shared pointer in the environment owns the store and the raw pointer only refers to it, so
  // the opened store outlives this host and stays with the environment.
  environment.stores.opened_extrd = std::make_shared<ExtrdRuntime>(std::move(*opened));
  environment.stores.extrd = environment.stores.opened_extrd.get();
  mark_opened_extrd(*this, *environment.stores.extrd);
  return environment.stores.extrd;
}

// Needs a store already lent or opened by ensure_extrd, and fails without one. The meter, the
// rollback hook and the disk room are asked before extrd_put, so a refusal from them leaves the
// record unwritten. The additions bound is tested after it, so that failure comes with the record
// already stored.
std::expected<void, std::string> CoefficientHost::extrd_write(std::string_view key,
                                                              std::string_view text,
                                                              double number) {
  ExtrdRuntime* extrd = environment.stores.extrd;
  if (extrd == nullptr) return std::unexpected(std::string("Неожиданный символ"));
  if (!meter.charge(kExtrdWriteWork)) return std::unexpected(std::string());
  // The request's rollback needs the file as it was before its first change.
  if (!extrd->hook_state && environment.hooks.before_write_hook) {
    if (auto saved = environment.hooks.before_write_hook(extrd->path); !saved) {
      return std::unexpected(std::move(saved.error().message));
    }
  }
  // The run gives up when the record would take the disk's reserve.
  if (!take_extrd_room(*this)) return std::unexpected(std::string());
  if (auto put = extrd_put(*extrd, key, text, number); !put) {
    return std::unexpected(std::move(put.error().message));
  }
  // Noted only after the write succeeded, so wrote_users_list_key does not answer for a failed
  // one. Writing a key twice keeps one entry.
  if (reach_.users_as_u && users_list_key(key)) users_list_writes_.emplace(key);
  // A built-in that writes many records stops at the one that passes the additions bound.
  if (additions_passed(*this)) return std::unexpected(std::string());
  return {};
}

// No hook gives nullopt, which differs from an empty list of results. The meter is handed on so
// that the query's work can count against this run.
std::optional<std::vector<std::string>> CoefficientHost::journal_query(std::string_view text) {
  if (!environment.hooks.journal_hook) return std::nullopt;
  return environment.hooks.journal_hook(text, meter);
}

void CoefficientHost::print_line(std::string_view line) {
  // A redirected line gathers in its own buffer, so that buffer and not pending_line tells whether
  // a line is open. With "ab" pending, printing "cd" first closes "ab", giving two lines and not
  // "abcd".
  const bool open_line = redirect_file
                             ? !redirect_file->bytes.empty() && redirect_file->bytes.back() != '\n'
                             : !pending_line.empty();
  if (open_line) output_newline(*this);
  output_append(*this, line);
  output_newline(*this);
}

std::optional<std::vector<KindOutlineLine>> CoefficientHost::outline_kinds(
    std::span<const BranchEntry> branches) const {
  if (!environment.hooks.kinds_outline) return std::nullopt;
  return environment.hooks.kinds_outline(branches);
}

// Any letter but 'D' and 'K' gives text_p.
std::string CoefficientHost::posting_text(char which) const {
  switch (which) {
    case 'D':
      return environment.request.text_d;
    case 'K':
      return environment.request.text_k;
    default:
      return environment.request.text_p;
  }
}

std::optional<std::string> CoefficientHost::named_ref(std::string_view name) const {
  const auto it = environment.request.named_refs.find(std::string(name));
  if (it == environment.request.named_refs.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> CoefficientHost::chart_code(std::string_view code) const {
  const std::optional<std::size_t> index = find_account(code);
  if (!index) return std::nullopt;
  // The tree needs no null test here: find_account gives an index only when there is one.
  return environment.stores.account_tree->node(*index).code;
}

// Only the innermost loop answers. A cursor past its last child, as in a loop with no children,
// gives nothing.
std::optional<std::string> CoefficientHost::loop_account_code() const {
  if (environment.stores.account_tree == nullptr || account_loops.empty()) return std::nullopt;
  const AccountLoopState& loop = account_loops.back();
  if (loop.cursor >= loop.children.size()) return std::nullopt;
  return environment.stores.account_tree->node(loop.children[loop.cursor]).code;
}

// A question keeps its text free of the place, yet its line and column are still filled in.
RunError positioned_error(const CoefficientHost& host, std::string_view message) {
  if (is_question_name(message)) return RunError{std::string(message), host.line, host.column};
  return RunError{place_message(host.line, host.column, message), host.line, host.column};
}

RunError joined_error(const CoefficientHost& host, std::string_view text) {
  return RunError{join_place(host.line, host.column, text), host.line, host.column};
}

std::expected<std::string, RunError> eval_to_string(CoefficientHost& host, std::string_view text) {
  auto value = eval_name_or_expression(host, text);
  if (!value) return std::unexpected(std::move(value.error()));
  // A number is an error and is not turned into text: an expression giving 5 fails at the current
  // place.
  if (value->is_number()) return std::unexpected(positioned_error(host, kNotText));
  return std::string(value->text());
}

// Saves the parameters' cells, fills them with the arguments, runs from the instruction after the
// label and puts the cells back. Parameters are the run's ordinary variables, so the called code
// and anything it calls see the new values until the return.
std::expected<ExprValue, RunError> call_label(CoefficientHost& host, std::string_view label,
                                              std::span<const ExprValue> args,
                                              std::optional<std::size_t> resolved) {
  if (host.call_depth >= kMaxActiveCalls)
    return std::unexpected(positioned_error(host, kCallTooDeep));
  const std::optional<std::size_t> index = resolved ? resolved : find_label(*host.program, label);
  if (!index) {
    return std::unexpected(positioned_error(host, fmt::format(" Не найдена метка {}", label)));
  }
  const auto* target = std::get_if<instr::Label>(&host.program->instructions[*index].kind);
  const std::size_t declared = target != nullptr ? target->params.size() : 0;
  // Tested before anything is changed. Surplus arguments are allowed: with two parameters and
  // three arguments, two cells are set and call_args holds all three.
  if (declared > args.size()) return std::unexpected(positioned_error(host, kTooFewArguments));

  host.call_args.assign(args.begin(), args.end());
  host.call_frames.emplace_back();
  for (std::size_t i = 0; i < declared; ++i) {
    const std::uint16_t cell = target->params[i].cell;
    host.call_frames.back().push_back(
        SavedVariable{target->params[i], var_get_cell(host.variables, cell)});
    store_cell(host.variables, cell, args[i]);
  }
  ++host.call_depth;
  auto nested = run_coefficient(host, *index + 1, true);
  --host.call_depth;
  // Taken from the host again after the nested run, because the frame may have gained entries and
  // the outer vector may have moved meanwhile.
  std::vector<SavedVariable> frame = std::move(host.call_frames.back());
  host.call_frames.pop_back();
  // Restored backwards because a cell may be saved twice. If two parameters share a cell holding 7
  // and the arguments are 1 and 2, the frame holds 7 then 1; going backwards writes 1 and then 7,
  // the value before the call.
  for (auto it = frame.rbegin(); it != frame.rend(); ++it) {
    store_cell(host.variables, it->var.cell, it->old_value);
  }
  // Looked at only after the restore, so a failed call also gives the caller its variables back.
  if (!nested) return std::unexpected(std::move(nested.error()));
  return host.function_value;
}

bool value_before(const ExprValue& a, const ExprValue& b) {
  // The text test comes first, so number() is not asked of a text. Equal values answer false in
  // both directions, which the scans of the sort rely on to stop at the pivot.
  if (a.is_number()) return b.is_text() || a.number() < b.number();
  if (b.is_number()) return false;
  return cp866_order(a.text(), b.text()) < 0;
}

namespace {

// The work of one comparison of the sort: the bytes of the two texts it may read.
std::uint64_t comparison_cost(const ExprValue& a, const ExprValue& b) {
  // Two numbers still cost 1, so sorting numbers alone uses up the meter too.
  std::uint64_t bytes = 0;
  if (a.is_text()) bytes += a.text().size();
  if (b.is_text()) bytes += b.text().size();
  return 1 + bytes / kTextBytesPerUnit;
}

// The quicksort steps over p (1-based positions, p[0] unused), ordering by value(p[k]). Every
// comparison is charged to the meter, so that a sort made slow by the order of its values (the
// middle element is the pivot) ends with its run; it then fails with an empty text.
template <typename Value>
std::expected<void, std::string> quicksort_steps(std::vector<std::size_t>& p, const Value& value,
                                                 WorkMeter& meter) {
  const std::int64_t n = static_cast<std::int64_t>(p.size()) - 1;
  if (n < 2) return {};
  // Once the meter has ended the work every comparison answers false, so the scans stop at once.
  const auto before = [&meter](const ExprValue& a, const ExprValue& b) {
    return meter.charge(comparison_cost(a, b)) && value_before(a, b);
  };
  // Ranges still to be sorted wait here instead of in recursive calls: the right part is pushed
  // and the loop goes on with the left.
  std::vector<std::pair<std::int64_t, std::int64_t>> stack;
  stack.emplace_back(1, n);
  while (!stack.empty()) {
    auto [lo, hi] = stack.back();
    stack.pop_back();
    while (true) {
      if (meter.ended()) return std::unexpected(std::string());
      const ExprValue x = value(p[static_cast<std::size_t>((lo + hi) / 2)]);
      std::int64_t i = lo;
      std::int64_t j = hi;
      do {
        while (before(value(p[i]), x) && i < n) ++i;
        while (before(x, value(p[j])) && j > 1) --j;
        // Equal values are exchanged as well, so the sort is not stable: two equal values come out
        // as the permutation 2, 1. Stepping both ends after the exchange is what guarantees
        // progress.
        if (i <= j) {
          std::swap(p[i], p[j]);
          ++i;
          --j;
        }
        // Leaves p half arranged, so a caller must not use it after an error.
        if (meter.ended()) return std::unexpected(std::string());
      } while (i <= j);
      if (i < hi) {
        // The test precedes the push, so 2000 ranges may wait and one more fails the sort.
        if (stack.size() >= kSortStackRanges)
          return std::unexpected(std::string(kSortStackMessage));
        stack.emplace_back(i, hi);
      }
      hi = j;
      if (lo >= hi) break;
    }
  }
  return {};
}

}  // namespace

// Each result names a position in `values`, counted from 1: for 3, 1, 2 it gives 2, 3, 1, as the
// smallest value stands second. The values themselves do not move.
std::expected<std::vector<std::size_t>, std::string> index_sort(std::span<const ExprValue> values,
                                                                WorkMeter& meter) {
  std::vector<std::size_t> p(values.size() + 1);
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = k;
  auto sorted = quicksort_steps(
      p, [&](std::size_t k) -> const ExprValue& { return values[k - 1]; }, meter);
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  // Removes the unused slot 0; the numbers left are still 1-based, so readers subtract 1.
  p.erase(p.begin());
  return p;
}

// The order is worked out before `values` is touched, so a failed sort leaves the vector as it
// was.
std::expected<void, std::string> sort_values_in_place(std::vector<ExprValue>& values,
                                                      WorkMeter& meter) {
  // Moving the values as the steps exchange them is the same as applying the permutation.
  auto p = index_sort(values, meter);
  if (!p) return std::unexpected(std::move(p.error()));
  std::vector<ExprValue> sorted;
  sorted.reserve(values.size());
  for (std::size_t k : *p) sorted.push_back(values[k - 1]);
  values = std::move(sorted);
  return {};
}

std::vector<ProfileRow> collect_profile_rows(const CompiledProgram& program, int counter) {
  std::vector<ProfileRow> rows;
  rows.reserve(program.instructions.size());
  for (const CoefficientInstruction& ins : program.instructions) {
    ProfileRow row;
    row.line = ins.line;
    // An instruction without a profile still gives a row with its line, so row k belongs to
    // instruction k.
    if (const InstructionProfile* profile = ins.profile.get()) {
      row.file = profile->file;
      row.code = profile->code;
      // Any counter other than 0 selects the run time.
      row.time = counter == 0 ? profile->time_total.load() : profile->time_run.load();
      row.library = profile->library;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

RunOutput run_program(std::shared_ptr<const CompiledProgram> program, VariableTable& variables,
                      RunEnvironment& environment, ExprValue result_value) {
  // Counted before the first instruction, so a run that fails is counted too.
  if (environment.policy.profile) {
    profile_count_file_run(*environment.policy.profile,
                           environment.policy.program_name.value_or(""));
  }
  CoefficientHost host(std::move(program), variables, environment, std::move(result_value));
  auto end = run_coefficient(host, 0, false);
  RunOutput out;
  if (!end) out.error = std::move(end.error());
  // Every bound is checked once more, the clock too: what the last instructions did counts; a
  // bound passed anywhere (also inside a built-in that called a label) is the run's error.
  if (end) (void)check_run_bounds(host);
  if (host.bound_error) out.error = host.bound_error;
  // The result and the lines below are handed over after an error as well, so the caller gets what
  // was printed before the failure.
  out.result = host.result_value;
  if (environment.policy.profile) profile_end_run(*environment.policy.profile);
  // The output is moved out only after the last bound check, which still works on the host.
  out.lines = std::move(host.output_lines);
  out.encoded = std::move(host.output_encoded);
  // An unfinished line stays apart from the complete ones, so the caller can tell that no line end
  // was printed.
  if (!host.pending_line.empty()) out.pending_line = std::move(host.pending_line);
  return out;
}

}  // namespace qor

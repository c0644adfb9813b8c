// The run of a compiled program of the form language: what the caller lends a run (RunEnvironment,
// in the parts of shared/lang/builtins/run_parts.hpp), the state of one run (CoefficientHost, which
// is also the evaluator host, the expression bridge, the built-in context and the account-reference
// source of the run), what a run gives back (RunOutput), and the entry point run_program with the
// label call and the sort the statements share. The host only borrows the caller's variables,
// stores and callables; it never owns or undoes them. A run never throws: every failure is a
// RunError inside the RunOutput.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/disk_space.hpp"
#include "shared/base/client_files.hpp"
#include "shared/base/rights.hpp"
#include "shared/error.hpp"
#include "shared/expr_value.hpp"
#include "shared/lang/builtins/account_refs.hpp"
#include "shared/lang/builtins/frame.hpp"
#include "shared/lang/builtins/run_parts.hpp"
#include "shared/lang/expr/run_eval.hpp"
#include "shared/lang/expr/variable_table.hpp"
#include "shared/lang/program/program.hpp"
#include "shared/lang/run/facts_statements.hpp"
#include "shared/lang/run/run_limits.hpp"
#include "shared/work_meter.hpp"

namespace qor {

class AccountTree;
class CasTree;
class JournalRecord;
class ServerClock;
class CrossMatrix;
struct ExtraStore;
struct ExtrdRuntime;
struct FactsStore;
struct ProfileData;

struct RunOutput {
  std::vector<std::string> lines;
  // With encoded_lines, the complete lines in Cp866, each closed by CR LF, while `lines` stays
  // empty; a run that prints an error line, or a line with a line feed inside, gives texts.
  Bytes encoded;
  std::optional<RunError> error;
  std::optional<std::string> pending_line;  // only when not empty
  std::optional<ExprValue> result;
};

enum class RunEnd { kEnd, kReturned, kStopped };

// One saved variable of a CALL frame or LOCAL.
struct SavedVariable {
  VariableCode var;
  ExprValue old_value;
};

struct AccountLoopState {
  std::vector<std::size_t> children;
  std::size_t cursor = 0;
};

struct ForState {
  double end = 0.0;
  double step = 1.0;
};

// A redirected print line collects its bytes here and writes them when the line ends.
struct RedirectFile {
  std::filesystem::path path;
  Bytes bytes;
  std::vector<std::string> confined_parts;  // a client's program: the name below base_dir
};

// A record of the run tables the built-ins keep.
using RunTableRecord = std::vector<ExprValue>;

class CoefficientHost final : public EvalHost,
                              public ExprRunContext,
                              public BuiltinContext,
                              public AccountRefSource {
 public:
  CoefficientHost(std::shared_ptr<const CompiledProgram> program, VariableTable& variables,
                  RunEnvironment& environment, ExprValue result_value);

  std::optional<RedirectFile> redirect_file;
  std::vector<AccountLoopState> account_loops;
  std::vector<std::vector<SavedVariable>> call_frames;
  std::vector<ExprValue> call_args;
  std::vector<std::string> output_lines;
  Bytes output_encoded;  // only while output_lines is empty (encoded_lines)
  // What of output_encoded may gather before it goes to the environment's answer sink, and
  // whether the sink holds lines of this run.
  std::uint64_t sink_room = UINT64_MAX;
  bool handed_lines = false;
  std::string pending_line;
  std::string carried_text;
  std::shared_ptr<const CompiledProgram> program;
  VariableTable& variables;
  RunEnvironment& environment;
  LetterArrays letter_arrays;
  OpenTables tables;  // the TABLE tables of the run; dropped unclosed with it
  std::unordered_map<std::string, std::vector<RunTableRecord>> run_tables;
  // By the instruction index of the FOR head, grown to the last head that has run: a program's
  // run holds no state for the FORs it never reaches.
  std::vector<std::optional<ForState>> for_states;
  // By the instruction index of a facts query, made when it first runs: its text split into
  // fields (the split depends only on the text and the store's field labels, which a run never
  // changes) and what it compiled its items into.
  struct FactQueryField {
    enum class Kind : std::uint8_t { kFixed, kBackquoted, kValue };
    Kind kind = Kind::kFixed;
    FactStatementItem fixed;                 // kFixed: the item itself
    std::string expression;                  // the others: what is evaluated into the item
    const CompiledExpr* compiled = nullptr;  // the program's compiled expression, when it has one
    std::optional<std::uint16_t> variable;   // its cell, when that expression is one variable
  };
  struct FactQueryMemo {
    std::vector<FactQueryField> fields;
    std::vector<FactStatementItem> elements;  // the items of its last run
    FactSelectMemo select;
  };
  std::vector<std::unique_ptr<FactQueryMemo>> fact_query_memos;
  ExprValue result_value;
  ExprValue function_value;
  // The place of the run: the instruction begun last, its line and position. The interpreter's own
  // number steps leave it as it was, and it is set from the instruction's index (`place`) before
  // anything can read it: a look-up, the general way of an instruction, the end of a loop.
  std::size_t instruction_index = 0;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::uint64_t executed = 0;
  std::uint64_t next_check = 0;  // the count at which the loop next looks up from its work
  // What costly statements and built-ins charge their work to while they work (run_limits.hpp).
  WorkMeter meter{&meter_look_up, this, kLookUpEvery};
  std::int64_t last_cancel_ns = 0;  // when the cancel check was last asked
  // The bytes of the long texts the run has made, a value held for every kLongTextBytes of them
  // (run_limits.hpp).
  std::uint64_t long_text_bytes = 0;
  std::uint64_t call_depth = 0;
  RunBounds bounds;
  std::optional<RunError> bound_error;  // the bound the run passed; `stopped` is set with it
  // Set by STOP, by ERROR in a form run, by the cancel check and with a passed bound; a step
  // that gives up because of it may fail with any text, which the run then drops.
  bool stopped = false;
  // The modes of the run as it stands, which start as the policy says: an ERROR prints its
  // message as a report form does. ("*," and "*." change the request's flags, which belong to the
  // environment and keep what the run left.)
  bool coefficient = false;
  bool encoded_lines = false;
  bool start_comma = false;
  bool start_cents = false;

  // The instruction at `index` is the one begun last.
  void place(std::size_t index) { place(index, program->instructions[index]); }
  void place(std::size_t index, const CoefficientInstruction& ins) {
    instruction_index = index;
    line = ins.line;
    column = ins.position;
  }

  // EvalHost.
  ExprValue get_variable(char32_t c1, char32_t c2) override;
  CallResult call_function(const FunctionCall& call, std::span<const ExprValue> args) override;
  std::optional<ExprValue> account_name(std::string_view query) override;
  bool account_exists(std::string_view query) override;
  bool charge_text_work(std::size_t bytes) override {
    return meter.charge(bytes / kTextBytesPerUnit) && !stopped;
  }
  bool may_answer_error(std::size_t bytes) override { return qor::take_answer_room(*this, bytes); }

  // ExprRunContext.
  EvalHost& eval_host() override { return *this; }
  std::uint64_t current_line() const override { return line; }
  std::uint64_t current_column() const override { return column; }
  std::optional<std::string_view> current_source_line() const override;
  const CompiledExpr* find_expression(std::string_view text) const override;

  // BuiltinContext.
  const RunStores& stores() const override { return environment.stores; }
  const RunRequest& request() const override { return environment.request; }
  const RunPolicy& policy() const override { return environment.policy; }
  const RunReach& reach() const override { return reach_; }
  bool wrote_users_list_key(std::string_view key) const override {
    return users_list_writes_.contains(std::string(key));
  }
  bool coefficient_mode() const override { return coefficient; }
  bool comma_mode() const override { return environment.request.comma_flag; }
  bool cents_mode() const override { return environment.request.cents_flag; }
  bool has_profile() const override { return environment.policy.profile != nullptr; }
  // Whether the evaluator may call a built-in's direct body rather than the frame: no profile
  // counts the calls, and the run has not ended (a call then answers that it has).
  bool builtins_direct() const { return !stopped && environment.policy.profile == nullptr; }
  bool profile_enabled() const override;
  void profile_count_builtin(std::uint8_t slot) override;
  void profile_set_current_builtin(std::uint8_t slot) override;
  CallResult call_label(std::string_view label, BuiltinArgs args) override;
  ExprValue variable(char32_t c1, char32_t c2) const override;
  LetterArrays& arrays() override { return letter_arrays; }
  std::optional<std::uint64_t> tick() override;
  std::optional<std::size_t> find_account(std::string_view code) const override;
  std::optional<ExprValue> text_argument() const override;
  std::optional<std::uint64_t> file_size(std::string_view name) const override;
  std::expected<ExtrdRuntime*, std::string> ensure_extrd() override;
  ExtrdRuntime* extrd() override { return environment.stores.extrd; }
  std::expected<void, std::string> extrd_write(std::string_view key, std::string_view text,
                                               double number) override;
  std::optional<std::vector<std::string>> journal_query(std::string_view text) override;
  WorkMeter& work_meter() override { return meter; }
  InputLines* input_lines() override { return &environment.request.input_lines; }
  OpenTables* open_tables() override { return &tables; }
  void print_line(std::string_view line) override;
  bool answer_has_room(std::size_t bytes) override { return qor::answer_has_room(*this, bytes); }
  std::optional<std::vector<KindOutlineLine>> outline_kinds(
      std::span<const BranchEntry> branches) const override;

  // AccountRefSource.
  std::string posting_text(char which) const override;
  std::optional<std::string> named_ref(std::string_view name) const override;
  bool has_chart() const override { return environment.stores.account_tree != nullptr; }
  std::optional<std::string> chart_code(std::string_view code) const override;
  std::optional<std::string> loop_account_code() const override;

 private:
  // What the long texts made on the thread while the run lives are charged to.
  LongTextBudget long_texts_{&charge_long_text, this};
  RunReach reach_;  // decided when the run begins, for the whole run
  // The keys of users_list_key the run wrote, kept while it sees the users as U does: as many as
  // the records its request's undo keeps of EXTRD.DAT.
  std::unordered_set<std::string> users_list_writes_;
};

// Runs the program from its first instruction. Never fails itself.
RunOutput run_program(std::shared_ptr<const CompiledProgram> program, VariableTable& variables,
                      RunEnvironment& environment, ExprValue result_value = ExprValue());

// The interpreter loop from `start`.
std::expected<RunEnd, RunError> run_coefficient(CoefficientHost& host, std::size_t start,
                                                bool inside_call);

// Runs a label with the arguments as its parameters; gives the CALL's value. A CALL passes the
// label instruction it was linked to, so that the name is looked up only when it was not.
std::expected<ExprValue, RunError> call_label(CoefficientHost& host, std::string_view label,
                                              std::span<const ExprValue> args,
                                              std::optional<std::size_t> resolved = std::nullopt);

// "{line}:{column} {message}"; a question ("Q-...") passes unchanged.
RunError positioned_error(const CoefficientHost& host, std::string_view message);
// "{line}:{column}{separator}{text}": one blank unless the text begins with one.
RunError joined_error(const CoefficientHost& host, std::string_view text);

// The strict order of the sorts: numbers before texts, numbers by value, texts by their Cp866
// bytes.
bool value_before(const ExprValue& a, const ExprValue& b);

inline constexpr std::size_t kSortStackRanges = 2000;
inline constexpr std::string_view kSortStackMessage = "Недостаточное значение M";

// The 1-based permutation that orders the values; fails with kSortStackMessage when the range
// stack would exceed kSortStackRanges, and with an empty text when the meter ends the work.
std::expected<std::vector<std::size_t>, std::string> index_sort(std::span<const ExprValue> values,
                                                                WorkMeter& meter);
// The same steps moving the values themselves.
std::expected<void, std::string> sort_values_in_place(std::vector<ExprValue>& values,
                                                      WorkMeter& meter);

// One row per instruction, in program order (counter 0 the total, 1 the run time).
std::vector<ProfileRow> collect_profile_rows(const CompiledProgram& program, int counter);

// Output primitives shared with the built-ins.
void output_append(CoefficientHost& host, std::string_view text);
void output_newline(CoefficientHost& host);
// Drops what the run printed to its answer: its lines, as texts or encoded, and the open line.
void clear_output(CoefficientHost& host);

}  // namespace qor

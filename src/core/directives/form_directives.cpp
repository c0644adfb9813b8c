/*
 * Runs the forms and client programs of a request and lists the forms a user may run. R and G
 * share one path: the arguments are parsed, the right is checked, the balances are brought up to
 * date, and the run's output is moved into the answer. G writes its program to a temporary file
 * and removes it after the run, while R may answer from the response cache and offers a fresh
 * answer to it. Checks that refuse a request write the answer themselves, so their callers just
 * return. F shares only the rights test with the other two and prints the list.
 */
#include "core/directives/form_directives.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/directives/eval_directive.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/statistics.hpp"
#include "core/messages.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/forms/form_sources.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// Only this exact entry of the forms list allows every form and client programs.
constexpr std::string_view kEveryForm = "ALL";
// The width of the name column in characters; form_line pads up to it or, for longer names, adds
// one blank.
constexpr std::size_t kNameColumn = 9;
constexpr std::string_view kFeatureLetters[kFeatureCount] = {"g", "s", "c", "u", "f",
                                                              "<", "<", ">", ">"};

// The entry may stand anywhere in the list, but it must match exactly, letter case included.
bool allows_all(const UserRights& rights) {
  return std::ranges::find(rights.forms, kEveryForm) != rights.forms.end();
}

// What R and G share before the run: the form text and its first word.
struct FormRequest {
  // Both fields are views into the arguments of the call and own nothing. For the arguments " BAL
  // 1 2" text is "BAL 1 2" and name is "BAL".
  std::string_view text;
  std::string_view name;
};

// An empty result means that the refusal is already in the answer, and the caller only has to
// return. A result also guarantees a requester, which is why G and R dereference it without a test
// of their own.
std::optional<FormRequest> parse_form_request(DirectiveCall& call) {
  const std::string_view args = call.args;
  if (args.empty() || args.front() != ' ') {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return std::nullopt;
  }
  const std::string_view text = trim_leading_blanks(args);
  if (text.empty()) {
    answer_add_line(call.answer, std::string(kIncompleteCommand));
    return std::nullopt;
  }
  if (call.requester == nullptr) {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return std::nullopt;
  }
  // Without a blank find gives npos, which min cuts down to the text's size, so the whole text
  // becomes the name.
  return FormRequest{text, text.substr(0, std::min(text.find(' '), text.size()))};
}

// The run's result into the directive's answer, questions and errors as the dispatcher shows
// them.
void answer_run(BasicDispatcher& dispatcher, RunOutput& out, const RunEnvironment& env,
                DirectiveAnswer& answer) {
  // If the run asked for input, whatever the answer held before is dropped, and the run's own
  // lines are added after that.
  if (env.input_lines.asked) answer_clear(answer);
  const std::string* error = out.error ? &out.error->message : nullptr;
  // Every outcome except an E-26 error marks the batch as touched, including runs that end in a
  // question or another error.
  if (error == nullptr || !error->starts_with("E-26:")) mark_batch_touched(dispatcher);
  answer_extend(answer, std::move(out.lines));
  if (out.pending_line) answer_append(answer, *out.pending_line);
  if (error == nullptr) return;
  // The order of the tests matters. E-26 keeps its text, a menu question is tested before the
  // general "Q-" that it also matches, and whatever is left gets the E-27 prefix. A question
  // clears the output added above, while an error is written after it.
  if (error->size() > 4 && error->starts_with("E-26:")) {
    answer_add_line(answer, *error);
  } else if (error->size() > 4 && error->starts_with("Q-M: ")) {
    answer_clear(answer);
    answer_append(answer, *error);
  } else if (error->size() >= 2 && error->starts_with("Q-")) {
    answer_clear(answer);
    answer_push_line(answer, *error);
  } else {
    answer_push_line(answer, fmt::format("E-27: {}", *error));
  }
}

// Runs the form (R) or the program file (G) for the request; gives the run's length in ticks.
std::int64_t run_for_request(DirectiveCall& call, const FormRequest& form,
                             const std::filesystem::path* program, DirectiveAnswer& answer) {
  BasicDispatcher& dispatcher = call.dispatcher;
  const RequestHeader& header = call.request.header;
  // Without a working date the variables are built from a default YearMonthDay.
  const YearMonthDay date = dispatcher.settings.working_date.value_or(YearMonthDay{});
  VariableTable variables = new_request_variables(
      static_cast<std::uint32_t>(header.first_month), static_cast<std::uint32_t>(header.last_month),
      static_cast<std::uint32_t>(header.first_day), static_cast<std::uint32_t>(header.last_day),
      DateTriple{date.year, date.month, date.day}, dispatcher.settings.clock);
  // A dispatcher always has both once built; one made by hand runs against an empty list.
  if (!dispatcher.services.form_runner) {
    dispatcher.services.form_runner =
        std::make_shared<FormRunner>(new_form_runner(dispatcher.settings.data_dir));
  }
  if (!dispatcher.services.form_list) dispatcher.services.form_list = std::make_shared<FormsList>();
  *dispatcher.services.interrupt_flag = false;
  // The clock starts before the environment is built, so the ticks include this preparation as
  // well as the run and the writing of its answer.
  const std::int64_t start = statistics_ticks(dispatcher.services.statistics);
  RunEnvironment env = new_request_run_environment(dispatcher, header, call.requester);
  // Stored forms are the base's own programs; only client programs are kept to the data
  // directory, and bounded unless the server is told to bound the forms too.
  env.confine_to_base_dir = program != nullptr;
  if (program == nullptr && !dispatcher.settings.bound_forms) env.limits.reset();
  env.coefficient_mode = false;
  // The dot fields of the request's directive serve as the input lines of the run.
  set_input_lines(env.input_lines, dot_fields(header.directive));
  AccountingState* state = dispatcher.knowledge.accounting_state.get();
  // The posting month is lent to the run: the old value is kept here, the working month takes its
  // place, and the old one is put back afterwards.
  const std::uint64_t saved_month = state != nullptr ? state->posting_month : 0;
  if (state != nullptr) state->posting_month = env.work_month;
  FormRunner& runner = *dispatcher.services.form_runner;
  // A program file is compiled and run on its own; the form's name and the forms list matter only
  // to a stored form.
  RunOutput out = program != nullptr
                      ? compile_and_run_coefficient(runner, *program, variables, env)
                      : run_form(runner, form.name, form.name,
                                 dispatcher.services.form_list->entries, variables, env);
  // The pointers are compared before the old one is used. If the dispatcher holds another state
  // after the run, the old object may be gone, and the new one keeps its own month.
  if (state != nullptr && dispatcher.knowledge.accounting_state.get() == state) {
    state->posting_month = saved_month;
  }
  answer_run(dispatcher, out, env, answer);
  // This happens before r_directive calls cache_store, so the answer of the resetting run is
  // offered after the invalidation.
  if (env.cache_reset)
    cache_invalidate(
        loaded_cache(dispatcher.services.response_cache, dispatcher.settings.data_dir));
  return statistics_ticks(dispatcher.services.statistics) - start;
}

// Brings the balances up to date; false (answered) when a kept rebuild error refuses the run.
Result<bool> balances_ready(DirectiveCall& call) {
  // A failed rebuild is returned as an error, unlike a stored balance error, which is written as
  // answer text and gives false. Callers have to test for the error first and only then read the
  // flag.
  if (auto rebuilt = rebuild_if_stale(call.dispatcher); !rebuilt) return std::unexpected(rebuilt.error());
  if (std::optional<std::string> refused = balance_error_answer(call.dispatcher.marks)) {
    answer_add_line(call.answer, std::move(*refused));
    return false;
  }
  return true;
}

std::string form_line(const FormEntry& entry, bool features) {
  std::string line = entry.name;
  // Counts characters, not bytes, so that Cyrillic names line up too. A name of 7 characters gets
  // 2 blanks, one of 12 gets 1.
  const std::size_t length = utf8_length(line);
  line.append(length < kNameColumn ? kNameColumn - length : 1, ' ');
  if (features) {
    line += "  ";
    if (is_blank(entry.name)) {
      line.append(11, ' ');
    } else {
      line += "N";
      for (std::size_t k = 0; k < kFeatureCount; ++k) {
        line += entry.features[k] != 0 ? kFeatureLetters[k] : "-";
      }
    }
    line += "  ";
  }
  // A form without a title is listed with "?" in its place.
  line += is_blank(entry.title) ? std::string("?") : entry.title;
  return line;
}

}  // namespace

Status f_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  const UserRights* requester = call.requester;
  // The requester is tested before the rights are read, since allows_all takes a reference.
  if (requester == nullptr) {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return {};
  }
  const bool all = allows_all(*requester);
  answer_add_line(call.answer, all ? std::string("Все фоpмы")
                                   : fmt::format("Фоpмы, доступные пользователю {}",
                                                 requester->name));
  // Only leading blanks are trimmed, so "+" must be the last character; with a trailing blank the
  // plain list is given.
  const bool features = trim_leading_blanks(call.args) == "+";
  if (features) {
    if (balances_need_rebuild(dispatcher)) {
      if (auto rebuilt = rebuild_balance_for_request(dispatcher); !rebuilt) {
        return fail(std::move(rebuilt.error()));
      }
    }
    if (dispatcher.services.form_runner && dispatcher.services.form_list) {
      // The flags are refreshed inside the shared list, after the rebuild and before the loop
      // reads them.
      refresh_form_features(*dispatcher.services.form_runner,
                            dispatcher.services.form_list->entries);
    }
  }
  // An empty rights list ends the answer after the heading.
  if (!dispatcher.services.form_list || requester->forms.empty()) return {};
  for (const FormEntry& entry : dispatcher.services.form_list->entries) {
    if (entry.name.empty()) continue;
    // Coefficient headings and files stand in the same list but are not shown as forms, not even
    // to a user who may run all of them.
    if (entry.kind == kCoefficientHeadingKind || entry.kind == kCoefficientFileKind) continue;
    if (!all && std::ranges::find(requester->forms, entry.name) == requester->forms.end()) continue;
    answer_add_line(call.answer, form_line(entry, features));
  }
  return {};
}

// The text after the letter must not be empty, although the run itself uses only the program lines
// of the request. The right is checked before the file is written, so a refused request leaves
// nothing on disk.
Status g_directive(DirectiveCall& call) {
  const std::optional<FormRequest> form = parse_form_request(call);
  if (!form) return {};
  if (!allows_all(*call.requester)) {
    answer_add_line(call.answer, "E-03: нет пpава на использование диpективы G");
    return {};
  }
  // The program goes to a file of its own in the server's folder: no later build can list it as
  // a form, and the request's rollback has nothing of the base to put back.
  const auto path =
      write_request_program(call.dispatcher.settings.data_dir, call.request.header.program_lines);
  if (!path) {
    answer_add_line(call.answer, "E-34: не могу создать TEMP~~~~.RPT");
    return {};
  }
  const Result<bool> ready = balances_ready(call);
  // The file is removed whether the run took place, was refused or the rebuild failed; that is why
  // the error is returned only after the removal.
  if (ready && *ready) (void)run_for_request(call, *form, &*path, call.answer);
  remove_request_program(*path);
  if (!ready) return std::unexpected(ready.error());
  return {};
}

// The right and the balances are checked before the cache, so a stored answer is not given to a
// user without the right or while a balance error stands.
Status r_directive(DirectiveCall& call) {
  const std::optional<FormRequest> form = parse_form_request(call);
  if (!form) return {};
  const UserRights& requester = *call.requester;
  if (!allows_all(requester) &&
      std::ranges::find(requester.forms, form->name) == requester.forms.end()) {
    answer_add_line(call.answer, fmt::format("E-03: нет пpава на запуск фоpмы {}", form->name));
    return {};
  }
  const Result<bool> ready = balances_ready(call);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return {};
  BasicDispatcher& dispatcher = call.dispatcher;
  const RequestHeader& header = call.request.header;
  if (header.cache_allowed) {
    const FormResponseCache& cache =
        loaded_cache(dispatcher.services.response_cache, dispatcher.settings.data_dir);
    // The form text decides whether caching applies, but the answer is looked up by the whole
    // request line.
    if (cache_enabled_for(cache, form->text)) {
      // Kept as the file's bytes: the answer is written out as it was read, never decoded.
      if (std::optional<Bytes> cached = cache_lookup_bytes(cache, header.line_text)) {
        answer_append_cp866_text(call.answer, std::move(*cached));
        return {};
      }
    }
  }
  // The null program selects the stored form.
  const std::int64_t ticks = run_for_request(call, *form, nullptr, call.answer);
  // The cache is fetched again after the run, which may have invalidated it.
  FormResponseCache& store =
      loaded_cache(dispatcher.services.response_cache, dispatcher.settings.data_dir);
  CacheSnapshotHook hook;
  // The hook stays empty unless the open batch has a snapshot.
  if (dispatcher.batch && dispatcher.batch->snapshot) hook = dispatcher.batch->snapshot_hook;
  // cache_allowed governs only the lookup above; the store is called without regard to it. Ticks
  // below zero are raised to 0 first, because the cast would turn -1 into 18446744073709551615.
  cache_store(store, header.line_text, header.directive_column, form->text,
              CachedAnswer{call.answer.lines, call.answer.pending},
              static_cast<std::uint64_t>(std::max<std::int64_t>(ticks, 0)), hook,
              dispatcher.settings.cache_bounds);
  return {};
}

}  // namespace qor

// Directive %: the profiler's report, the reset of its counters, or the time profile of one
// file line by line.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "core/directives/directives.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/base_file_reader.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/request_run.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_library.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/lang/expr/builtin_row.hpp"
#include "shared/lang/program/program.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/profiler/profile_report.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace {

// A coefficient program of the operation kinds: the upper-cased program name of a posting line,
// its create-document flag and its program; the first node of each (name, flag) in preorder,
// ordered by name bytes, then the flag.
struct CoefficientProgram {
  // Upper-cased; a typed argument is compared with it ignoring case, and file_profile adds .RPT to
  // it to reach the source.
  std::string name;
  // Entries with the flag set stay in the list, but both the full report and the time profile of
  // one file pass over them.
  bool create_document = false;
  std::shared_ptr<const CompiledProgram> program;
};
std::vector<CoefficientProgram> coefficient_programs(const DispatcherKnowledge& knowledge);

// The programs of the form runner the time profiles read; null when there is none.
std::shared_ptr<const CompiledProgram> profiled_library(DispatcherServices& services);
std::shared_ptr<const CompiledProgram> profiled_prologue(DispatcherServices& services);
// The compiled form of that name as typed, or the E-26 line that tells why there is none.
std::expected<std::shared_ptr<const CompiledProgram>, std::string> profiled_form(
    DispatcherServices& services, std::string_view name);

constexpr std::string_view kProfilingOff = "E-65: пpофилиpование выключено, так как есть файл {}";
constexpr std::string_view kResetDone = "счетчики пpофилеpа обнулены";
constexpr std::string_view kLibraryName = "LIBRARY";
constexpr std::string_view kFirstName = "FIRST";
// The two time kinds given to collect_profile_rows: FIRST and the named forms are read with
// kTimeTotal, the library and the coefficient programs with kTimeRun.
constexpr int kTimeTotal = 0;
constexpr int kTimeRun = 1;

bool ends_with_separator(const std::string& path) {
  return !path.empty() && (path.back() == '\\' || path.back() == '/');
}

// The marker's path as the answer shows it: a backslash between the folder and the name.
std::string marker_path(const std::filesystem::path& data_dir) {
  std::string dir = platform::path_text(data_dir);
  if (!ends_with_separator(dir)) dir += '\\';
  return dir + std::string(kNoProfileMarker);
}

// The source decoded from CP866. A file that cannot be read gives an empty list and no error, so
// the profile is still requested from its rows.
std::vector<std::string> source_lines(const std::filesystem::path& data_dir,
                                      const std::string& file) {
  auto bytes = platform::read_file(base_file_path(data_dir, file));
  if (!bytes) return {};
  return cp866_to_lines(*bytes);
}

// The names are compared exactly, so a caller must pass the name as the rows spell it, not as the
// user typed it. The order of the rows is kept.
std::vector<ProfileRow> rows_of_file(const std::vector<ProfileRow>& rows, const std::string& file) {
  std::vector<ProfileRow> out;
  for (const ProfileRow& row : rows) {
    if (row.file == file) out.push_back(row);
  }
  return out;
}

// Cuts at the last dot only: A.B.LIB gives A.B, and a name with no dot comes back whole.
std::string without_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// Completes the input and appends the profile to what `out` already holds. Callers leave
// source_lines empty, since it is read here; `library` tells that the name already carries its
// extension, while any other name gets .RPT added. It dereferences the profiler's data, so
// profiling must be enabled.
void file_profile(BasicDispatcher& d, FileProfileInput input, bool library,
                  std::vector<std::string>& out) {
  const std::string file = library ? input.name : input.name + ".RPT";
  input.source_lines = source_lines(d.settings.data_dir, file);
  auto lines = file_time_profile(*d.services.profile.data, input);
  out.insert(out.end(), lines.begin(), lines.end());
}

// Resolves the argument in a fixed order: the word LIBRARY, a library file, a coefficient program,
// FIRST, a form of the list. The first match answers and returns, so a form that shares its name
// with an earlier kind is not reached. A name that matches nothing ends as the line from
// profiled_form.
void library_time_profile(BasicDispatcher& d, std::string_view arg, std::vector<std::string>& out) {
  const auto library = profiled_library(d.services);
  if (eq_ignore_case(arg, kLibraryName)) {
    if (!library) {
      out.push_back(fmt::format(fmt::runtime(kFormMissing), kLibraryName));
      return;
    }
    out.push_back("Вpеменной пpофиль LIBRARY.RPT и всех *.LIB пpи пеpесчете");
    out.push_back("Каждая команда учтена один раз; файлы с нулевым временем также показаны.");
    const auto rows = collect_profile_rows(*library, kTimeRun);
    // Several rows may carry the same file; the set reduces them to one name each and puts the
    // files in byte order.
    std::set<std::string> names;
    for (const ProfileRow& row : rows) {
      if (row.library && !row.file.empty()) names.insert(row.file);
    }
    for (const std::string& name : names) {
      out.push_back("");
      file_profile(d, {name, rows_of_file(rows, name), true, 0, true, {}}, true, out);
    }
    return;
  }
  if (library) {
    const auto rows = collect_profile_rows(*library, kTimeRun);
    // Typing common or common.lib finds the rows of COMMON.LIB. The row's own spelling goes on to
    // rows_of_file, whose comparison is exact; the typed text would match no row there when its
    // case differs or the extension is left out.
    for (const ProfileRow& row : rows) {
      if (eq_ignore_case(row.file, arg) || eq_ignore_case(without_extension(row.file), arg)) {
        file_profile(d, {row.file, rows_of_file(rows, row.file), true, 0, true, {}}, true, out);
        return;
      }
    }
  }
  for (const CoefficientProgram& p : coefficient_programs(d.knowledge)) {
    if (p.create_document || !eq_ignore_case(p.name, arg)) continue;
    file_profile(d,
                 {p.name,
                  collect_profile_rows(*p.program, kTimeRun),
                  true,
                  profile_file_runs(*d.services.profile.data, p.name),
                  false,
                  {}},
                 false, out);
    return;
  }
  if (eq_ignore_case(arg, kFirstName)) {
    const auto prologue = profiled_prologue(d.services);
    if (!prologue) {
      out.push_back(fmt::format(fmt::runtime(kFormMissing), arg));
      return;
    }
    file_profile(
        d, {std::string(arg), collect_profile_rows(*prologue, kTimeTotal), false, 0, false, {}},
        false, out);
    return;
  }
  auto form = profiled_form(d.services, arg);
  if (!form) {
    out.push_back(std::move(form.error()));
    return;
  }
  file_profile(d, {std::string(arg), collect_profile_rows(**form, kTimeTotal), false, 0, false, {}},
               false, out);
}

std::vector<std::string> full_report(BasicDispatcher& d) {
  ProfileReportInput input;
  input.instruction_name = profile_name;
  input.builtin_name = builtin_profile_name;
  for (const CoefficientProgram& p : coefficient_programs(d.knowledge)) {
    if (p.create_document) continue;
    // Library time is left out here; the report receives the library's rows separately below. Rows
    // of 5 and 3 from the program itself and 7 from a library give 8.
    std::uint64_t own = 0;
    for (const ProfileRow& row : collect_profile_rows(*p.program, kTimeRun)) {
      if (!row.library) own += row.time;
    }
    input.coefficient_files.push_back({p.name, own});
  }
  if (const auto library = profiled_library(d.services)) {
    input.library_rows = collect_profile_rows(*library, kTimeRun);
  }
  return profiler_report(*d.services.profile.data, input);
}

}  // namespace

namespace {

std::vector<CoefficientProgram> coefficient_programs(const DispatcherKnowledge& knowledge) {
  std::vector<CoefficientProgram> out;
  if (!knowledge.cas_tree) return out;
  std::set<std::pair<std::string, bool>> seen;
  for (const std::size_t index : cas_preorder(*knowledge.cas_tree)) {
    const auto& compiled = knowledge.cas_tree->node(index).compiled;
    if (!compiled || !compiled->program) continue;
    std::string name = profile_upper(compiled->program_name);
    // The name is upper-cased before this test, so abc and ABC with the same flag count as one
    // program and the later node is dropped. The set takes a copy, which leaves the name intact
    // for the move below.
    if (!seen.emplace(name, compiled->create_document).second) continue;
    out.push_back({std::move(name), compiled->create_document, compiled->program});
  }
  std::sort(out.begin(), out.end(), [](const CoefficientProgram& a, const CoefficientProgram& b) {
    return std::tie(a.name, a.create_document) < std::tie(b.name, b.create_document);
  });
  return out;
}

std::shared_ptr<const CompiledProgram> profiled_library(DispatcherServices& services) {
  if (!services.form_runner) return nullptr;
  return load_library(*services.form_runner);
}

std::shared_ptr<const CompiledProgram> profiled_prologue(DispatcherServices& services) {
  if (!services.form_runner) return nullptr;
  return load_first_rpt(*services.form_runner);
}

// An unlisted name and a missing runner give the same refusal, and the runner is asked for a
// program only after both tests. A listed form that yields no program gets the other text,
// kFormBroken.
std::expected<std::shared_ptr<const CompiledProgram>, std::string> profiled_form(
    DispatcherServices& services, std::string_view name) {
  const bool listed =
      services.form_list &&
      std::any_of(services.form_list->entries.begin(), services.form_list->entries.end(),
                  [&](const FormEntry& entry) { return eq_ignore_case(entry.name, name); });
  if (!listed || !services.form_runner) {
    return std::unexpected(fmt::format(fmt::runtime(kFormMissing), name));
  }
  SharedProgram program = find_compiled_form(*services.form_runner, std::string(name));
  if (!program) return std::unexpected(fmt::format(fmt::runtime(kFormBroken), name));
  return program;
}

}  // namespace

// Refusals come before any work: first the right, then profiling itself, which the later steps
// need because they dereference the profiler's data. The reset is handled before the balances, so
// it starts no rebuild.
Status profile_directive(DirectiveCall& call) {
  BasicDispatcher& d = call.dispatcher;
  // The U right comes first: the answer about profiling names the server's data directory.
  if (call.requester->admin == 0) {
    answer_add_line(call.answer, std::string(kNoRightU));
    return {};
  }
  if (!d.services.profile.enabled()) {
    answer_append(call.answer,
                  fmt::format(fmt::runtime(kProfilingOff), marker_path(d.settings.data_dir)));
    return {};
  }
  std::string_view arg = call.args;
  while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
  // Only leading blanks were removed, so a minus followed by a blank is no reset and is looked up
  // as a file name.
  if (arg == "-") {
    profiler_reset(*d.services.profile.data);
    answer_append(call.answer, kResetDone);
    return {};
  }
  // Rebuilding first lets the counters and times read below include whatever this rebuild adds to
  // them.
  if (balances_need_rebuild(d)) {
    auto rebuilt =
        rebuild_balance_for_request(d, posting_bound(call.run, d.settings.request_seconds));
    if (!rebuilt) return fail(std::move(rebuilt.error()));
  }
  // A rebuild that succeeds may still leave an error in the marks; its line then takes the place
  // of the profile.
  if (auto error = balance_error_answer(d.marks)) {
    answer_add_line(call.answer, std::move(*error));
    return {};
  }
  std::vector<std::string> lines;
  if (arg.empty()) {
    lines = full_report(d);
  } else {
    library_time_profile(d, arg, lines);
  }
  answer_extend(call.answer, std::move(lines));
  return {};
}

}  // namespace qor

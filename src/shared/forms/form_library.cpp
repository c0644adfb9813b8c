/*
 * Compiles the texts that surround a form and joins them into one runnable program.
 * build_form_program drives this for a runner: it takes the prologue and the library from the
 * runner's slots, which load_first_rpt and load_library fill on first success, and places them
 * behind the form. compile_library reads the same library files without a runner and in plain
 * mode, and stops at the first error where load_library skips a broken *.LIB file.
 */
#include "shared/forms/form_library.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/file_names.hpp"
#include "shared/forms/form_sources.hpp"
#include "shared/error.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

// The glue of a linked program, compiled in plain mode.
const std::vector<std::string> kHeadCall = {"call ' _FIRST_ '"};
const std::vector<std::string> kPrologueStart = {"stop", ": _FIRST_ "};
const std::vector<std::string> kPrologueEnd = {"return"};
const std::vector<std::string> kLibraryStart = {"stop"};

CompiledProgram compile_glue(const std::vector<std::string>& lines) {
  CompileResult program = compile_coefficient(lines, kPlainMode, nullptr);
  // The glue texts are constants of this file, so a failure here cannot come from a user's form
  // and there is no caller to report it to.
  if (!program) panic("the glue of linked forms does not compile: " + program.error().display());
  return std::move(*program);
}

bool has_lib_extension(std::string_view name) {
  // The last dot counts: "A.B.LIB" has the extension "LIB", while "A.LIB.OLD" has "OLD" and is
  // passed over.
  const std::size_t dot = name.rfind('.');
  // ".LIB" alone is a name without extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  return eq_ignore_case(name.substr(dot + 1), kLibraryExtension);
}

std::string library_error(const std::filesystem::path& path, const CompileError& error) {
  return fmt::format("{}: {}", platform::path_text(path), error.display());
}

}  // namespace

Result<std::vector<std::filesystem::path>> collect_lib_files(const std::filesystem::path& dir) {
  auto listing = platform::list_directory(dir);
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::filesystem::path> files;
  for (const platform::DirEntry& entry : *listing) {
    if (!has_lib_extension(entry.name)) continue;
    std::filesystem::path path = dir / entry.name;
    // A folder or device named *.LIB would stop every build; only regular files are libraries.
    auto info = platform::file_info(path);
    if (!info || info->type != platform::EntryType::kFile) continue;
    files.push_back(std::move(path));
  }
  // The directory listing promises no order, so sorting keeps the link order repeatable. The
  // comparison is by code unit: "B.LIB" comes before "a.LIB".
  std::ranges::sort(files, [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return files;
}

SharedProgram load_first_rpt(FormRunner& runner) {
  if (runner.prologue) return runner.prologue;
  CompileResult program = compile_source_file(runner.data_dir / std::string(kFirstRptFile),
                                              runner_account_checker(runner), runner.profile);
  if (!program) return nullptr;
  runner.prologue = std::make_shared<const CompiledProgram>(std::move(*program));
  return runner.prologue;
}

SharedProgram load_library(FormRunner& runner) {
  if (runner.library) return runner.library;
  CompileResult library = compile_source_file(runner.data_dir / std::string(kLibraryRptFile),
                                              runner_account_checker(runner), runner.profile);
  if (!library) return nullptr;
  auto files = collect_lib_files(runner.data_dir);
  // A failed listing leaves the slot empty although LIBRARY.RPT compiled, so a library without its
  // *.LIB parts is not kept.
  if (!files) return nullptr;
  for (const std::filesystem::path& path : *files) {
    CompileResult part = compile_source_file(path, runner_account_checker(runner), runner.profile);
    if (part) append_program(*library, *part);
  }
  // The parts are joined in a local program first; once in the slot it is const and may be shared.
  runner.library = std::make_shared<const CompiledProgram>(std::move(*library));
  return runner.library;
}

Result<SharedProgram> compile_library(const std::filesystem::path& data_dir) {
  const std::filesystem::path head = data_dir / std::string(kLibraryRptFile);
  // A missing head file is a success with a null program, and the *.LIB files are then not looked
  // at.
  if (!platform::file_info(head)) return SharedProgram();
  CompileResult library = compile_source_file_bare(head);
  if (!library) return fail(library_error(head, library.error()), ErrorKind::kInvalidData);
  auto files = collect_lib_files(data_dir);
  if (!files) return std::unexpected(files.error());
  for (const std::filesystem::path& path : *files) {
    CompileResult part = compile_source_file_bare(path);
    if (!part) return fail(library_error(path, part.error()), ErrorKind::kInvalidData);
    link_after_stop(*library, *part);
  }
  return std::make_shared<const CompiledProgram>(std::move(*library));
}

CompiledProgram build_form_program(FormRunner& runner, CompiledProgram form) {
  const SharedProgram prologue = load_first_rpt(runner);
  const SharedProgram library = load_library(runner);
  // Without a prologue the head is compiled from no lines, because a call of " _FIRST_ " would
  // have no label to reach.
  CompiledProgram head = compile_glue(prologue ? kHeadCall : std::vector<std::string>{});
  append_program(head, std::move(form));
  if (prologue) {
    CompiledProgram block = compile_glue(kPrologueStart);
    append_program(block, *prologue);
    // The closing return takes control from the end of FIRST.RPT back to the head call, behind
    // which the form begins.
    append_program(block, compile_glue(kPrologueEnd));
    link_after_stop(head, block);
  }
  if (library) {
    // The leading stop keeps control from running on into the library; its code is reached through
    // its labels.
    CompiledProgram block = compile_glue(kLibraryStart);
    append_program(block, *library);
    link_after_stop(head, block);
  }
  return head;
}

}  // namespace qor

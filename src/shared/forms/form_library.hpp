// The prologue and the library of the forms, and the linking of a compiled form with both. The
// prologue FIRST.RPT runs before the first statement of every form; the library (LIBRARY.RPT and
// every *.LIB file of the data directory, in byte order of their names) is placed behind the
// form so that it can call the library's labels. A linked program reads: [call of " _FIRST_ "],
// the form, [stop, label " _FIRST_ ", FIRST.RPT, return], [stop, the library].
#pragma once

#include <filesystem>
#include <vector>

#include "shared/error.hpp"
#include "shared/forms/form_runner.hpp"

namespace qor {

// The runner's prologue, compiled into its slot on first success; none (silently) when
// FIRST.RPT is missing or does not compile, so that the next call tries again.
SharedProgram load_first_rpt(FormRunner& runner);
// The runner's library, compiled into its slot when empty: none while LIBRARY.RPT is missing or
// does not compile; a *.LIB file that does not compile is left out.
SharedProgram load_library(FormRunner& runner);

// LIBRARY.RPT with the *.LIB files joined after stops, for the dispatcher and the posting
// descriptions: none without LIBRARY.RPT; the first file that does not compile fails with
// "<path>: <line>:<position> <message>".
Result<SharedProgram> compile_library(const std::filesystem::path& data_dir);

// The library files of the folder: regular files whose extension is LIB in any letter case,
// sorted by name byte for byte. Anything else of that name (a folder, a device) is skipped.
Result<std::vector<std::filesystem::path>> collect_lib_files(const std::filesystem::path& dir);

// A new program: the form, taken over, linked with the runner's prologue and library.
CompiledProgram build_form_program(FormRunner& runner, CompiledProgram form);

}  // namespace qor

// Directive %: a user with the U right reads the profiler's report (the letter alone), resets
// its counters ("%-", blanks allowed before the minus) or reads the line-by-line time profile of
// one file (any other argument: LIBRARY, a library file, a coefficient file, FIRST or a form).
// Refusals and missing files are answer lines; the handler fails only when the rebuild it runs
// for stale balances fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher/dispatch.hpp"
#include "shared/lang/program/program.hpp"

namespace qor {

Status profile_directive(DirectiveCall& call);

// A coefficient program of the operation kinds: the upper-cased program name of a posting line,
// its create-document flag and its program; the first node of each (name, flag) in preorder,
// ordered by name bytes, then the flag.
struct CoefficientProgram {
  std::string name;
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

}  // namespace qor

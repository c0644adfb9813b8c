// Compiled programs of the form language: the instructions, the label map, the compiled operand
// expressions and the nine feature flags; the compile error; and the operations that stamp a
// program with its source file and join programs (forms with their prologue and libraries,
// posting descriptions with their program files). A program is built once and then only read;
// joining copies instructions into the target and shares their profiles. Misuse (patching an
// instruction that is no jump, stamping a program whose profiles are already shared) is a broken
// invariant and stops the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/lang/expr/source_place.hpp"
#include "shared/lang/program/instructions.hpp"

namespace qor {

inline constexpr std::size_t kFeatureCount = 9;

// Feature flags, in order: the program calls GED, SED, CT, USER, F1 or F2; it uses the variable
// MF, DF, DL, ML.
enum class ProgramFeature : std::uint8_t {
  kGed,
  kSed,
  kCt,
  kUser,
  kF1F2,
  kMF,
  kDF,
  kDL,
  kML,
};

using FeatureFlags = std::array<std::uint8_t, kFeatureCount>;

struct CompiledProgram {
  std::vector<CoefficientInstruction> instructions;
  // Label name exactly as written -> index of its Label instruction; the first definition wins.
  std::unordered_map<std::string, std::size_t> labels;
  // Operand text -> its compiled expression, compiled once per text.
  std::unordered_map<std::string, CompiledExprPtr> expressions;
  FeatureFlags features{};
};

struct CompileError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t position = 0;

  bool operator==(const CompileError&) const = default;
  // "{line}:{position} {message}"; a message that begins with a blank keeps it. Callers that
  // want one blank only join the place with join_place (source_place.hpp).
  std::string display() const;
  // CompileError { line: 1, position: 6, message: "..." }
  std::string debug() const;
};

CompileError compile_error_new(std::uint64_t line, std::uint64_t position, std::string message);

// Sets the target of a Jump or JumpUnless; any other instruction or index stops the program.
void patch_jump_target(std::vector<CoefficientInstruction>& instructions, std::size_t index,
                       std::size_t target);

// Writes the file name of `path`, each instruction's line and the library flag (a LIB extension,
// or the name LIBRARY.RPT, in any ASCII letter case) into every profile. Call it before linking.
void stamp_source_file(CompiledProgram& program, const std::filesystem::path& path);
// The library flag of a source file name as stamp_source_file decides it.
bool is_library_source(const std::filesystem::path& path);

// Appends copies of `other`'s instructions with their links shifted, adds its labels (an existing
// label wins) and expressions, ORs the features, and resolves the labels of GOTO and CALL again.
void append_program(CompiledProgram& program, const CompiledProgram& other);
// The same, taking the instructions of a program handed over instead of copying them.
void append_program(CompiledProgram& program, CompiledProgram&& other);
// Appends a STOP first, so that running off the end of `program` stops before `other`'s code.
void link_after_stop(CompiledProgram& program, const CompiledProgram& other);

// The label a GOTO or CALL reaches: the name trimmed of blanks; an exact name first, else the
// lowest-index label whose trimmed name equals it ignoring ASCII letter case.
std::optional<std::size_t> find_label(const CompiledProgram& program, std::string_view name);
// Gives every GOTO and CALL the label instruction it reaches (find_label), none when missing.
void resolve_labels(CompiledProgram& program);

// Every link of the program lies inside it (a target may equal the instruction count, heads lie
// below it) and every resolved label names a Label instruction.
bool links_in_range(const CompiledProgram& program);

}  // namespace qor

/*
 * Joins compiled programs into one, looks labels up, marks profile records with their source file
 * and checks that links stay inside the program. Links are plain indexes, so appending moves those
 * of the added instructions by the old instruction count, merges the labels and then resolves
 * every GOTO and CALL again. Stamping has to come before a program is appended by copy, because
 * the copy shares the profile records and stamping refuses shared ones.
 */
#include "shared/lang/program/program.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "platform/path_text.hpp"
#include "shared/encoding.hpp"
#include "shared/error.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// Changes A to Z only, so the bytes of a multibyte UTF-8 character pass unchanged; Cyrillic names
// therefore match only in the same case.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// An empty link stays empty, since "no target" has a meaning of its own at run time.
void shift(InstructionLink& link, std::size_t base) {
  if (link) *link += base;
}

// With 10 instructions already in place, a target of 4 becomes 14. A target equal to the count of
// the added program moves to the new end in the same way. Goto and Call are left out because
// resolve_labels computes their links afresh; a new payload with a link has to be added here.
void shift_links(InstructionKind& kind, std::size_t base) {
  std::visit(instr::Overloaded{
                 [base](instr::Jump& p) { shift(p.target, base); },
                 [base](instr::JumpUnless& p) { shift(p.target, base); },
                 [base](instr::ForHead& p) { shift(p.exit, base); },
                 [base](instr::ForEnd& p) { p.head += base; },
                 [base](instr::AccountLoop& p) { shift(p.end, base); },
                 [base](instr::AccountLoopEnd& p) { shift(p.head, base); },
                 [base](instr::WhileEnd& p) { p.head += base; },
                 [](auto&) {},
             },
             kind);
}

// Looks labels up the way find_label does, with the case-folded names indexed once.
class LabelIndex {
 public:
  // Keeps a reference to the program, which must outlive the index; labels added later are missing
  // from the folded names.
  explicit LabelIndex(const CompiledProgram& program) : program_(program) {
    for (const auto& [name, index] : program.labels) {
      std::string folded(trim_blanks(name));
      for (char& c : folded) c = ascii_lower(c);
      auto [it, added] = folded_.emplace(std::move(folded), index);
      // When several names differ only in case, the lowest index wins, so the result does not
      // depend on the order in which the labels are walked.
      if (!added && index < it->second) it->second = index;
    }
  }

  std::optional<std::size_t> find(std::string_view name) const {
    const std::string_view trimmed = trim_blanks(name);
    // The exact spelling goes first. With "Total" at 7 and "TOTAL" at 3, "Total" finds 7, while
    // "total" falls through to the folded names and finds 3.
    if (auto it = program_.labels.find(std::string(trimmed)); it != program_.labels.end()) {
      return it->second;
    }
    std::string folded(trimmed);
    for (char& c : folded) c = ascii_lower(c);
    if (auto it = folded_.find(folded); it != folded_.end()) return it->second;
    return std::nullopt;
  }

 private:
  const CompiledProgram& program_;
  std::unordered_map<std::string, std::size_t> folded_;
};

// Equality is allowed, because a target equal to the count is the end of the program.
bool link_ok(const InstructionLink& link, std::size_t count) { return !link || *link <= count; }

}  // namespace

std::string CompileError::display() const { return place_message(line, position, message); }

std::string CompileError::debug() const {
  return fmt::format("CompileError {{ line: {}, position: {}, message: \"{}\" }}", line, position,
                     message);
}

// The arguments come in another order than the fields, where the message stands first.
CompileError compile_error_new(std::uint64_t line, std::uint64_t position, std::string message) {
  return CompileError{std::move(message), line, position};
}

// Fills in a forward jump once its target is known. The target is not checked, so it may name an
// instruction still to be added. Only Jump and JumpUnless are accepted, and only the payload
// changes, not the compact op.
void patch_jump_target(std::vector<CoefficientInstruction>& instructions, std::size_t index,
                       std::size_t target) {
  if (index >= instructions.size()) panic("внутренняя ошибка компилятора: нет такой команды");
  InstructionKind& kind = instructions[index].kind;
  if (auto* jump = std::get_if<instr::Jump>(&kind)) {
    jump->target = target;
  } else if (auto* jump_unless = std::get_if<instr::JumpUnless>(&kind)) {
    jump_unless->target = target;
  } else {
    panic("внутренняя ошибка компилятора: команда не является переходом");
  }
}

// Looks at the file name alone, never the folder: "Sales.LIB" and "Library.RPT" are libraries,
// while a file named just ".lib" has no extension and is not.
bool is_library_source(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // extension() already leaves out a leading dot and the names "." and "..".
  if (eq_ignore_ascii_case(platform::path_text(name.extension()), ".lib")) return true;
  return eq_ignore_ascii_case(platform::path_text(name), "library.rpt");
}

namespace {

// The file name as text; bytes that are no UTF-8 become U+FFFD.
std::string file_name_text(const std::filesystem::path& path) {
  const std::string raw = platform::path_text(path.filename());
  std::string name;
  std::size_t pos = 0;
  while (pos < raw.size()) utf8_append(utf8_next(raw, pos), name);
  return name;
}

}  // namespace

void stamp_source_file(CompiledProgram& program, const std::filesystem::path& path) {
  const std::string name = file_name_text(path);
  const bool library = is_library_source(path);
  for (CoefficientInstruction& instruction : program.instructions) {
    if (!instruction.profile) continue;  // a program compiled without profile records
    // Writing through a shared record would also change the file and line of the other program
    // that holds it.
    if (instruction.profile.use_count() > 1) {
      panic("внутренняя ошибка: профиль команды уже разделён с другой программой");
    }
    instruction.profile->file = name;
    instruction.profile->line = instruction.line;
    instruction.profile->library = library;
  }
}

namespace {

// The instructions of `other` copied, or taken over when it is handed over whole.
template <class Other>
void append_from(CompiledProgram& program, Other&& other) {
  // Has to be read before the first push_back: it is both the index of the first added instruction
  // and the shift of every link.
  const std::size_t base = program.instructions.size();
  program.instructions.reserve(base + other.instructions.size());
  for (auto& instruction : other.instructions) {
    // Other is deduced as a const reference for the copying overload and as a plain type for the
    // moving one, so constness tells the two apart.
    if constexpr (std::is_const_v<std::remove_reference_t<Other>>) {
      program.instructions.push_back(clone_instruction(instruction));
    } else {
      program.instructions.push_back(std::move(instruction));
    }
    shift_links(program.instructions.back().kind, base);
    // The compact op holds a link of its own, which has to move together with the one in the
    // payload.
    shift_compact_link(program.instructions.back().compact, base);
  }
  // emplace keeps a name that is already there, so the label of `program` wins over the same name
  // in `other`, for the GOTOs of `other` too.
  for (const auto& [name, index] : other.labels) program.labels.emplace(name, index + base);
  for (const auto& [text, expr] : other.expressions) program.expressions.emplace(text, expr);
  for (std::size_t i = 0; i < kFeatureCount; ++i) program.features[i] |= other.features[i];
  // Comes last, when all labels are merged. It also covers the earlier instructions, so a GOTO in
  // `program` can now reach a label that only `other` has.
  resolve_labels(program);
}

}  // namespace

void append_program(CompiledProgram& program, const CompiledProgram& other) {
  append_from(program, other);
}

void append_program(CompiledProgram& program, CompiledProgram&& other) {
  append_from(program, std::move(other));
}

void link_after_stop(CompiledProgram& program, const CompiledProgram& other) {
  CoefficientInstruction stop;
  // The STOP keeps the first program from running on into the second. With 10 instructions, a jump
  // to the end (target 10) now lands on the STOP at index 10, and `other` begins at 11.
  stop.kind = instr::Stop{};
  stop.profile = new_instruction_profile(profile_code(stop.kind));
  stop.line = 0;
  stop.position = 0;
  program.instructions.push_back(std::move(stop));
  append_program(program, other);
}

std::optional<std::size_t> find_label(const CompiledProgram& program, std::string_view name) {
  // The exact name is the common case; the case-folded index is built only when it misses.
  if (const auto it = program.labels.find(std::string(trim_blanks(name)));
      it != program.labels.end()) {
    return it->second;
  }
  // The index is built anew on each miss; resolve_labels builds it once for the whole program.
  return LabelIndex(program).find(name);
}

void resolve_labels(CompiledProgram& program) {
  const LabelIndex index(program);
  for (CoefficientInstruction& instruction : program.instructions) {
    if (auto* jump = std::get_if<instr::Goto>(&instruction.kind)) {
      // Overwrites the earlier result, also with none when no label matches.
      jump->resolved = index.find(jump->label);
    } else if (auto* call = std::get_if<instr::Call>(&instruction.kind)) {
      call->resolved = index.find(call->label);
    }
  }
}

bool links_in_range(const CompiledProgram& program) {
  const std::size_t count = program.instructions.size();
  // Stricter than link_ok: a resolved label must be a real Label instruction, so the end of the
  // program does not pass. An unresolved name does.
  auto is_label = [&](const InstructionLink& link) {
    return !link || (*link < count &&
                     std::holds_alternative<instr::Label>(program.instructions[*link].kind));
  };
  for (const CoefficientInstruction& instruction : program.instructions) {
    const bool ok = std::visit(
        instr::Overloaded{
            [&](const instr::Jump& p) { return link_ok(p.target, count); },
            [&](const instr::JumpUnless& p) { return link_ok(p.target, count); },
            [&](const instr::ForHead& p) { return link_ok(p.exit, count); },
            [&](const instr::ForEnd& p) {
              // A loop end has to point at the head of its own kind, so being in range is not
              // enough.
              return p.head < count &&
                     std::holds_alternative<instr::ForHead>(program.instructions[p.head].kind);
            },
            [&](const instr::AccountLoop& p) { return link_ok(p.end, count); },
            [&](const instr::AccountLoopEnd& p) {
              // No head is valid here, for a loop end without an open loop.
              return !p.head || (*p.head < count && std::holds_alternative<instr::AccountLoop>(
                                                        program.instructions[*p.head].kind));
            },
            [&](const instr::WhileEnd& p) {
              return p.head < count &&
                     std::holds_alternative<instr::JumpUnless>(program.instructions[p.head].kind);
            },
            [&](const instr::Goto& p) { return is_label(p.resolved); },
            [&](const instr::Call& p) { return is_label(p.resolved); },
            [](const auto&) { return true; },
        },
        instruction.kind);
    if (!ok) return false;
  }
  return true;
}

}  // namespace qor

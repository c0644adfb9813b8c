#include "shared/lang/program/instructions.hpp"

#include <array>

#include "shared/lang/expr/variable_table.hpp"

namespace qor {
namespace {

constexpr auto kKindNames = std::to_array<std::string_view>({
    "Assign",         "FunctionStatement",
    "Jump",           "Goto",
    "JumpUnless",     "ForHead",
    "ForEnd",         "AccountLoop",
    "AccountLoopEnd", "WhileEnd",
    "SortBuffer",     "Error",
    "Call",           "Label",
    "Local",          "Fact",
    "FactQuery",      "RewindFacts",
    "RewindBuffer",   "ArrayDecl",
    "ArrayAll",       "SortArray",
    "CentsPragma",    "CommaPragma",
    "DfPragma",       "PrintLine",
    "PrintStr",       "PrintStrToFile",
    "RenameFile",     "DeleteFile",
    "LoadDir",        "LoadTxt",
    "LoadBin",        "Question",
    "Return",         "ProfileArea",
    "Stop",
});
static_assert(kKindNames.size() == kInstructionKindCount);

// Profile codes of the kinds whose code does not depend on the payload (0 where it does).
constexpr auto kKindCodes = std::to_array<std::uint8_t>({
    0x73, 0x66, 0x67, 0x67, 0x21, 0x8D, 0x8E, 0xB4, 0xB4, 0x8E, 0x74, 0x45, 0x63,
    0x3A, 0x3A, 0x46, 0,    0,    0x42, 0xBE, 0xBE, 0x29, 0,    0,    0xC3, 0x70,
    0xC4, 0xC4, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0x3F, 0x75, 0,    0x78,
});
static_assert(kKindCodes.size() == kInstructionKindCount);

std::atomic<std::uint64_t> next_profile_id{1};

}  // namespace

VariableCode make_variable_code(char32_t first, char32_t second) {
  return VariableCode{first, second, variable_cell(first, second)};
}

VariableCode make_result_aware_code(char32_t first, char32_t second) {
  VariableCode code = make_variable_code(first, second);
  if (first == '$' || first == kResultVariableCode) code.cell = kResultCell;
  return code;
}

std::string_view instruction_kind_name(const InstructionKind& kind) {
  return kKindNames[kind.index()];
}

std::uint8_t profile_code(const InstructionKind& kind) {
  return std::visit(
      instr::Overloaded{
          [](const instr::FactQuery& q) -> std::uint8_t {
            return q.op == 3 ? 0x65 : q.op == 4 ? 0x4E : 0x53;
          },
          [](const instr::RewindFacts& r) -> std::uint8_t { return r.range ? 0x47 : 0x52; },
          [](const instr::CentsPragma& p) -> std::uint8_t { return p.on ? 0xC1 : 0xC2; },
          [](const instr::CommaPragma& p) -> std::uint8_t { return p.on ? 0xBF : 0xC0; },
          [](const instr::ProfileArea& p) -> std::uint8_t { return p.open ? 0x80 : 0x81; },
          [&kind](const auto&) -> std::uint8_t { return kKindCodes[kind.index()]; },
      },
      kind);
}

std::string_view profile_name(std::uint64_t code) {
  // Codes 0x79..0x7F fall outside the 249 entries, as does anything above a byte.
  if (code > 0xFF || (code > 0x78 && code < 0x80)) return "unknown";
  switch (code) {
    case 0x21:
      return "if";
    case 0x23:
      return "loop";
    case 0x3F:
      return "question";
    case 0x42:
      return "rewind buffer";
    case 0x46:
      return "fact";
    case 0x47:
      return "rewind range";
    case 0x4E:
      return "news";
    case 0x52:
      return "rewind facts";
    case 0x53:
      return "search";
    case 0x63:
      return "call";
    case 0x65:
      return "erase";
    case 0x66:
      return "function";
    case 0x67:
      return "goto";
    case 0x70:
      return "print";
    case 0x73:
      return "set var";
    case 0x74:
      return "sort buffer";
    case 0x75:
      return "return";
    case 0x78:
      return "stop";
    case 0x80:
      return "*{{{";
    case 0x81:
      return "*}}}";
    case 0x8D:
      return "inc a, goto";
    case 0x8E:
      return "dec a, goto";
    case 0xB4:
      return "#a";
    case 0xBE:
      return "array %";
    case 0xBF:
      return "comma on";
    case 0xC0:
      return "comma off";
    case 0xC1:
      return "cents on";
    case 0xC2:
      return "cents off";
    case 0xC3:
      return "internal 2";
    case 0xC4:
      return "printstr";
    case 0xC7:
      return "rename";
    case 0xC8:
      return "delete";
    case 0xC9:
      return "loaddir";
    case 0xCA:
      return "loadtxt";
    case 0xCB:
      return "loadbin";
    default:
      return "unknown";
  }
}

std::shared_ptr<InstructionProfile> new_instruction_profile(std::uint64_t code) {
  auto profile = std::make_shared<InstructionProfile>();
  profile->id = next_profile_id.fetch_add(1, std::memory_order_relaxed);
  profile->code = code;
  return profile;
}

std::vector<std::string_view> operand_texts(const CoefficientInstruction& instruction) {
  std::vector<std::string_view> texts;
  std::visit(instr::Overloaded{
                 [&](const instr::Assign& p) { texts.push_back(p.expr); },
                 [&](const instr::FunctionStatement& p) { texts.push_back(p.text); },
                 [&](const instr::JumpUnless& p) { texts.push_back(p.cond); },
                 [&](const instr::ForHead& p) {
                   texts = {p.from, p.to, p.step};
                 },
                 [&](const instr::AccountLoop& p) {
                   if (p.sort_key) texts.push_back(*p.sort_key);
                 },
                 [&](const instr::SortBuffer& p) { texts.push_back(p.key); },
                 [&](const instr::Call& p) { texts.assign(p.args.begin(), p.args.end()); },
                 [&](const instr::RewindFacts& p) {
                   if (p.range) texts = {p.range->first, p.range->second};
                 },
                 [&](const instr::PrintStr& p) { texts.push_back(p.text); },
                 [&](const instr::PrintStrToFile& p) {
                   texts = {p.text, p.file};
                 },
                 [&](const instr::RenameFile& p) {
                   texts = {p.from, p.to};
                 },
                 [&](const instr::DeleteFile& p) { texts.push_back(p.text); },
                 [&](const instr::LoadDir& p) { texts.push_back(p.text); },
                 [&](const instr::LoadTxt& p) { texts.push_back(p.text); },
                 [&](const instr::LoadBin& p) { texts.push_back(p.text); },
                 [&](const instr::Return& p) {
                   if (p.value) texts.push_back(*p.value);
                 },
                 [](const auto&) {},
             },
             instruction.kind);
  return texts;
}

CoefficientInstruction clone_instruction(const CoefficientInstruction& instruction) {
  return instruction;
}

}  // namespace qor

/*
 * Gives the instruction kinds their names and profile codes, resolves the cell of a variable code,
 * makes profile records, and lists the operand texts of an instruction. One table, with a row per
 * kind in the order of the variant, answers the lookups by kind; the kinds whose profile code
 * hangs on the payload bypass its code column. The number that profile_code gives is what
 * new_instruction_profile stores and profile_name turns into words. The process-wide id counter is
 * the sole state that changes here.
 */
#include "shared/lang/program/instructions.hpp"

#include <array>

#include "shared/lang/expr/variable_table.hpp"

namespace qor {
namespace {

// One row per kind: its name as the table in the header writes it, and its profile code when the
// code does not depend on the payload (0 where it does).
struct KindRow {
  std::size_t kind = 0;
  std::string_view name;
  std::uint8_t code = 0;
};

// The kind number comes from the payload type, so a row cannot carry a wrong number; it can only
// stand in the wrong place, which the check after the table catches.
template <class T>
constexpr KindRow kind_row(std::string_view name, std::uint8_t code) {
  return KindRow{kind_index<T>, name, code};
}

// The rows must follow the order of the alternatives in InstructionKind. A new kind needs its row
// at the same position there and here, or the build stops.
constexpr auto kKindRows = std::to_array<KindRow>({
    kind_row<instr::Assign>("Assign", 0x73),
    kind_row<instr::FunctionStatement>("FunctionStatement", 0x66),
    kind_row<instr::Jump>("Jump", 0x67),
    kind_row<instr::Goto>("Goto", 0x67),
    kind_row<instr::JumpUnless>("JumpUnless", 0x21),
    kind_row<instr::ForHead>("ForHead", 0x8D),
    kind_row<instr::ForEnd>("ForEnd", 0x8E),
    kind_row<instr::AccountLoop>("AccountLoop", 0xB4),
    kind_row<instr::AccountLoopEnd>("AccountLoopEnd", 0xB4),
    kind_row<instr::WhileEnd>("WhileEnd", 0x8E),
    kind_row<instr::SortBuffer>("SortBuffer", 0x74),
    kind_row<instr::Error>("Error", 0x45),
    kind_row<instr::Call>("Call", 0x63),
    kind_row<instr::Label>("Label", 0x3A),
    kind_row<instr::Local>("Local", 0x3A),
    kind_row<instr::Fact>("Fact", 0x46),
    kind_row<instr::FactQuery>("FactQuery", 0),
    kind_row<instr::RewindFacts>("RewindFacts", 0),
    kind_row<instr::RewindBuffer>("RewindBuffer", 0x42),
    kind_row<instr::ArrayDecl>("ArrayDecl", 0xBE),
    kind_row<instr::ArrayAll>("ArrayAll", 0xBE),
    kind_row<instr::SortArray>("SortArray", 0x29),
    kind_row<instr::CentsPragma>("CentsPragma", 0),
    kind_row<instr::CommaPragma>("CommaPragma", 0),
    kind_row<instr::DfPragma>("DfPragma", 0xC3),
    kind_row<instr::PrintLine>("PrintLine", 0x70),
    kind_row<instr::PrintStr>("PrintStr", 0xC4),
    kind_row<instr::PrintStrToFile>("PrintStrToFile", 0xC4),
    kind_row<instr::RenameFile>("RenameFile", 0xC7),
    kind_row<instr::DeleteFile>("DeleteFile", 0xC8),
    kind_row<instr::LoadDir>("LoadDir", 0xC9),
    kind_row<instr::LoadTxt>("LoadTxt", 0xCA),
    kind_row<instr::LoadBin>("LoadBin", 0xCB),
    kind_row<instr::Question>("Question", 0x3F),
    kind_row<instr::Return>("Return", 0x75),
    kind_row<instr::ProfileArea>("ProfileArea", 0),
    kind_row<instr::Stop>("Stop", 0x78),
});
// The array takes its size from the rows written, so a missing or an extra row shows up here.
static_assert(kKindRows.size() == kInstructionKindCount);
// Each row sits at its own kind number, so kKindRows[kind.index()] is the row of that kind.
static_assert([] {
  for (std::size_t i = 0; i < kKindRows.size(); ++i) {
    if (kKindRows[i].kind != i) return false;
  }
  return true;
}());

// The next id to hand out, shared by all threads.
std::atomic<std::uint64_t> next_profile_id{1};

}  // namespace

VariableCode make_variable_code(char32_t first, char32_t second) {
  return VariableCode{first, second, variable_cell(first, second)};
}

VariableCode make_result_aware_code(char32_t first, char32_t second) {
  VariableCode code = make_variable_code(first, second);
  // Only the cell changes; the two characters stay as written. So "$a" and "$b" compare as
  // different codes although both live in kResultCell.
  if (first == '$' || first == kResultVariableCode) code.cell = kResultCell;
  return code;
}

std::string_view instruction_kind_name(const InstructionKind& kind) {
  // The kind must hold a payload: a variant left valueless by an exception has an index far
  // outside the table.
  return kKindRows[kind.index()].name;
}

std::uint8_t profile_code(const InstructionKind& kind) {
  return std::visit(
      instr::Overloaded{
          [](const instr::FactQuery& q) -> std::uint8_t {
            // Op 3 is the erase query and gets a code of its own, while search, total, news and
            // select (0, 1, 2 and 5) share 0x53.
            return q.op == 3 ? 0x65 : q.op == 4 ? 0x4E : 0x53;
          },
          [](const instr::RewindFacts& r) -> std::uint8_t { return r.range ? 0x47 : 0x52; },
          [](const instr::CentsPragma& p) -> std::uint8_t { return p.on ? 0xC1 : 0xC2; },
          [](const instr::CommaPragma& p) -> std::uint8_t { return p.on ? 0xBF : 0xC0; },
          [](const instr::ProfileArea& p) -> std::uint8_t { return p.open ? 0x80 : 0x81; },
          [](const auto& p) -> std::uint8_t {
            // Overload resolution prefers the lambdas above for their own payloads, so this one
            // takes the remaining kinds. The five rows with code 0 are exactly the five payloads
            // handled above, so that 0 is never returned. A new row with 0 needs its own lambda as
            // well.
            return kKindRows[kind_index<std::remove_cvref_t<decltype(p)>>].code;
          },
      },
      kind);
}

std::string_view profile_name(std::uint64_t code) {
  // Codes 0x79..0x7F fall outside the 249 entries, as does anything above a byte.
  if (code > 0xFF || (code > 0x78 && code < 0x80)) return "unknown";
  // A name does not lead back to one kind: Jump and Goto both read "goto", ForEnd and WhileEnd
  // both read "dec a, goto".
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
    // Some codes that profile_code gives end here too: 0x45 (Error), 0x3A (Label and Local) and
    // 0x29 (SortArray).
    default:
      return "unknown";
  }
}

std::shared_ptr<InstructionProfile> new_instruction_profile(std::uint64_t code) {
  auto profile = std::make_shared<InstructionProfile>();
  // fetch_add returns the value before the addition, so the first record gets 1. Relaxed order is
  // enough, because the ids only have to differ and no other data is published through the
  // counter.
  profile->id = next_profile_id.fetch_add(1, std::memory_order_relaxed);
  profile->code = code;
  return profile;
}

// The views point into the strings of `instruction`, so they hold only while it lives and its
// payload is unchanged. The order of the texts is the slot order of compiled_operands; changing
// one without the other would pair a text with the wrong expression. Kinds such as Fact, FactQuery
// and PrintLine carry text but take no slot.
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
                   // The account itself takes no slot, so a loop without SORT has no operands at
                   // all.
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
  // The memberwise copy duplicates the payload but only the pointers to the profile, so runs of
  // the copy and of the original count into one record, and stamp_source_file refuses both while
  // they share it.
  return instruction;
}

}  // namespace qor

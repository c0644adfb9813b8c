/*
 * Answers two lookups over one constant table: from an upper-cased call name to its code, and from
 * a code to its row. The position of a row in the table is its code, and both directions rest on
 * that. The name direction goes through a hash map built from the table on the first lookup that
 * needs it, while the code direction is a plain index after a range check. An unknown name is an
 * ordinary answer, -1, but a code outside the table ends in a panic, so a caller has to sort out
 * -1 before it asks for a row.
 */
#include "shared/lang/expr/builtin_names.hpp"

#include <array>
#include <string>
#include <unordered_map>

#include "shared/error.hpp"

namespace qor {
namespace {

using enum ArgRule;

// Position = code. Slots and rules as the frame applies them; short forms share the slot of their
// long form and have no body. TAFACTS, the months the server keeps ta facts for, is the one
// function the reports of the system itself needed beyond the language's first 127; it has no
// profiler slot of its own, since the slots are numbered in the profile report. The underscore
// functions give the same balances as the account functions, so a run without the right to those
// may not call them either.
constexpr std::array<BuiltinInfo, kBuiltinCount> kBuiltins = {{
    {"$", kAny, 0, false},           {"$$ADDR1", kAny, 0, false},   {"$$ADDR2", kAny, 0, false},
    {"$$TISIG", kAny, 0, false},     {"$D", kAny, 0, false},        {"$K", kAny, 0, false},
    {"$P", kAny, 0, false},          {"0", kAny, 0, false},         {"115", kAny, 115, false},
    {"60", kAny, 60, false},         {"AA", kAny, 19, true},        {"AB", kAny, 110, false},
    {"ABS", kOne, 110, false},       {"AD", kOne, 13, true},        {"AK", kOne, 12, true},
    {"ANTIDA", kOne, 85, false},     {"AP", kTwo, 11, true},        {"AR", kAny, 108, false},
    {"ARCTAN", kAny, 108, false},    {"AS", kAny, 20, true},        {"BA", kAny, 6, true},
    {"BD", kAny, 5, true},           {"BK", kAny, 4, true},         {"BP", kOneToThree, 21, true},
    {"CE", kOne, 25, false},         {"CH", kOne, 32, false},       {"CO", kAny, 29, false},
    {"CP", kThree, 41, false},       {"CR", kAny, 102, false},      {"CRC", kAny, 102, false},
    {"CS", kAny, 107, false},        {"CT", kOne, 82, false},       {"DA", kZeroOrThree, 42, false},
    {"DE", kAny, 104, false},        {"DET", kAny, 104, false},     {"DG", kAny, 112, false},
    {"DGR", kAny, 112, false},       {"DIR", kOne, 93, false},      {"DO", kAny, 114, false},
    {"DOS", kOne, 114, false},       {"DT", kAny, 28, false},       {"DW", kZeroOrThree, 43, false},
    {"EA", kAny, 3, true},           {"ED", kAny, 2, true},         {"EK", kAny, 1, true},
    {"EP", kOneToThree, 22, true},   {"EX", kAny, 47, true},        {"F1", kNone, 51, false},
    {"F2", kNone, 52, false},        {"FACT_D", kAny, 68, false},   {"FACT_F", kAny, 99, false},
    {"FACT_M", kAny, 67, false},     {"FACT_Y", kAny, 66, false},   {"FCOS", kAny, 107, false},
    {"FE", kOne, 101, false},        {"FOUND", kAny, 81, false},    {"FSIN", kAny, 106, false},
    {"GED", kAny, 88, true},         {"GET", kAny, 62, true},       {"HA", kNone, 95, false},
    {"HC", kAny, 103, false},        {"HZ", kAny, 45, false},       {"IA", kOne, 33, true},
    {"IM", kAtLeastOne, 35, false},  {"INTERNAL", kAny, 86, false}, {"INTSN", kOne, 83, false},
    {"IR", kThree, 36, false},       {"IS", kThree, 37, false},     {"IY", kOne, 34, false},
    {"JF", kOne, 96, false},         {"LENGTH", kOne, 84, false},   {"MD", kOne, 15, true},
    {"MK", kOne, 14, true},          {"MP", kTwo, 10, true},        {"N1", kAny, 17, true},
    {"N2", kAny, 18, true},          {"NA", kAny, 16, true},        {"NP", kAny, 23, true},
    {"OD", kOneOrThree, 8, true},    {"OK", kOneOrThree, 7, true},  {"OP", kTwoOrFour, 9, true},
    {"PA", kAny, 31, true},          {"PLUS", kAny, 63, true},      {"PS", kAny, 50, false},
    {"PW", kAny, 100, false},        {"RA", kAny, 111, false},      {"RAD", kAny, 111, false},
    {"RE", kAny, 30, false},         {"RO", kOne, 26, false},       {"RU", kAny, 44, false},
    {"SA", kAny, 38, true},          {"SED", kAny, 87, true},       {"SELECTED", kAny, 80, false},
    {"SET", kAny, 61, true},         {"SF", kTwo, 94, false},       {"SI", kAny, 106, false},
    {"SN", kAny, 39, false},         {"SQ", kAny, 109, false},      {"SQRT", kOne, 109, false},
    {"STAMP", kOne, 90, false},      {"STAMP1", kAny, 0, false},    {"STAMP2", kAny, 0, false},
    {"STAMP3", kAny, 0, false},      {"STRIP", kOne, 91, false},    {"SUCCESS", kAny, 65, false},
    {"TA", kTwo, 69, false},         {"TABLE", kAny, 115, false},   {"TAFACTS", kTwo, 0, false},
    {"TF", kOne, 97, false},         {"TM", kNone, 40, false},      {"TR", kOne, 27, false},
    {"TYPE", kOne, 64, false},       {"UF", kOne, 98, false},       {"UN", kAny, 105, false},
    {"UNICFILE", kNone, 105, false}, {"USER", kAny, 79, false},     {"VER", kNone, 92, false},
    {"VL", kOne, 46, false},         {"WI", kAny, 113, false},      {"WIN", kOne, 113, false},
    {"WN", kOneOrTwo, 24, false},    {"_BA", kAny, 70, true},       {"_BD", kAny, 72, true},
    {"_BK", kAny, 71, true},         {"_EP", kAny, 76, true},       {"_OD", kAny, 74, true},
    {"_OK", kAny, 73, true},         {"_OP", kAny, 75, true},
}};

// Two probes for a table that has slipped against the enum. A row left out or added before WN
// shifts WN and breaks the first; the second pins "_OP" to the last index, 127, so a short table,
// whose tail would be filled with empty rows, does not compile either. Two rows swapped with each
// other above WN pass both, so their order has to be kept by hand.
static_assert(kBuiltins[static_cast<int>(BuiltinCode::kWN)].name == "WN");
static_assert(kBuiltins[static_cast<int>(BuiltinCode::k_OP)].name == "_OP");

using NameSet = std::unordered_map<std::string_view, std::int16_t>;

// Turns the table round, giving each name its index: "$" becomes 0 and "ABS", the thirteenth row,
// becomes 12. Room for 256 entries is reserved first, so the 128 insertions cause no rehash. The
// keys are views of the string literals in the table, which live as long as the program, so the
// map owns no text.
NameSet init_builtin_names() {
  NameSet names;
  names.reserve(kBuiltinCount * 2);
  for (int code = 0; code < kBuiltinCount; ++code) {
    // emplace keeps the entry already there, so if a name stood in two rows the lower code would
    // win and the later row could not be reached by name.
    names.emplace(kBuiltins[code].name, static_cast<std::int16_t>(code));
  }
  return names;
}

}  // namespace

// The match is on exact bytes, so "ABS" gives 12 but "abs" gives -1; upper-casing is the caller's
// duty. A label name returns before the map is touched.
std::int16_t builtin_code(std::string_view upper_name) {
  if (upper_name.starts_with(':')) return -1;
  // A function-local static is initialised once, safely against concurrent first use.
  static const NameSet names = init_builtin_names();
  auto it = names.find(upper_name);
  return it == names.end() ? std::int16_t{-1} : it->second;
}

const BuiltinInfo& builtin_info(BuiltinCode code) {
  auto index = static_cast<int>(code);
  // The enum has a 16-bit base and can carry a value it does not name, such as the -1 of an
  // unknown name cast to a code. The check stops that before it becomes an index; codes 0 and 127
  // are the outermost that pass.
  if (index < 0 || index >= kBuiltinCount) panic("код встроенной функции вне таблицы");
  return kBuiltins[index];
}

}  // namespace qor

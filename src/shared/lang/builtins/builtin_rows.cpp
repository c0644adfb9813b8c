// The rows of the built-in functions, position = code, and the lookups the compiler, the call
// frame and the profile report read them through. The table sits with the bodies so that its rows
// can point at them; the row type and the lookups are declared in shared/lang/expr/builtin_row.hpp
// for the parser, which may not include the bodies.
#include <algorithm>
#include <array>
#include <type_traits>

#include "shared/error.hpp"
#include "shared/lang/builtins/accounts.hpp"
#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/expr/builtin_row.hpp"

namespace qor {
namespace {

namespace b = builtin_body;

// A body in the one shape of a row. A body that reads no arguments, or no run, is called without
// them; a member of a family gets its selector (its code, the text it reads, its variant) after
// the run.
template <auto kBody, auto... kSelector>
CallResult row_body([[maybe_unused]] BuiltinContext& context, [[maybe_unused]] BuiltinArgs args) {
  using Body = decltype(kBody);
  if constexpr (std::is_invocable_v<Body, BuiltinContext&, decltype(kSelector)..., BuiltinArgs>) {
    return kBody(context, kSelector..., args);
  } else if constexpr (std::is_invocable_v<Body, BuiltinContext&, decltype(kSelector)...>) {
    return kBody(context, kSelector...);
  } else if constexpr (std::is_invocable_v<Body, BuiltinArgs>) {
    return kBody(args);
  } else {
    return kBody();
  }
}

// The body itself when it already has the shape of a row, so that a call of it takes no step
// through row_body; else row_body.
template <auto kBody, auto... kSelector>
constexpr BuiltinBody body_of() {
  if constexpr (sizeof...(kSelector) == 0 && std::is_same_v<decltype(kBody), BuiltinBody>) {
    return kBody;
  } else {
    return &row_body<kBody, kSelector...>;
  }
}

constexpr CompileArity kRefusedName{};
constexpr CompileArity kZeroOrThreeArgs{CompileArity::Kind::kZeroOrThree, 0, 3};

constexpr CompileArity takes(std::uint8_t least, std::uint8_t greatest) {
  return {CompileArity::Kind::kRange, least, greatest};
}
constexpr CompileArity takes(std::uint8_t count) { return takes(count, count); }
constexpr CompileArity from(std::uint8_t least) { return takes(least, CompileArity::kUnbounded); }

// The short forms share the slot of their long form and have no body. TAFACTS, the months the
// server keeps ta facts for, is the one function the reports of the system itself needed beyond
// the language's 127, so it comes after them; it has no profiler slot of its own, since the slots
// are numbered in the profile report. The underscore functions give the same balances as the
// account functions, so a run without the right to those may not call them either. A name the
// compiler refuses can still be reached: "$D" without brackets, a one-character name, a name
// beginning with "_". Columns: code, name, compile arity, account arguments, frame rule, profiler
// slot, rights, body, and the direct body of the few that have one.
constexpr std::array<BuiltinRow, kBuiltinCount> builtin_rows() {
  using enum BuiltinCode;
  using enum ArgRule;
  using enum AccountArgs;
  using enum RightsCheck;
  using b::BalanceAt;
  using b::ExtraAt;
  using b::PairMonths;
  using b::Side;
  using b::TurnoverMonths;
  return {{
      {kDollar, "$", takes(0), kNoAccount, kAny, 0, kFree, row_body<&b::text_argument>},
      {kAddr1, "$$ADDR1", kRefusedName, kNoAccount, kAny, 0, kFree, nullptr},
      {kAddr2, "$$ADDR2", kRefusedName, kNoAccount, kAny, 0, kFree, nullptr},
      {kTisig, "$$TISIG", kRefusedName, kNoAccount, kAny, 0, kFree, nullptr},
      {kDollarD, "$D", kRefusedName, kNoAccount, kAny, 0, kFree,
       row_body<&b::run_text, RunText::kDebit>},
      {kDollarK, "$K", kRefusedName, kNoAccount, kAny, 0, kFree,
       row_body<&b::run_text, RunText::kCredit>},
      {kDollarP, "$P", kRefusedName, kNoAccount, kAny, 0, kFree,
       row_body<&b::run_text, RunText::kThird>},
      {kZero, "0", kRefusedName, kNoAccount, kAny, 0, kFree, nullptr},
      {k115, "115", kRefusedName, kNoAccount, kAny, 115, kFree, nullptr},
      {k60, "60", kRefusedName, kNoAccount, kAny, 60, kFree, nullptr},
      {kAA, "AA", takes(1), kFirst, kAny, 19, kChecked,
       row_body<&b::account_property, &b::property::kind>},
      {kAB, "AB", kRefusedName, kNoAccount, kAny, 110, kFree, nullptr},
      {kABS, "ABS", takes(1), kNoAccount, kOne, 110, kFree, row_body<&b::abs>},
      {kAD, "AD", takes(1), kFirst, kOne, 13, kChecked,
       row_body<&b::turnover, Side::kDebit, TurnoverMonths::kToWork>},
      {kAK, "AK", takes(1), kFirst, kOne, 12, kChecked,
       row_body<&b::turnover, Side::kCredit, TurnoverMonths::kToWork>},
      {kANTIDA, "ANTIDA", takes(1), kNoAccount, kOne, 85, kFree, row_body<&b::antida>},
      {kAP, "AP", takes(2), kFirstTwo, kTwo, 11, kChecked,
       row_body<&b::pair_turnover, PairMonths::kToMonth>},
      {kAR, "AR", kRefusedName, kNoAccount, kAny, 108, kFree, nullptr},
      {kARCTAN, "ARCTAN", takes(1), kNoAccount, kAny, 108, kFree, row_body<&b::arctan>},
      {kAS, "AS", takes(1), kFirst, kAny, 20, kChecked,
       row_body<&b::account_property, &b::property::subaccount_count>},
      {kBA, "BA", takes(1, 2), kFirst, kAny, 6, kChecked,
       row_body<&b::balance, Side::kWhole, BalanceAt::kStart>},
      {kBD, "BD", takes(1, 2), kFirst, kAny, 5, kChecked,
       row_body<&b::balance, Side::kDebit, BalanceAt::kStart>},
      {kBK, "BK", takes(1, 2), kFirst, kAny, 4, kChecked,
       row_body<&b::balance, Side::kCredit, BalanceAt::kStart>},
      {kBP, "BP", takes(1, 3), kFirst, kOneToThree, 21, kChecked,
       row_body<&b::extra_value, ExtraAt::kStart>},
      {kCE, "CE", takes(1), kNoAccount, kOne, 25, kFree, row_body<&b::ce>},
      {kCH, "CH", takes(1), kNoAccount, kOne, 32, kFree, body_of<&b::ch>(), &b::ch_direct},
      {kCO, "CO", takes(0), kNoAccount, kAny, 29, kFree, row_body<&b::co>},
      {kCP, "CP", takes(3), kNoAccount, kThree, 41, kFree, row_body<&b::cp>},
      {kCR, "CR", kRefusedName, kNoAccount, kAny, 102, kFree, nullptr},
      {kCRC, "CRC", takes(1), kNoAccount, kAny, 102, kFree, row_body<&b::crc>},
      {kCS, "CS", kRefusedName, kNoAccount, kAny, 107, kFree, nullptr},
      {kCT, "CT", takes(1), kNoAccount, kOne, 82, kFree, row_body<&b::ct>},
      {kDA, "DA", kZeroOrThreeArgs, kNoAccount, kZeroOrThree, 42, kFree, row_body<&b::da>},
      {kDE, "DE", kRefusedName, kNoAccount, kAny, 104, kFree, nullptr},
      {kDET, "DET", takes(2), kNoAccount, kAny, 104, kFree, row_body<&b::det>},
      {kDG, "DG", kRefusedName, kNoAccount, kAny, 112, kFree, nullptr},
      {kDGR, "DGR", takes(1), kNoAccount, kAny, 112, kFree, row_body<&b::dgr>},
      {kDIR, "DIR", takes(1), kNoAccount, kOne, 93, kFree, row_body<&b::dir>},
      {kDO, "DO", kRefusedName, kNoAccount, kAny, 114, kFree, nullptr},
      {kDOS, "DOS", takes(1), kNoAccount, kOne, 114, kFree, row_body<&b::dos>},
      {kDT, "DT", takes(2), kNoAccount, kAny, 28, kFree, row_body<&b::dt>},
      {kDW, "DW", kZeroOrThreeArgs, kNoAccount, kZeroOrThree, 43, kFree, row_body<&b::dw>},
      {kEA, "EA", takes(1, 2), kFirst, kAny, 3, kChecked,
       row_body<&b::balance, Side::kWhole, BalanceAt::kEnd>},
      {kED, "ED", takes(1, 2), kFirst, kAny, 2, kChecked,
       row_body<&b::balance, Side::kDebit, BalanceAt::kEnd>},
      {kEK, "EK", takes(1, 2), kFirst, kAny, 1, kChecked,
       row_body<&b::balance, Side::kCredit, BalanceAt::kEnd>},
      {kEP, "EP", takes(1, 3), kFirst, kOneToThree, 22, kChecked,
       row_body<&b::extra_value, ExtraAt::kEnd>},
      {kEX, "EX", takes(1), kFirstUnchecked, kAny, 47, kChecked, row_body<&b::ex>},
      {kF1, "F1", takes(0), kNoAccount, kNone, 51, kFree, row_body<&b::run_text, RunText::kF1>},
      {kF2, "F2", takes(0), kNoAccount, kNone, 52, kFree, row_body<&b::run_text, RunText::kF2>},
      {kFACT_D, "FACT_D", takes(0), kNoAccount, kAny, 68, kFree,
       row_body<&b::facts_result, kFACT_D>},
      {kFACT_F, "FACT_F", takes(1), kNoAccount, kAny, 99, kFree, row_body<&b::fact_f>},
      {kFACT_M, "FACT_M", takes(0), kNoAccount, kAny, 67, kFree,
       row_body<&b::facts_result, kFACT_M>},
      {kFACT_Y, "FACT_Y", takes(0), kNoAccount, kAny, 66, kFree,
       row_body<&b::facts_result, kFACT_Y>},
      {kFCOS, "FCOS", takes(1), kNoAccount, kAny, 107, kFree, row_body<&b::fcos>},
      {kFE, "FE", takes(1), kNoAccount, kOne, 101, kFree, row_body<&b::fe>},
      {kFOUND, "FOUND", takes(0), kNoAccount, kAny, 81, kFree, row_body<&b::facts_result, kFOUND>},
      {kFSIN, "FSIN", takes(1), kNoAccount, kAny, 106, kFree, row_body<&b::fsin>},
      {kGED, "GED", takes(1), kNoAccount, kAny, 88, kCheckedLower, row_body<&b::ged>},
      {kGET, "GET", takes(2, 4), kFirst, kAny, 62, kCheckedLower, row_body<&b::get>},
      {kHA, "HA", takes(0), kNoAccount, kNone, 95, kFree, row_body<&b::ha>},
      {kHC, "HC", takes(2), kNoAccount, kAny, 103, kFree, row_body<&b::hc>},
      {kHZ, "HZ", takes(2), kNoAccount, kAny, 45, kFree, row_body<&b::hz>},
      {kIA, "IA", takes(1), kFirst, kOne, 33, kChecked, row_body<&b::ia>},
      {kIM, "IM", from(2), kNoAccount, kAtLeastOne, 35, kFree, row_body<&b::im>},
      {kINTERNAL, "INTERNAL", takes(1), kNoAccount, kAny, 86, kFree, row_body<&b::internal>},
      {kINTSN, "INTSN", takes(1), kNoAccount, kOne, 83, kFree, row_body<&b::intsn>},
      {kIR, "IR", takes(3), kNoAccount, kThree, 36, kFree, row_body<&b::ir>},
      {kIS, "IS", takes(3), kNoAccount, kThree, 37, kFree, row_body<&b::is>},
      {kIY, "IY", takes(1), kNoAccount, kOne, 34, kFree, row_body<&b::iy>},
      {kJF, "JF", takes(1), kNoAccount, kOne, 96, kFree, row_body<&b::jf>},
      {kLENGTH, "LENGTH", takes(1), kNoAccount, kOne, 84, kFree, body_of<&b::length>(),
       &b::length_direct},
      {kMD, "MD", takes(1), kFirst, kOne, 15, kChecked,
       row_body<&b::turnover, Side::kDebit, TurnoverMonths::kWork>},
      {kMK, "MK", takes(1), kFirst, kOne, 14, kChecked,
       row_body<&b::turnover, Side::kCredit, TurnoverMonths::kWork>},
      {kMP, "MP", takes(2), kFirstTwo, kTwo, 10, kChecked,
       row_body<&b::pair_turnover, PairMonths::kMonth>},
      {kN1, "N1", takes(1), kFirst, kAny, 17, kChecked,
       row_body<&b::account_property, &b::property::code>},
      {kN2, "N2", takes(1), kFirst, kAny, 18, kChecked,
       row_body<&b::account_property, &b::property::name>},
      {kNA, "NA", takes(1), kFirst, kAny, 16, kChecked,
       row_body<&b::account_property, &b::property::code_and_name>},
      {kNP, "NP", takes(1, 2), kFirst, kAny, 23, kChecked,
       row_body<&b::account_property, &b::property::parameter_name>},
      {kOD, "OD", takes(1, 3), kFirst, kOneOrThree, 8, kChecked,
       row_body<&b::turnover, Side::kDebit, TurnoverMonths::kToWorkOrGiven>},
      {kOK, "OK", takes(1, 3), kFirst, kOneOrThree, 7, kChecked,
       row_body<&b::turnover, Side::kCredit, TurnoverMonths::kToWorkOrGiven>},
      {kOP, "OP", takes(2, 4), kFirstTwo, kTwoOrFour, 9, kChecked,
       row_body<&b::pair_turnover, PairMonths::kToWorkOrGiven>},
      {kPA, "PA", takes(1), kFirst, kAny, 31, kChecked,
       row_body<&b::account_property, &b::property::parent_code>},
      {kPLUS, "PLUS", takes(3), kFirst, kAny, 63, kCheckedLower, row_body<&b::set_or_plus, true>},
      {kPS, "PS", takes(2), kNoAccount, kAny, 50, kFree, row_body<&b::ps>},
      {kPW, "PW", takes(2), kNoAccount, kAny, 100, kFree, row_body<&b::pw>},
      {kRA, "RA", kRefusedName, kNoAccount, kAny, 111, kFree, nullptr},
      {kRAD, "RAD", takes(1), kNoAccount, kAny, 111, kFree, row_body<&b::rad>},
      {kRE, "RE", takes(0), kNoAccount, kAny, 30, kFree, row_body<&b::re>},
      {kRO, "RO", takes(1), kNoAccount, kOne, 26, kFree, row_body<&b::ro>},
      {kRU, "RU", takes(1), kNoAccount, kAny, 44, kFree, row_body<&b::ru>},
      {kSA, "SA", takes(2), kFirst, kAny, 38, kChecked,
       row_body<&b::account_property, &b::property::subaccount_code>},
      {kSED, "SED", takes(2), kNoAccount, kAny, 87, kCheckedLower, row_body<&b::sed>},
      {kSELECTED, "SELECTED", takes(0), kNoAccount, kAny, 80, kFree,
       row_body<&b::facts_result, kSELECTED>},
      {kSET, "SET", takes(3), kFirst, kAny, 61, kCheckedLower, row_body<&b::set_or_plus, false>},
      {kSF, "SF", takes(2), kNoAccount, kTwo, 94, kFree, row_body<&b::sf>},
      {kSI, "SI", kRefusedName, kNoAccount, kAny, 106, kFree, nullptr},
      {kSN, "SN", takes(3), kNoAccount, kAny, 39, kFree, row_body<&b::sn>},
      {kSQ, "SQ", kRefusedName, kNoAccount, kAny, 109, kFree, nullptr},
      {kSQRT, "SQRT", takes(1), kNoAccount, kOne, 109, kFree, row_body<&b::sqrt>},
      {kSTAMP, "STAMP", takes(1), kNoAccount, kOne, 90, kFree, row_body<&b::stamp>},
      {kSTAMP1, "STAMP1", takes(0), kNoAccount, kAny, 0, kFree, row_body<&b::stamp_variant, 1>},
      {kSTAMP2, "STAMP2", takes(0), kNoAccount, kAny, 0, kFree, row_body<&b::stamp_variant, 2>},
      {kSTAMP3, "STAMP3", takes(0), kNoAccount, kAny, 0, kFree, row_body<&b::stamp_variant, 3>},
      {kSTRIP, "STRIP", takes(1), kNoAccount, kOne, 91, kFree, row_body<&b::strip>},
      {kSUCCESS, "SUCCESS", takes(0), kNoAccount, kAny, 65, kFree,
       row_body<&b::facts_result, kSUCCESS>},
      {kTA, "TA", takes(2), kNoAccount, kTwo, 69, kFree, row_body<&b::ta>},
      {kTABLE, "TABLE", from(2), kNoAccount, kAny, 115, kFree, row_body<&b::table>},
      {kTF, "TF", takes(1), kNoAccount, kOne, 97, kFree, row_body<&b::tf>},
      {kTM, "TM", takes(0), kNoAccount, kNone, 40, kFree, row_body<&b::tm>},
      {kTR, "TR", takes(1), kNoAccount, kOne, 27, kFree, row_body<&b::tr>},
      {kTYPE, "TYPE", takes(1), kNoAccount, kOne, 64, kFree, row_body<&b::type>},
      {kUF, "UF", takes(1), kNoAccount, kOne, 98, kFree, row_body<&b::uf>},
      {kUN, "UN", kRefusedName, kNoAccount, kAny, 105, kFree, nullptr},
      {kUNICFILE, "UNICFILE", takes(0), kNoAccount, kNone, 105, kFree, row_body<&b::unicfile>},
      {kUSER, "USER", takes(0), kNoAccount, kAny, 79, kFree,
       row_body<&b::run_text, RunText::kUser>},
      {kVER, "VER", takes(0), kNoAccount, kNone, 92, kFree, row_body<&b::ver>},
      {kVL, "VL", takes(1), kNoAccount, kOne, 46, kFree, row_body<&b::vl>},
      {kWI, "WI", kRefusedName, kNoAccount, kAny, 113, kFree, nullptr},
      {kWIN, "WIN", takes(1), kNoAccount, kOne, 113, kFree, row_body<&b::win>},
      {kWN, "WN", takes(1, 2), kNoAccount, kOneOrTwo, 24, kFree, row_body<&b::wn>},
      {k_BA, "_BA", takes(1), kNoAccount, kAny, 70, kChecked,
       row_body<&b::balance, Side::kWhole, BalanceAt::kWork>},
      {k_BD, "_BD", takes(1), kNoAccount, kAny, 72, kChecked,
       row_body<&b::balance, Side::kDebit, BalanceAt::kWork>},
      {k_BK, "_BK", takes(1), kNoAccount, kAny, 71, kChecked,
       row_body<&b::balance, Side::kCredit, BalanceAt::kWork>},
      {k_EP, "_EP", takes(2), kNoAccount, kAny, 76, kChecked, row_body<&b::work_extra_value>},
      {k_OD, "_OD", takes(1), kNoAccount, kAny, 74, kChecked,
       row_body<&b::turnover, Side::kDebit, TurnoverMonths::kWorkOnly>},
      {k_OK, "_OK", takes(1), kNoAccount, kAny, 73, kChecked,
       row_body<&b::turnover, Side::kCredit, TurnoverMonths::kWorkOnly>},
      {k_OP, "_OP", takes(2), kNoAccount, kAny, 75, kChecked,
       row_body<&b::pair_turnover, PairMonths::kWorkOnly>},
      {kTAFACTS, "TAFACTS", takes(2), kNoAccount, kTwo, 0, kFree, row_body<&b::tafacts>},
  }};
}

constexpr std::array<BuiltinRow, kBuiltinCount> kRows = builtin_rows();

constexpr bool rows_at_their_codes() {
  for (int code = 0; code < kBuiltinCount; ++code) {
    if (static_cast<int>(kRows[code].code) != code) return false;
  }
  return true;
}
static_assert(rows_at_their_codes());
// The codes of the rows in the order of their names, which builtin_code searches: the rows are in
// that order but for TAFACTS at the end.
constexpr std::array<BuiltinCode, kBuiltinCount> codes_by_name() {
  std::array<BuiltinCode, kBuiltinCount> codes{};
  for (int code = 0; code < kBuiltinCount; ++code) codes[code] = static_cast<BuiltinCode>(code);
  std::ranges::sort(codes, {}, [](BuiltinCode code) { return kRows[static_cast<int>(code)].name; });
  return codes;
}

constexpr std::array<BuiltinCode, kBuiltinCount> kCodesByName = codes_by_name();

// The row a slot is named after: the one with a body, else the only row; null when no row has the
// slot or the rows leave it open which one it is. (Not constexpr: g++ 12 will not compare the
// address of a template's instance with null while compiling.)
const BuiltinRow* slot_owner(std::uint64_t slot) {
  const BuiltinRow* bodied = nullptr;
  const BuiltinRow* last = nullptr;
  int rows = 0;
  int bodies = 0;
  for (const BuiltinRow& row : kRows) {
    if (row.slot != slot) continue;
    ++rows;
    last = &row;
    if (row.body != nullptr) {
      ++bodies;
      bodied = &row;
    }
  }
  if (bodies == 1) return bodied;
  return bodies == 0 && rows == 1 ? last : nullptr;
}

}  // namespace

const BuiltinRow* find_builtin(std::string_view upper_name) {
  const auto found = std::ranges::lower_bound(kCodesByName, upper_name, {}, [](BuiltinCode code) {
    return kRows[static_cast<int>(code)].name;
  });
  if (found == kCodesByName.end()) return nullptr;
  const BuiltinRow& row = kRows[static_cast<int>(*found)];
  return row.name == upper_name ? &row : nullptr;
}

std::int16_t builtin_code(std::string_view upper_name) {
  const BuiltinRow* row = find_builtin(upper_name);
  return row == nullptr ? std::int16_t{-1} : static_cast<std::int16_t>(row->code);
}

const BuiltinRow& builtin_row(BuiltinCode code) {
  const auto index = static_cast<int>(code);
  if (index < 0 || index >= kBuiltinCount) panic("код встроенной функции вне таблицы");
  return kRows[index];
}

std::string_view builtin_profile_name(std::uint64_t slot) {
  const BuiltinRow* owner = slot == 0 ? nullptr : slot_owner(slot);
  return owner != nullptr ? owner->name : "UNKNOWN";
}

}  // namespace qor

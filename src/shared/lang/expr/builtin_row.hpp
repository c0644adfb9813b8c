// One row per built-in function of the form language, which every part that treats a call reads:
// its code and name, the argument counts the compiler accepts, which arguments the compiler reads
// as account references, the argument-count rule of the call frame, the profiler slot, the rights
// check and the body. The rows are defined in shared/lang/builtins/builtin_rows.cpp, beside the
// bodies they point at; the compiler, the call frame and the profile report (handed
// builtin_profile_name by directive %) read them through the lookups below.
// The compiler resolves every call name to its code once; a run dispatches on the code alone.
// Never allocates; never fails: an unknown name is code -1.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "shared/expr_value.hpp"
#include "shared/lang/expr/eval_expr.hpp"

namespace qor {

inline constexpr int kBuiltinCount = 128;

// The codes: the language's 127 names in ASCII order ("$" is 0, "_OP" is 126), then TAFACTS, added
// after them so that no name's code moved.
enum class BuiltinCode : std::int16_t {
  kDollar,   // "$"
  kAddr1,    // "$$ADDR1"
  kAddr2,    // "$$ADDR2"
  kTisig,    // "$$TISIG"
  kDollarD,  // "$D"
  kDollarK,  // "$K"
  kDollarP,  // "$P"
  kZero,     // "0"
  k115,      // "115"
  k60,       // "60"
  kAA,
  kAB,
  kABS,
  kAD,
  kAK,
  kANTIDA,
  kAP,
  kAR,
  kARCTAN,
  kAS,
  kBA,
  kBD,
  kBK,
  kBP,
  kCE,
  kCH,
  kCO,
  kCP,
  kCR,
  kCRC,
  kCS,
  kCT,
  kDA,
  kDE,
  kDET,
  kDG,
  kDGR,
  kDIR,
  kDO,
  kDOS,
  kDT,
  kDW,
  kEA,
  kED,
  kEK,
  kEP,
  kEX,
  kF1,
  kF2,
  kFACT_D,
  kFACT_F,
  kFACT_M,
  kFACT_Y,
  kFCOS,
  kFE,
  kFOUND,
  kFSIN,
  kGED,
  kGET,
  kHA,
  kHC,
  kHZ,
  kIA,
  kIM,
  kINTERNAL,
  kINTSN,
  kIR,
  kIS,
  kIY,
  kJF,
  kLENGTH,
  kMD,
  kMK,
  kMP,
  kN1,
  kN2,
  kNA,
  kNP,
  kOD,
  kOK,
  kOP,
  kPA,
  kPLUS,
  kPS,
  kPW,
  kRA,
  kRAD,
  kRE,
  kRO,
  kRU,
  kSA,
  kSED,
  kSELECTED,
  kSET,
  kSF,
  kSI,
  kSN,
  kSQ,
  kSQRT,
  kSTAMP,
  kSTAMP1,
  kSTAMP2,
  kSTAMP3,
  kSTRIP,
  kSUCCESS,
  kTA,
  kTABLE,
  kTF,
  kTM,
  kTR,
  kTYPE,
  kUF,
  kUN,
  kUNICFILE,
  kUSER,
  kVER,
  kVL,
  kWI,
  kWIN,
  kWN,
  k_BA,
  k_BD,
  k_BK,
  k_EP,
  k_OD,
  k_OK,
  k_OP,
  kTAFACTS,
};

// How many arguments a code accepts before its body runs.
enum class ArgRule : std::uint8_t {
  kAny,    // no rule; the body reads what it needs
  kNone,   // exactly 0
  kOne,    // exactly 1
  kTwo,    // exactly 2
  kThree,  // exactly 3
  kZeroOrThree,
  kAtLeastOne,
  kOneOrTwo,
  kOneToThree,
  kOneOrThree,
  kTwoOrFour,
};

// Whether `n` arguments keep the rule (the call frame answers the others with its messages).
constexpr bool frame_counts_fit(ArgRule rule, std::size_t n) {
  switch (rule) {
    case ArgRule::kAny:
      return true;
    case ArgRule::kNone:
      return n == 0;
    case ArgRule::kOne:
      return n == 1;
    case ArgRule::kTwo:
      return n == 2;
    case ArgRule::kThree:
      return n == 3;
    case ArgRule::kZeroOrThree:
      return n == 0 || n == 3;
    case ArgRule::kAtLeastOne:
      return n != 0;
    case ArgRule::kOneOrTwo:
      return n == 1 || n == 2;
    case ArgRule::kOneToThree:
      return n >= 1 && n <= 3;
    case ArgRule::kOneOrThree:
      return n == 1 || n == 3;
    case ArgRule::kTwoOrFour:
      return n == 2 || n == 4;
  }
  return true;
}

// The argument counts the compiler accepts for a call of a name.
struct CompileArity {
  enum class Kind : std::uint8_t {
    kRefused,      // no rule: the name is refused, unless it begins with "_"
    kRange,        // least..greatest
    kZeroOrThree,  // none or three
  };
  static constexpr std::uint8_t kUnbounded = 255;  // as greatest: no bound

  Kind kind = Kind::kRefused;
  std::uint8_t least = 0;
  std::uint8_t greatest = 0;
};

// Which arguments of a call the compiler reads as account references.
enum class AccountArgs : std::uint8_t {
  kNoAccount,
  kFirst,
  // The first, never checked: neither a literal code when compiling nor a reference's existence
  // when run, since EX asks whether the account exists.
  kFirstUnchecked,
  kFirstTwo,
};

// Whether a restricted run is refused the call, and how the refusal names the function.
enum class RightsCheck : std::uint8_t {
  kFree,
  kChecked,       // by its name
  kCheckedLower,  // by its name in lower case
};

class BuiltinContext;

// A body gets the run and the arguments in source order and gives a value or an error text.
using BuiltinBody = CallResult (*)(BuiltinContext& context, std::span<const ExprValue> args);

struct BuiltinRow {
  BuiltinCode code;
  std::string_view name;
  CompileArity compile;
  AccountArgs accounts;
  ArgRule frame;      // checked by the call frame before the body runs
  std::uint8_t slot;  // profiler slot; 0 = the call is not counted
  RightsCheck rights;
  BuiltinBody body;  // null: the name answers as an unknown function
  // The body in its direct shape (eval_expr.hpp), for a free row whose body reads the arguments
  // alone; null for every other row.
  DirectBody direct = nullptr;
};

// The row of an upper-cased call name, exact bytes; null when it is no built-in. A name
// beginning with ":" (a label call) is never one.
const BuiltinRow* find_builtin(std::string_view upper_name);

// The code of an upper-cased call name as find_builtin finds it; -1 when it is no built-in.
std::int16_t builtin_code(std::string_view upper_name);

// The row of a code 0..127.
const BuiltinRow& builtin_row(BuiltinCode code);

// The name the profile report gives a slot: that of the row with a body in the slot, else of
// the one row there; "UNKNOWN" for slot 0 and for a slot no row has.
std::string_view builtin_profile_name(std::uint64_t slot);

}  // namespace qor

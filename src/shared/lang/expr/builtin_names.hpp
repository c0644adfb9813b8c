// The names of the 128 built-in functions of the form language, their codes and what the call
// frame needs to know of each code before its body runs: the argument-count rule, the profiler
// slot and whether the rights check applies. The expression compiler resolves every call name to
// its code once, with builtin_code; a run dispatches on the code alone.
// Never allocates after the first lookup; never fails: an unknown name is code -1.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor {

inline constexpr int kBuiltinCount = 128;

// The codes, in the ASCII order of the names ("$" is 0, "_OP" is 127).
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
  kTAFACTS,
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

struct BuiltinInfo {
  std::string_view name;
  ArgRule args;
  std::uint8_t slot;  // profiler slot; 0 = the call is not counted
  bool rights_checked;
};

// The code of an upper-cased call name, exact bytes; -1 when it is no built-in. A name beginning
// with ":" (a label call) is not looked up and gives -1.
std::int16_t builtin_code(std::string_view upper_name);

// The entry of a code 0..127.
const BuiltinInfo& builtin_info(BuiltinCode code);

}  // namespace qor

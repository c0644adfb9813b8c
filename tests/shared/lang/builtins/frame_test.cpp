/*
 * Tests what happens around the body of a built-in: looking names up, checking argument counts and
 * rights, counting calls for the profile, and turning arguments into numbers, texts, months and
 * accounts. Calls go through FakeContext::call, which folds the name, resolves its code and hands
 * the context to call_builtin, so a test sets the context's fields first and reads the result or
 * the recorded fields afterwards. Errors are compared by their exact text, which also shows which
 * check came first. The account reference tests use FakeRefs instead and call host_account_name
 * and host_account_exists directly.
 */
#include "shared/lang/builtins/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "fake_context.hpp"
#include "shared/lang/builtins/account_refs.hpp"
#include "shared/lang/expr/builtin_row.hpp"

namespace qor::test {
namespace {

// These texts are matched character for character. Several begin with a blank, and several
// Cyrillic words hold a Latin "p", so retyping one from the keyboard can break a comparison that
// looks equal on screen.
constexpr std::string_view kUnexpected = "Неожиданный символ";
constexpr std::string_view kComma = "Должна идти \",\"";
constexpr std::string_view kBracket = "Должна идти \"]\"";
constexpr std::string_view kUnknown = " Неизвестная функция";
constexpr std::string_view kNotNumber = " Нечисловое значение в аpифметической опеpации";
constexpr std::string_view kNotText = " Это выpажение должно выдавать стpоку, а не число";
constexpr std::string_view kMonthRange = " Номеp месяца выше гpаницы отчетного пеpиода";

// The codes are fixed: the language's names in ASCII order, each at its place, then TAFACTS.
TEST(BuiltinNames, EveryNameHasItsFixedCode) {
  // The position in this list is the code the test expects, so a name inserted in the middle would
  // shift the code of each name after it.
  const std::vector<std::string_view> names = {
      "$",      "$$ADDR1",  "$$ADDR2",  "$$TISIG", "$D",     "$K",       "$P",     "0",      "115",
      "60",     "AA",       "AB",       "ABS",     "AD",     "AK",       "ANTIDA", "AP",     "AR",
      "ARCTAN", "AS",       "BA",       "BD",      "BK",     "BP",       "CE",     "CH",     "CO",
      "CP",     "CR",       "CRC",      "CS",      "CT",     "DA",       "DE",     "DET",    "DG",
      "DGR",    "DIR",      "DO",       "DOS",     "DT",     "DW",       "EA",     "ED",     "EK",
      "EP",     "EX",       "F1",       "F2",      "FACT_D", "FACT_F",   "FACT_M", "FACT_Y", "FCOS",
      "FE",     "FOUND",    "FSIN",     "GED",     "GET",    "HA",       "HC",     "HZ",     "IA",
      "IM",     "INTERNAL", "INTSN",    "IR",      "IS",     "IY",       "JF",     "LENGTH", "MD",
      "MK",     "MP",       "N1",       "N2",      "NA",     "NP",       "OD",     "OK",     "OP",
      "PA",     "PLUS",     "PS",       "PW",      "RA",     "RAD",      "RE",     "RO",     "RU",
      "SA",     "SED",      "SELECTED", "SET",     "SF",     "SI",       "SN",     "SQ",     "SQRT",
      "STAMP",  "STAMP1",   "STAMP2",   "STAMP3",  "STRIP",  "SUCCESS",  "TA",     "TABLE",  "TF",
      "TM",     "TR",       "TYPE",     "UF",      "UN",     "UNICFILE", "USER",   "VER",    "VL",
      "WI",     "WIN",      "WN",       "_BA",     "_BD",    "_BK",      "_EP",    "_OD",    "_OK",
      "_OP",    "TAFACTS",
  };
  // An assertion rather than an expectation, because the loop below indexes the list with each
  // code up to kBuiltinCount.
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kBuiltinCount));
  for (int code = 0; code < kBuiltinCount; ++code) {
    EXPECT_EQ(builtin_row(static_cast<BuiltinCode>(code)).name, names[code]) << "code " << code;
    EXPECT_EQ(builtin_code(names[code]), code) << names[code];
  }
  // Near misses for the lookup: the empty name, "TAFACT" one letter short of a real name, "_OQ"
  // just after "_OP", and "~" past the ordered names. "abs" fails because the lookup itself does
  // not fold case; the caller has to.
  for (std::string_view unknown : {"abs", "XYZ", ":ABS", "", "TAFACT", "_OQ", "~"}) {
    EXPECT_EQ(builtin_code(unknown), -1) << unknown;
  }
}

// The report names a slot after the row that runs in it; written out here so that a row moved to
// another slot, or a short form given a body, shows in the report's names.
TEST(BuiltinNames, ProfileSlotsAreNamedAfterTheirRows) {
  // Hides the error text of the same name above; inside this test it is the name reported for a
  // slot that no row owns.
  constexpr std::string_view kUnknown = "UNKNOWN";
  // Here the position is the profile slot, not the code. Slot 110 is named ABS although calls of
  // AB are counted there too, and slot 115 is named TABLE although the name "115" also counts
  // there.
  const std::vector<std::string_view> names = {
      kUnknown,   "EK",       "ED",     "EA",     "BK",     "BD",     "BA",       "OK",
      "OD",       "OP",       "MP",     "AP",     "AK",     "AD",     "MK",       "MD",
      "NA",       "N1",       "N2",     "AA",     "AS",     "BP",     "EP",       "NP",
      "WN",       "CE",       "RO",     "TR",     "DT",     "CO",     "RE",       "PA",
      "CH",       "IA",       "IY",     "IM",     "IR",     "IS",     "SA",       "SN",
      "TM",       "CP",       "DA",     "DW",     "RU",     "HZ",     "VL",       "EX",
      kUnknown,   kUnknown,   "PS",     "F1",     "F2",     kUnknown, kUnknown,   kUnknown,
      kUnknown,   kUnknown,   kUnknown, kUnknown, "60",     "SET",    "GET",      "PLUS",
      "TYPE",     "SUCCESS",  "FACT_Y", "FACT_M", "FACT_D", "TA",     "_BA",      "_BK",
      "_BD",      "_OK",      "_OD",    "_OP",    "_EP",    kUnknown, kUnknown,   "USER",
      "SELECTED", "FOUND",    "CT",     "INTSN",  "LENGTH", "ANTIDA", "INTERNAL", "SED",
      "GED",      kUnknown,   "STAMP",  "STRIP",  "VER",    "DIR",    "SF",       "HA",
      "JF",       "TF",       "UF",     "FACT_F", "PW",     "FE",     "CRC",      "HC",
      "DET",      "UNICFILE", "FSIN",   "FCOS",   "ARCTAN", "SQRT",   "ABS",      "RAD",
      "DGR",      "WIN",      "DOS",    "TABLE",  kUnknown, kUnknown,
  };
  for (std::size_t slot = 0; slot < names.size(); ++slot) {
    EXPECT_EQ(builtin_profile_name(slot), names[slot]) << "slot " << slot;
  }
  // A slot far past the table must give the same name as an unowned one instead of reading out of
  // bounds.
  EXPECT_EQ(builtin_profile_name(1000), kUnknown);
}

// The error tells how the count is wrong: no arguments where one is required is an unexpected
// symbol, too few after the first is a missing comma, too many is a missing bracket. OP shows that
// a count between two allowed ones is refused as well: one or three arguments ask for a comma,
// five for the bracket.
TEST(BuiltinFrame, NamesAreFoldedArgumentCountsChecked) {
  FakeContext context;
  run_cases(context, {
                         {"abs", {num(-2)}, is(2)},
                         {"Abs", {num(-2)}, is(2)},
                         {"ABS", {num(-2)}, is(2)},
                         {"ABS", {}, fails(kUnexpected)},
                         {"ABS", {num(1), num(2)}, fails(kBracket)},
                         {"CP", {txt("abc"), num(1)}, fails(kComma)},
                         {"CP", {txt("abc"), num(1), num(1), num(1)}, fails(kBracket)},
                         {"DA", {num(1)}, fails(kComma)},
                         {"DA", {num(1), num(2)}, fails(kComma)},
                         {"DA", {num(1), num(1), num(1990), num(0)}, fails(kBracket)},
                         {"TM", {num(1)}, fails(kBracket)},
                         {"WN", {}, fails(kUnexpected)},
                         {"WN", {num(1), num(2), num(3)}, fails(kBracket)},
                         {"IM", {}, fails(kUnexpected)},
                         {"OD", {txt("10"), num(1)}, fails(kComma)},
                         {"OD", {txt("10"), num(1), num(2), num(3)}, fails(kBracket)},
                         {"OP", {txt("10")}, fails(kComma)},
                         {"OP", {txt("10"), txt("20"), num(1)}, fails(kComma)},
                         {"OP", {num(1), num(2), num(3), num(4), num(5)}, fails(kBracket)},
                         {"BP", {num(1), num(2), num(3), num(4)}, fails(kBracket)},
                         // INTERNAL checks its count in its body.
                         {"INTERNAL", {txt("a"), txt("b")}, is("a")},
                     });
}

// A name can have a code, and even a profile slot as "60" and "115" do, and still have nothing to
// run. The loop passes no arguments and still gets the unknown-function text, not the one for a
// missing argument; the call of AB after it shows that giving an argument changes nothing.
TEST(BuiltinFrame, NamesWithoutBodyAreUnknown) {
  FakeContext context;
  for (std::string_view name :
       {"$$ADDR1", "$$ADDR2", "$$TISIG", "0",  "115", "60", "AB", "AR", "CR",     "CS",
        "DE",      "DG",      "DO",      "RA", "SI",  "SQ", "UN", "WI", "NOSUCH", "X"}) {
    CallResult r = context.call(name);
    EXPECT_TRUE(matches(r, fails(kUnknown))) << name << " gave " << describe(r);
  }
  EXPECT_TRUE(matches(context.call("AB", {num(-2)}), fails(kUnknown)));
}

// The name in the error does not follow the caller's spelling: "ea" is reported as EA, while
// "Get", "SED" and "PLUS" are reported in lower case. AD without arguments fails for its count, so
// a refused right is reported only for a call whose count is acceptable.
TEST(BuiltinFrame, RestrictedRunMayNotCallAccountFunctions) {
  FakeContext context;
  context.restricted_flag = true;
  // Joining this with a name makes a temporary string; that is fine because Expected::fails copies
  // the text.
  const std::string right = "E-03: нет пpава на вызов функции ";
  run_cases(context, {
                         {"AA", {txt("10")}, fails(right + "AA")},
                         {"ea", {txt("10")}, fails(right + "EA")},
                         {"set", {num(1)}, fails(right + "set")},
                         {"Get", {num(1)}, fails(right + "get")},
                         {"SED", {txt("k")}, fails(right + "sed")},
                         {"ged", {txt("k")}, fails(right + "ged")},
                         {"PLUS", {num(1)}, fails(right + "plus")},
                         // The underscore forms give the same balances.
                         {"_BA", {txt("10")}, fails(right + "_BA")},
                         {"_bd", {txt("10")}, fails(right + "_BD")},
                         {"_BK", {txt("10")}, fails(right + "_BK")},
                         {"_EP", {num(1), txt("10")}, fails(right + "_EP")},
                         {"_OD", {txt("10")}, fails(right + "_OD")},
                         {"_OK", {txt("10")}, fails(right + "_OK")},
                         {"_op", {txt("10"), txt("20")}, fails(right + "_OP")},
                         // The count rule comes before the rights.
                         {"AD", {}, fails(kUnexpected)},
                         {"ABS", {num(-1)}, is(1)},
                     });
  // With this argument these functions may succeed or fail for reasons of their own, so only the
  // rights error is ruled out.
  for (std::string_view name : {"DA", "FE", "USER"}) {
    CallResult r = context.call(name, {txt("10")});
    if (!r) {
      EXPECT_FALSE(r.error().starts_with("E-03")) << name;
    }
  }
}

// Slot 110 reaches 3 from two calls of ABS and one of AB, which has no body but shares the slot.
// Counting therefore happens before the call is found to be unknown or to have a wrong count.
TEST(BuiltinFrame, ProfilerCountsSlotsOfCoefficientRuns) {
  FakeContext context;
  context.profile_present = true;
  context.profile_on = true;
  context.call("ABS", {num(-2)});
  context.call("AB", {num(-2)});
  context.call("ABS", {});  // refused for its count, still counted
  context.call("115");
  context.call("60");
  EXPECT_EQ(context.builtin_counts[110], 3u);
  EXPECT_EQ(context.builtin_counts[115], 1u);
  EXPECT_EQ(context.builtin_counts[60], 1u);
  // Each counted call stores its slot and then 0, even when it fails, so time spent after a failed
  // call is not left under that built-in's slot.
  EXPECT_EQ(context.current_history,
            (std::vector<std::uint8_t>{110, 0, 110, 0, 110, 0, 115, 0, 60, 0}));

  // Nothing counted: names without a slot, unknown names, arrays, label calls.
  context.current_history.clear();
  context.call("STAMP1");
  context.call("$D");
  context.call("NOSUCH", {num(1)});
  context.call("Q", {num(1)});
  context.call(":L", {num(1)});
  EXPECT_TRUE(context.current_history.empty());
  EXPECT_EQ(std::accumulate(context.builtin_counts.begin(), context.builtin_counts.end(), 0ull),
            5u);
}

// A profile that is present but switched off, or a run outside coefficient mode, gets only the
// closing store of 0 and no count. Without a profile not even that store is made.
TEST(BuiltinFrame, ProfilerOnlyResetsWhenNotCounting) {
  for (auto [enabled, coefficient] : {std::pair{false, true}, std::pair{true, false}}) {
    FakeContext context;
    context.profile_present = true;
    context.profile_on = enabled;
    context.coefficient_flag = coefficient;
    context.call("SQRT", {num(4)});
    EXPECT_EQ(context.builtin_counts[109], 0u);
    EXPECT_EQ(context.current_history, std::vector<std::uint8_t>{0});
  }
  FakeContext without;
  without.call("SQRT", {num(4)});
  EXPECT_TRUE(without.current_history.empty());
}

// The label reaches call_label without its colon and in the caller's own case, "Sub" and not
// "SUB". FakeContext answers with the number of arguments, hence the 2.
TEST(BuiltinFrame, LabelCallsAndArraysComeFirst) {
  FakeContext context;
  EXPECT_TRUE(matches(context.call(":Sub", {num(1), num(2)}), is(2)));
  EXPECT_EQ(context.label_calls, std::vector<std::string>{"Sub"});
  // "$" with arguments is the array named "$"; a one-letter call reads its array.
  EXPECT_TRUE(matches(context.call("$", {num(1), txt("v")}), is(2)));
  EXPECT_TRUE(matches(context.call("$", {num(1)}), is("v")));
  // Reading an element that was never stored gives 0 and still creates the array, under the
  // upper-case letter.
  EXPECT_TRUE(matches(context.call("x", {num(1)}), is(0)));
  EXPECT_TRUE(context.letter_arrays.contains(U'X'));
}

// Index 9 lies past the arguments and stands for a missing one: a number or text accessor fails, a
// key becomes empty, and a month takes the default 7. Halves round away from zero, so 2.5 gives
// the key "3", and month 12.4 becomes 12 while 12.5 becomes 13 and is out of range. Text is not
// parsed as a number, not even "7".
TEST(BuiltinAccessors, ReadArgumentsOrFailWithTheirTexts) {
  std::vector<ExprValue> args = {num(2.5), txt(" 10 1"), num(-0.6), num(12.4), num(12.5), txt("7")};
  EXPECT_EQ(number_arg(args, 0), 2.5);
  EXPECT_EQ(number_arg(args, 1).error(), kNotNumber);
  EXPECT_EQ(number_arg(args, 9).error(), kNotNumber);
  EXPECT_EQ(text_arg(args, 1).value(), " 10 1");
  EXPECT_EQ(text_arg(args, 0).error(), kNotText);
  EXPECT_EQ(text_arg(args, 9).error(), kNotText);
  EXPECT_EQ(key_arg(args, 0), "3");
  EXPECT_EQ(key_arg(args, 2), "-1");
  EXPECT_EQ(key_arg(args, 1), " 10 1");
  EXPECT_EQ(key_arg(args, 9), "");
  EXPECT_EQ(month_arg(args, 9, 7), 7);
  EXPECT_EQ(month_arg(args, 3, 7), 12);
  EXPECT_EQ(month_arg(args, 4, 7).error(), kMonthRange);
  EXPECT_EQ(month_arg(args, 2, 7).error(), kMonthRange);
  EXPECT_EQ(month_arg(args, 5, 7).error(), kNotNumber);
  EXPECT_EQ(value_as_number(txt("1")).error(), kNotNumber);
}

// The code is cleaned before the search and quoted in that form in the error: " 10 1" becomes
// "101" at index 2, and 99.6 rounds to "100", which is missing until the test appends it at index
// 3.
TEST(BuiltinAccessors, AccountsAreFoundWithoutBlanks) {
  FakeContext context;
  context.chart = {"ROOT", "10", "101"};
  std::vector<ExprValue> args = {txt(" 10 1"), num(99.6), txt("99")};
  EXPECT_EQ(account_arg(context, args, 0), 2u);
  EXPECT_EQ(account_arg(context, args, 1).error(), " Счет \"100\" отсутствует");
  context.chart.push_back("100");
  EXPECT_EQ(account_arg(context, args, 1), 3u);
  EXPECT_EQ(account_arg(context, args, 2).error(), " Счет \"99\" отсутствует");
  EXPECT_EQ(account_arg(context, args, 5).error(), " Счет \"\" отсутствует");
}

// The conversion has no error to return, so whatever cannot become an integer gives 0: a text,
// even "5", a NaN, and values outside the 64-bit range such as 1e300 and -1e19.
TEST(BuiltinAccessors, VariableAsIntegerRoundsNumbersOnly) {
  FakeContext context;
  context.variables = {{{U'A', U'A'}, num(2.5)},   {{U'A', U'B'}, num(-2.5)},
                       {{U'A', U'C'}, txt("5")},   {{U'A', U'D'}, num(std::nan(""))},
                       {{U'A', U'E'}, num(1e300)}, {{U'A', U'F'}, num(-1e19)}};
  EXPECT_EQ(variable_as_integer(context, U'A', U'A'), 3);
  EXPECT_EQ(variable_as_integer(context, U'A', U'B'), -3);
  for (char32_t c : {U'C', U'D', U'E', U'F'}) EXPECT_EQ(variable_as_integer(context, U'A', c), 0);
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// Answers the reference lookups from fields the test sets. The switch for having a chart is
// independent of the stored codes, so a test can take the chart away without emptying them.
class FakeRefs : public AccountRefSource {
 public:
  bool chart = true;
  std::map<std::string, std::string, std::less<>> codes;  // code looked up -> code as stored
  std::map<std::string, std::string, std::less<>> named;
  // Left empty, there is no current loop account and "#" has no name.
  std::optional<std::string> loop;

  std::string posting_text(char which) const override {
    return which == 'D' ? "10 debit text" : which == 'K' ? "20" : "";
  }
  std::optional<std::string> named_ref(std::string_view name) const override {
    auto it = named.find(name);
    if (it == named.end()) return std::nullopt;
    return it->second;
  }
  bool has_chart() const override { return chart; }
  std::optional<std::string> chart_code(std::string_view code) const override {
    auto it = codes.find(code);
    if (it == codes.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> loop_account_code() const override { return loop; }
};

// A missing name and an empty one are different results: "#" outside a loop gives none, while
// "@absent" gives an empty text. A plain code loses its blanks and takes the stored spelling, so
// "ab" is named "AB"; one not in the chart keeps its own text as name but does not exist.
TEST(AccountReferences, NamesAndExistence) {
  FakeRefs refs;
  // The key "10 debit t" is exactly the first 10 characters of the posting text that "$D" gives.
  refs.codes = {{"101", "101"}, {"ab", "AB"}, {"10 debit t", "10D"}};
  refs.named = {{"cash", "1 01"}, {"none", ""}};
  struct Case {
    std::string_view ref;
    std::optional<std::string> name;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"$D", "10 debit text", true},  // exists by its first 10 characters
      {"$K", "20", false},
      {"$P", "", false},
      {"$d", "$d", false},
      {"%", "%", false},
      {"#", std::nullopt, false},
      {" 1 0 1", "101", true},
      {"ab", "AB", true},
      {"999", "999", false},
      {"@cash", "1 01", false},  // the named value is a code as written, blanks and all
      {"@none", "", false},
      {"@absent", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_account_name(refs, c.ref), c.name) << c.ref;
    EXPECT_EQ(host_account_exists(refs, c.ref), c.exists) << c.ref;
  }
  refs.loop = "101";
  EXPECT_EQ(host_account_name(refs, "#"), "101");
  refs.named["cash"] = "101";
  EXPECT_TRUE(host_account_exists(refs, "@cash"));
  // Blanks in the reference itself are dropped, unlike those in the value it leads to.
  EXPECT_TRUE(host_account_exists(refs, "@ cash"));
}

// With no chart to ask, any code that is not blank counts as existing, yet it has no name. "$K"
// keeps its name because that comes from the posting, not from the chart.
TEST(AccountReferences, WithoutAChartCodesHaveNoNameButExist) {
  FakeRefs refs;
  refs.chart = false;
  EXPECT_EQ(host_account_name(refs, "101"), std::nullopt);
  EXPECT_EQ(host_account_name(refs, "@x"), std::nullopt);
  EXPECT_EQ(host_account_name(refs, "$K"), "20");
  EXPECT_TRUE(host_account_exists(refs, "999"));
  EXPECT_FALSE(host_account_exists(refs, "  "));
  EXPECT_FALSE(host_account_exists(refs, "@absent"));
}

}  // namespace
}  // namespace qor::test

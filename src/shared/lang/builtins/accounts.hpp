// The built-ins that read the chart of accounts of a run: turnovers, balances, extra-parameter
// values and pair turnovers (accounts.cpp), and the structure and texts of the chart
// (account_properties.cpp). They change nothing; every failure is an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/lang/builtins/frame.hpp"
#include "shared/lang/expr/builtin_row.hpp"

namespace qor::builtin_body {

// The accepted numbers are 1..9, whatever the text says.
inline constexpr std::string_view kMsgParamRange = " Номеp паpаметpа вне диапазона 1..10";

// The side of a turnover or a balance: the account's whole balance, or its debit or credit part
// (which adds up every sub-account).
enum class Side : std::uint8_t { kWhole, kDebit, kCredit };

// The months of a turnover: 1..W (AD AK), W..W (MD MK), 1..W or the two months given (OD OK), and
// W..W without a month argument to check (_OD _OK). W is the month of the working date.
enum class TurnoverMonths : std::uint8_t { kToWork, kWork, kToWorkOrGiven, kWorkOnly };
// The month of a balance: the start of the month given (B*), its end (E*), or the end of W (_B*).
enum class BalanceAt : std::uint8_t { kStart, kEnd, kWork };
// The month of an extra-parameter value: the start (BP) or the end (EP) of the month given.
enum class ExtraAt : std::uint8_t { kStart, kEnd };
// The months of a pair turnover: 1..the month given (AP), the month given (MP), 1..W or the two
// months given (OP), and W..W without a month argument to check (_OP).
enum class PairMonths : std::uint8_t { kToMonth, kMonth, kToWorkOrGiven, kWorkOnly };

// AD AK MD MK OD OK _OD _OK.
CallResult turnover(BuiltinContext& context, Side side, TurnoverMonths months, BuiltinArgs args);
// BA BD BK EA ED EK _BA _BD _BK.
CallResult balance(BuiltinContext& context, Side side, BalanceAt at, BuiltinArgs args);
// BP EP.
CallResult extra_value(BuiltinContext& context, ExtraAt at, BuiltinArgs args);
// _EP: the parameter's number first, then the account; at the end of W.
CallResult work_extra_value(BuiltinContext& context, BuiltinArgs args);
// AP MP OP _OP.
CallResult pair_turnover(BuiltinContext& context, PairMonths months, BuiltinArgs args);

// What a property of an account (AA AS N1 N2 NA NP PA SA) reads of its node in the chart; the
// account argument is found before.
using AccountProperty = CallResult (*)(const AccountTree& tree, std::size_t index,
                                       BuiltinArgs args);
CallResult account_property(BuiltinContext& context, AccountProperty property, BuiltinArgs args);
// EX: whether the account exists, never an error.
CallResult ex(BuiltinContext& context, BuiltinArgs args);

namespace property {
CallResult kind(const AccountTree& tree, std::size_t index, BuiltinArgs args);              // AA
CallResult subaccount_count(const AccountTree& tree, std::size_t index, BuiltinArgs args);  // AS
CallResult parent_code(const AccountTree& tree, std::size_t index, BuiltinArgs args);       // PA
CallResult subaccount_code(const AccountTree& tree, std::size_t index, BuiltinArgs args);   // SA
CallResult code(const AccountTree& tree, std::size_t index, BuiltinArgs args);              // N1
CallResult name(const AccountTree& tree, std::size_t index, BuiltinArgs args);              // N2
CallResult code_and_name(const AccountTree& tree, std::size_t index, BuiltinArgs args);     // NA
CallResult parameter_name(const AccountTree& tree, std::size_t index, BuiltinArgs args);    // NP
}  // namespace property

// The account argument of an account function; also refused when the run has no chart.
std::expected<std::size_t, std::string> chart_account(const BuiltinContext& context,
                                                      BuiltinArgs args, std::size_t index);

// The characters before the first "@", each run of blanks made one blank, one trailing blank
// removed; " " when nothing is left.
std::string text_before_at(std::string_view text);

}  // namespace qor::builtin_body

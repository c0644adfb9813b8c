// The built-ins that read the chart of accounts of a run: turnovers, balances, extra-parameter
// values and pair turnovers (accounts.cpp), and the structure and texts of the chart
// (account_properties.cpp). They change nothing; every failure is an error text.
#pragma once

#include <string>
#include <string_view>

#include "shared/lang/builtins/frame.hpp"
#include "shared/lang/expr/builtin_row.hpp"

namespace qor::builtin_body {

// The accepted numbers are 1..9, whatever the text says.
inline constexpr std::string_view kMsgParamRange = " Номеp паpаметpа вне диапазона 1..10";

// AD AK AP BA BD BK BP EA ED EK EP MD MK MP OD OK OP _BA _BD _BK _EP _OD _OK _OP.
CallResult account_value(BuiltinContext& context, BuiltinCode code, BuiltinArgs args);
// AA AS EX N1 N2 NA NP PA SA.
CallResult account_property(BuiltinContext& context, BuiltinCode code, BuiltinArgs args);

// The account argument of an account function; also refused when the run has no chart.
std::expected<std::size_t, std::string> chart_account(const BuiltinContext& context,
                                                      BuiltinArgs args, std::size_t index);

// The characters before the first "@", each run of blanks made one blank, one trailing blank
// removed; " " when nothing is left.
std::string text_before_at(std::string_view text);

}  // namespace qor::builtin_body

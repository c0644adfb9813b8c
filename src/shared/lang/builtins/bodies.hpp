// The bodies of the built-ins that read no base, one group per module; the rows of
// builtin_rows.cpp point at them and the frame calls them after its checks. Each takes the run
// and the arguments in source order and gives a value or an error text.
#pragma once

#include "shared/lang/builtins/frame.hpp"
#include "shared/lang/expr/builtin_row.hpp"

namespace qor::builtin_body {

// The date of the run's clock (the local date without one) and the time of day: the local time
// with the system clock or without a clock, midnight with a fixed or file date.
struct RunNow {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  std::int64_t seconds = 0;      // since midnight
  std::int64_t nanoseconds = 0;  // of the second
};
RunNow run_now(const BuiltinContext& context);

// Dates and the clock (dates.cpp).
CallResult da(BuiltinContext& context, BuiltinArgs args);
CallResult dw(BuiltinContext& context, BuiltinArgs args);
CallResult antida(BuiltinArgs args);
CallResult dt(BuiltinContext& context, BuiltinArgs args);
CallResult tm(BuiltinContext& context);
CallResult sf(BuiltinContext& context, BuiltinArgs args);

// Numbers and texts (numbers_texts.cpp).
CallResult abs(BuiltinArgs args);
CallResult arctan(BuiltinArgs args);
CallResult fsin(BuiltinArgs args);
CallResult fcos(BuiltinArgs args);
CallResult sqrt(BuiltinArgs args);
CallResult rad(BuiltinArgs args);
CallResult dgr(BuiltinArgs args);
CallResult ro(BuiltinArgs args);
CallResult tr(BuiltinArgs args);
CallResult ce(BuiltinArgs args);
CallResult intsn(BuiltinArgs args);
CallResult internal(BuiltinArgs args);
CallResult type(BuiltinArgs args);
CallResult vl(BuiltinArgs args);
CallResult sn(BuiltinContext& context, BuiltinArgs args);
CallResult wn(BuiltinArgs args);
// Of the shape of a row: the loops of client programs call them most.
CallResult length(BuiltinContext& context, BuiltinArgs args);
CallResult ch(BuiltinContext& context, BuiltinArgs args);
// The same two in their direct shape (DirectBody).
bool length_direct(BuiltinArgs args, ExprValue& out);
bool ch_direct(BuiltinArgs args, ExprValue& out);
CallResult hc(BuiltinArgs args);
CallResult cp(BuiltinArgs args);
CallResult ps(BuiltinArgs args);
CallResult strip(BuiltinArgs args);
CallResult crc(BuiltinArgs args);
// The re-codings charge each piece to the run's meter, which looks up from them (B, Ctrl-C, the
// clock) however long the text.
CallResult dos(BuiltinContext& context, BuiltinArgs args);
CallResult win(BuiltinContext& context, BuiltinArgs args);
CallResult ru();

// One-letter arrays (arrays.cpp): the access X(i) or X(i, values...).
CallResult array_access(BuiltinContext& context, char32_t letter, BuiltinArgs args);

// DET (det.cpp).
CallResult det(BuiltinContext& context, BuiltinArgs args);

// UNICFILE (unicfile.cpp).
CallResult unicfile(BuiltinContext& context);

// Run context, requester and files (run_texts.cpp).
CallResult text_argument(BuiltinContext& context);
CallResult run_text(BuiltinContext& context, RunText which, BuiltinArgs args);
CallResult ct(BuiltinContext& context, BuiltinArgs args);
CallResult ha(BuiltinContext& context);
CallResult co(BuiltinContext& context);
CallResult re(BuiltinContext& context);
CallResult dir(BuiltinContext& context, BuiltinArgs args);
CallResult fe(BuiltinContext& context, BuiltinArgs args);
CallResult ta(BuiltinContext& context, BuiltinArgs args);
// The months the server keeps ta facts for (--factmonths), as TA reads the requester's months.
CallResult tafacts(BuiltinContext& context, BuiltinArgs args);
CallResult pw(BuiltinContext& context, BuiltinArgs args);
CallResult ver();
CallResult hz();

// Facts, EXTRD values and journal listings (facts_extrd.cpp).
// FOUND SUCCESS SELECTED FACT_Y FACT_M FACT_D.
CallResult facts_result(BuiltinContext& context, BuiltinCode code);
CallResult fact_f(BuiltinContext& context, BuiltinArgs args);
CallResult ged(BuiltinContext& context, BuiltinArgs args);
CallResult sed(BuiltinContext& context, BuiltinArgs args);
CallResult jf(BuiltinContext& context, BuiltinArgs args);

// Tables and stamps (table_stamp.cpp).
CallResult table(BuiltinContext& context, BuiltinArgs args);
CallResult stamp(BuiltinContext& context, BuiltinArgs args);
CallResult stamp_variant(BuiltinContext& context, std::int64_t variant);

// Extra parameters (extra_params.cpp).
CallResult set_or_plus(BuiltinContext& context, bool plus, BuiltinArgs args);
CallResult get(BuiltinContext& context, BuiltinArgs args);

// Table fields (table_fields.cpp).
CallResult tf(BuiltinContext& context, BuiltinArgs args);
CallResult uf(BuiltinContext& context, BuiltinArgs args);

// Questions (questions.cpp).
CallResult ia(BuiltinContext& context, BuiltinArgs args);
CallResult iy(BuiltinContext& context, BuiltinArgs args);
CallResult im(BuiltinContext& context, BuiltinArgs args);
CallResult ir(BuiltinContext& context, BuiltinArgs args);
CallResult is(BuiltinContext& context, BuiltinArgs args);

}  // namespace qor::builtin_body

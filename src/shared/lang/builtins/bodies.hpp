// The bodies of the built-ins that read no base, one group per module; the frame calls them after
// its checks. Each takes the run and the arguments in source order and gives a value or an error
// text.
#pragma once

#include "shared/lang/builtins/frame.hpp"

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
CallResult length(BuiltinArgs args);
CallResult ch(BuiltinArgs args);
CallResult hc(BuiltinArgs args);
CallResult cp(BuiltinArgs args);
CallResult ps(BuiltinArgs args);
CallResult strip(BuiltinArgs args);
CallResult crc(BuiltinArgs args);
CallResult dos(BuiltinArgs args);
CallResult win(BuiltinArgs args);
CallResult ru();

// One-letter arrays (arrays.cpp): the access X(i) or X(i, values...).
CallResult array_access(BuiltinContext& context, char32_t letter, BuiltinArgs args);

// DET (det.cpp).
CallResult det(BuiltinContext& context, BuiltinArgs args);

// UNICFILE (unicfile.cpp).
CallResult unicfile(BuiltinContext& context);

}  // namespace qor::builtin_body

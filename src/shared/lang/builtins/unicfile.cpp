// UNICFILE: a short file name that differs from call to call, made of the moment's place in a year
// of 31-day months (base 37, padded with "_" to six characters) and a millisecond tick count
// modulo 50000 (base 37). Uses only digits, capital Latin letters, "-" and "_"; never fails.
#include <string>

#include "platform/time.hpp"
#include "shared/lang/builtins/bodies.hpp"

namespace qor::builtin_body {
namespace {

constexpr std::string_view kBase37Digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-";
constexpr std::int64_t kMonthSeconds = 31 * 86400;
constexpr std::uint64_t kTickModulus = 50000;

std::string base37_text(std::int64_t value) {
  if (value < 0) return "MINUS";
  if (value == 0) return "0";
  std::string text;
  for (; value > 0; value /= 37) text.insert(text.begin(), kBase37Digits[value % 37]);
  return text;
}

// The system's millisecond tick count; a 32-bit count that wraps around.
std::uint64_t system_tick() {
  return static_cast<std::uint32_t>(platform::monotonic_ns() / 1000000);
}

}  // namespace

CallResult unicfile(BuiltinContext& context) {
  RunNow now = run_now(context);
  std::int64_t v = (now.month - 1) * kMonthSeconds + (now.day - 1) * 86400 + now.seconds;
  std::string text = (base37_text(v) + "______").substr(0, 6);
  std::uint64_t tick = context.tick().value_or(system_tick());
  text += base37_text(static_cast<std::int64_t>(tick % kTickModulus));
  return ExprValue::of_text(text);
}

}  // namespace qor::builtin_body

// The operators of the form language on two numbers, as the evaluator and the interpreter's
// compact code both compute them: one definition, so that a number step the interpreter takes by
// itself gives what the evaluator gives. Header-only: they are most of the work of a numeric loop.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace qor {

inline constexpr double kEqualityTolerance = 0.00001;

// The remainder of x / y with the sign of x, as fmod gives it, for y other than 0. Whole numbers
// below 2^53 (nearly every remainder a program takes) by the integer remainder, which is exact and
// equal to fmod's there; a zero remainder keeps the sign of x (-6 % 3 is -0, as fmod has it).
inline double number_remainder(double x, double y) {
  constexpr double kWhole = 9007199254740992.0;  // 2^53
  if (std::fabs(x) < kWhole && std::fabs(y) < kWhole) {
    const auto ix = static_cast<std::int64_t>(x);
    const auto iy = static_cast<std::int64_t>(y);
    if (static_cast<double>(ix) == x && static_cast<double>(iy) == y && iy != 0) {
      const std::int64_t r = ix % iy;
      return r == 0 ? std::copysign(0.0, x) : static_cast<double>(r);
    }
  }
  return std::fmod(x, y);
}

// A binary operator on two numbers, which cannot fail, into `r`; false for division and
// remainder, whose zero divisor is an error, and for no binary operator. The result travels in a
// register: an optional returned through the switch is made on the stack, and a numeric loop's
// variable then waits on two more trips through memory at every step.
[[gnu::always_inline]] inline bool plain_number_binary_into(char op, double x, double y,
                                                            double& r) {
  switch (op) {
    case '+':
      r = x + y;
      return true;
    case '-':
      r = x - y;
      return true;
    case '*':
      r = x * y;
      return true;
    case '&':
      r = x != 0.0 && y != 0.0 ? 1.0 : 0.0;
      return true;
    case '|':
      r = x != 0.0 || y != 0.0 ? 1.0 : 0.0;
      return true;
    case '<':
      r = x < y ? 1.0 : 0.0;
      return true;
    case '>':
      r = x > y ? 1.0 : 0.0;
      return true;
    case 'g':
      r = !(x < y) ? 1.0 : 0.0;
      return true;
    case 'l':
      r = !(x > y) ? 1.0 : 0.0;
      return true;
    case '=':
      r = std::fabs(x - y) < kEqualityTolerance ? 1.0 : 0.0;
      return true;
    case 'n':
      r = std::fabs(x - y) < kEqualityTolerance ? 0.0 : 1.0;
      return true;
    default:
      return false;
  }
}

// Any binary operator on two numbers into `r`; false where it fails (a zero divisor) or is no
// binary one.
[[gnu::always_inline]] inline bool number_binary_into(char op, double x, double y, double& r) {
  if (op == '/' || op == '%') {
    if (y == 0.0) return false;
    r = op == '/' ? x / y : number_remainder(x, y);
    return true;
  }
  return plain_number_binary_into(op, x, y, r);
}

// The same as values, for the evaluator.
[[gnu::always_inline]] inline std::optional<double> plain_number_binary(char op, double x,
                                                                        double y) {
  double r;
  if (!plain_number_binary_into(op, x, y, r)) return std::nullopt;
  return r;
}
[[gnu::always_inline]] inline std::optional<double> number_binary(char op, double x, double y) {
  double r;
  if (!number_binary_into(op, x, y, r)) return std::nullopt;
  return r;
}

}  // namespace qor

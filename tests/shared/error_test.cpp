/*
 * Checks that fail hands its message and kind to the caller as a value, while panic ends the
 * process.
 */
#include "shared/error.hpp"

#include <gtest/gtest.h>

namespace qor {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail("нечетное число", ErrorKind::kInvalidData);
  return n / 2;
}

TEST(Error, FailureTravelsAsValue) {
  EXPECT_EQ(half(4).value(), 2);
  auto odd = half(3);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message, "нечетное число");
  EXPECT_EQ(odd.error().kind, ErrorKind::kInvalidData);
}

TEST(ErrorDeathTest, PanicEndsWithMessage) {
  // The expected text is a regular expression, so each dot matches any character.
  EXPECT_DEATH(panic("месяц вне 1..12"), "месяц вне 1..12");
}

}  // namespace
}  // namespace qor

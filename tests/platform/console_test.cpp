#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::platform {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Each stream gets the bytes whole, a NUL and a missing line end included, and only its own.
TEST(Console, TextsReachTheirStreamAsTheyAre) {
  const std::vector<std::string> texts = {
      "", "line\n", "no line end", std::string("nul\0inside\n", 11), "Нарушен инвариант: x\n"};
  for (const std::string& text : texts) {
    CaptureStdout();
    CaptureStderr();
    write_stderr(text);
    write_stdout(text + "|out");
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(err, text);
    EXPECT_EQ(out, text + "|out");
  }
}

}  // namespace
}  // namespace qor::platform

// What a client's programs keep in the stores of the base, tried through a real box as a hostile
// clerk would (R ALL and the whole E, no U): a loop of PLUS on a text extra parameter, requests
// that each store a long text (or many short ones) and then fail, and requests that each keep
// their bounds but together would make the base image at the stop larger than the data
// directory's disk can take. Each is answered, another client is answered before and after, the
// server's memory comes back to what it was, and the image written at a clean stop holds what was
// answered as kept.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/hostile_clerk.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::request_line;
using qor::testing::without_quarantine;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the server may hold more after an attack than before it: its allocator keeps some of what
// a request freed, and the sanitizer of the test build keeps more.
constexpr std::uint64_t kFewMegabytes = std::uint64_t{8} << 20;

class StoreBoundsTest : public qor::testing::BoundsServerTest {
 protected:
  void SetUp() override { write_base(qor::testing::hostile_clerk_base()); }

  std::string client(const std::vector<std::string>& lines) {
    return ask(qor::testing::program_request("CLIENT", "K2", lines));
  }

  std::uint64_t memory() const { return server_->resident_memory(); }
};

// The lines that make A(1) a text of 512 times 2^doublings bytes (an array holds long texts),
// which begins with the digits of r, so that requests with another r make other texts.
std::vector<std::string> long_text(int doublings) {
  return {fmt::format("x = [a(1, [INTSN(r)] + '{}')]", std::string(127, 's')),
          fmt::format("for k = 1 to {}", doublings + 2), "x = [a(1, [a(1)] + [a(1)])]", "endfor"};
}

std::vector<std::string> joined(std::vector<std::string> lines,
                                const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// PLUS joined the old text and the new one at every step and kept each step in the pool for
// good: 2000 steps of 200 bytes left 436 MB behind. Now the text grows where it lies (or, while a
// variable holds what GET read, the step it replaces is let go).
TEST_F(StoreBoundsTest, ALoopOfPlusOnATextKeepsOneText) {
  start({}, without_quarantine());
  const std::string piece(200, 'p');
  struct Case {
    const char* what;
    const char* name;
    std::vector<std::string> step;
  };
  const Case cases[] = {
      {"PLUS alone", "XX", {fmt::format("x = [PLUS(%, 'XX', '{}')]", piece)}},
      {"GET after each PLUS",
       "YY",
       {fmt::format("x = [PLUS(%, 'YY', '{}')]", piece), "y = [GET(%, 'YY')]"}},
  };
  // The allocator's first tables, made by a short loop of another name.
  EXPECT_EQ(client({"for i = 1 to 10", "x = [PLUS(%, 'WW', 'w')]", "y = [GET(%, 'WW')]", "endfor"}),
            "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_serving();
    const std::uint64_t before = memory();
    const std::vector<std::string> loop = joined({"for i = 1 to 2000"}, c.step);
    const std::string answer = client(
        joined(loop, {"endfor", fmt::format("n = [LENGTH([GET(%, '{}')])]", c.name), "^^^^^^^^n"}));
    EXPECT_EQ(answer, "   400000\r\n");
    EXPECT_EQ(answer.find("E-"), std::string::npos) << answer;
    expect_serving();
    EXPECT_LT(memory(), before + kFewMegabytes) << before;
  }
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// The pools of the facts and the extra parameters were never undone: every failed request that
// stored a 32 MB text left it behind (eight of them, 280 MB), and one that failed at its facts
// bound left its many short texts.
TEST_F(StoreBoundsTest, FailedRequestsLeaveNoTextBehind) {
  start({}, without_quarantine());
  // Beside the long text's share, an array of these values is more than the run may hold.
  const std::vector<std::string> fail = {"for i = 1 to 100000", "x = [b(i, 1)]", "endfor"};
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    const char* error;
  };
  const Case cases[] = {
      {"a long text in a fact", joined(long_text(16), joined({"fact zz [a(1)]"}, fail)),
       "Пpогpамма заняла слишком много памяти (больше 200000 значений)"},
      {"in an extra parameter", joined(long_text(16), joined({"x = [SET(%, 'YY', [a(1)])]"}, fail)),
       "Пpогpамма заняла слишком много памяти (больше 200000 значений)"},
      {"many short texts in facts",
       {"i = 0", "while 1", "i = i + 1", "t = 'текст факта ' + [INTSN(r * 1000000 + i)]",
        "fact zz t", "endwhile"},
       "Пpогpамма добавила слишком много фактов (больше 200000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first request warms the allocator up; the later ones find what it freed.
    std::optional<std::uint64_t> before;
    for (int n = 0; n < 8; ++n) {
      SCOPED_TRACE(n);
      expect_serving();
      // r makes the texts of each request its own.
      const std::string answer = client(joined({fmt::format("r = {}", n)}, c.lines));
      EXPECT_THAT(answer, StartsWith("E-27: "));
      EXPECT_THAT(answer, HasSubstr(c.error));
      expect_serving();
      if (!before) {
        before = memory();
      } else {
        EXPECT_LT(memory(), *before + kFewMegabytes) << *before;
      }
    }
  }
  // Nothing of them is in the base.
  EXPECT_EQ(client({"n = 0", "rewind facts", "total zz ?n", "^^^^n"}), "    0\r\n");
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// Three requests of a few hundred bytes each kept a dozen megabytes in the image (a text of 1 MB
// in twelve facts, which the image writes once a fact); on a small data disk the image at the
// stop did not fit, the next start was cold and the facts answered as kept were gone. Now what
// the stores keep counts against the disk's reserve as the image will take it.
TEST_F(StoreBoundsTest, WhatClientsKeepFitsTheImageAtTheStop) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  constexpr std::uint64_t kDisk = std::uint64_t{40} << 20;
  constexpr std::uint64_t kReserve = std::uint64_t{8} << 20;
  const std::vector<std::string> disk = {"--disk-reserve-mb", "8"};
  start(disk, without_quarantine({fmt::format("QOR_FAULT_FREE_BYTES={}", kDisk)}));
  const std::vector<std::string> keeper =
      joined({"r = 0"}, joined(long_text(11), {"for i = 1 to 12", "fact zz 1 [a(1)]", "endfor"}));
  std::vector<std::string> answers;
  for (int n = 0; n < 3; ++n) {
    expect_serving();
    answers.push_back(client(keeper));
    expect_serving();
  }
  EXPECT_EQ(answers[0], "");
  EXPECT_EQ(answers[1], "");
  EXPECT_THAT(answers[2], StartsWith("E-27: "));
  EXPECT_THAT(answers[2],
              HasSubstr("  Пpогpамма заняла бы запас свободного места на диске (8 Мбайт)\r\n"));
  // The base's own work is not held back, and the image of what was kept fits beside the reserve.
  EXPECT_THAT(asker_.ask(request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·")),
              StartsWith("CAAA-"));
  ASSERT_EQ(server_->stop(), 0) << server_->err();
  std::error_code absent;
  const std::uintmax_t image = fs::file_size(data_ / "_BASEIMG_.QOR", absent);
  ASSERT_FALSE(absent);
  EXPECT_GT(image, std::uintmax_t{24} << 20);
  EXPECT_LT(image, kDisk - kReserve);

  start(disk, {});
  EXPECT_THAT(qor::testing::read_logs(data_), HasSubstr("База восстановлена из образа"));
  EXPECT_EQ(client({"n = 0", "rewind facts", "total zz ?n", "^^^^n"}), "   24\r\n");
  expect_serving();
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

}  // namespace
}  // namespace qor

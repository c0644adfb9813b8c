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
// stop did not fit, the next start was cold and the facts answered as kept were gone. Then an
// image that did fit left no room for the next one beside it, and every later stop failed. Now
// what the stores keep counts against the disk's reserve as writing the image takes it: beside
// the old one, and the next beside it.
TEST_F(StoreBoundsTest, WhatClientsKeepFitsTheImageAtTheStop) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  constexpr std::uint64_t kDisk = std::uint64_t{64} << 20;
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
  EXPECT_LT(2 * image, kDisk - kReserve);

  start(disk, {});
  EXPECT_THAT(qor::testing::read_logs(data_), HasSubstr("База восстановлена из образа"));
  EXPECT_EQ(client({"n = 0", "rewind facts", "total zz ?n", "^^^^n"}), "   24\r\n");
  expect_serving();
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// The lines that keep a distinct text of 8 MB in a fact, r the request's number.
std::vector<std::string> keeper(int r) {
  return joined({fmt::format("r = {}", r)}, joined(long_text(14), {"fact zz 1 [a(1)]"}));
}

std::string count_answer(int facts) { return fmt::format("{:>5}\r\n", facts); }

const std::vector<std::string> kCountFacts = {"n = 0", "rewind facts", "total zz ?n", "^^^^n"};

// Forty requests of a few hundred bytes each kept a distinct 32 MB text and the server grew by
// all of them, the image at the stop with it. Now the stores have a bound of the server's memory:
// a run that would keep more is refused and undone, while reads and the base's own work go on.
TEST_F(StoreBoundsTest, KeptTextsStopAtTheStoresMemoryBound) {
  start({"--store-memory-mb", "64"}, without_quarantine());
  int kept = 0;
  std::string refused;
  std::uint64_t before = 0;
  for (int r = 0; r < 12 && refused.empty(); ++r) {
    expect_serving();
    before = memory();
    const std::string answer = client(keeper(r));
    if (answer.empty()) {
      ++kept;
    } else {
      refused = answer;
    }
  }
  // Seven texts of 8 MB and what the stores keep of them fit in 64 MB; the eighth does not.
  EXPECT_EQ(kept, 7);
  EXPECT_THAT(refused, StartsWith("E-27: "));
  EXPECT_THAT(
      refused,
      HasSubstr("  Пpогpамма заняла бы пpедел памяти фактов и экстpапаpаметpов (64 Мбайт)"));
  expect_serving();
  EXPECT_LT(memory(), before + kFewMegabytes) << before;
  EXPECT_EQ(client(kCountFacts), count_answer(kept));
  EXPECT_THAT(asker_.ask(request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·")),
              StartsWith("CAAA-"));
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// An incremental rebuild (here after an operation entered in an earlier month) drops the facts of
// its months, but their texts stayed in the pool, held by nothing: after six texts of 8 MB and
// one such operation the server kept all of them, and the clerk could keep as much again. Now the
// pool is swept once a cut let go of most of it.
TEST_F(StoreBoundsTest, CutFactsLetTheirTextsGo) {
  start({"--store-memory-mb", "64"}, without_quarantine());
  // The allocator's first tables, made by a keep and a cut of another text.
  EXPECT_EQ(client(joined({"r = 99", "x = [a(1, 'warm')]"}, {"fact zz 1 [a(1)]"})), "");
  EXPECT_THAT(asker_.ask(request_line("ADMIN", "K1", "O MC=2 DC=1 5 ·Sales·Cash···Invoice·")),
              StartsWith("BAAA-"));
  expect_serving();
  const std::uint64_t before = memory();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int r = 0; r < 6; ++r) EXPECT_EQ(client(keeper(10 * round + r)), "");
    EXPECT_GT(memory(), before + (std::uint64_t{40} << 20)) << before;
    EXPECT_THAT(asker_.ask(request_line("ADMIN", "K1", "O MC=2 DC=1 5 ·Sales·Cash···Invoice·")),
                StartsWith("BAAA-"));
    // The rebuild the operation calls for runs before the next request is answered.
    EXPECT_EQ(client(kCountFacts), count_answer(0));
    expect_serving();
    EXPECT_LT(memory(), before + kFewMegabytes) << before;
  }
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// A file a clerk grew by 64 MB a run reached 896 MB over 16 requests, and a load read it whole:
// LOADTXT made its one long line a text outside every budget, LOADBIN read all of a file before
// it charged a byte. Now a client's file grows to the file bound at most, a load reads no larger
// one, and a long line counts against what the run may hold.
TEST_F(StoreBoundsTest, FilesGrowAndLoadWithinTheirBounds) {
  start({"--program-file-mb", "2", "--program-additions", "3000"}, without_quarantine());
  // 512 KB a request, one line: four of them reach the bound, the fifth would pass it.
  std::vector<std::string> answers;
  for (int r = 0; r < 5; ++r) {
    expect_serving();
    answers.push_back(
        client(joined({fmt::format("r = {}", r)},
                      joined(long_text(10), {"printstr [a(1)] to >> file 'BIG.TXT'"}))));
  }
  for (int r = 0; r < 4; ++r) EXPECT_EQ(answers[r], "") << r;
  EXPECT_THAT(answers[4], StartsWith("E-27: "));
  EXPECT_THAT(answers[4], HasSubstr("  Пpогpамма увеличила бы файл BIG.TXT свеpх 2 Мбайт"));
  std::error_code absent;
  EXPECT_EQ(fs::file_size(data_ / "BIG.TXT", absent), std::uintmax_t{2} << 20);

  ASSERT_TRUE(platform::write_file(data_ / "HUGE.BIN", Bytes(std::size_t{3} << 20, 'b')));
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    const char* error;
  };
  const Case cases[] = {
      {"a line of 2 MB",
       {"loadtxt 'BIG.TXT'"},
       "  Пpогpамма заняла слишком много памяти (больше 3000 значений)"},
      {"a file past the bound",
       {"loadbin 'HUGE.BIN'"},
       "  Пpогpамма загpузила бы файл HUGE.BIN свеpх 2 Мбайт"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_serving();
    const std::uint64_t before = memory();
    const std::string answer = client(c.lines);
    EXPECT_THAT(answer, StartsWith("E-27: "));
    EXPECT_THAT(answer, HasSubstr(c.error));
    expect_serving();
    EXPECT_LT(memory(), before + kFewMegabytes) << before;
  }
  // What fits is loaded.
  EXPECT_EQ(client({"printstr 'a' + [ch(13)] + [ch(10)] + 'b' to > file 'SMALL.TXT'",
                    "loadtxt 'SMALL.TXT'", "loadbin 'SMALL.TXT'"}),
            "");
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

}  // namespace
}  // namespace qor

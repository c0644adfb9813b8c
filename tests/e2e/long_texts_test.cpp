// Programs a client sends through a real box that work over the long texts a run may hold, on a
// server started with small bounds. A search of a long needle in a longer text and a long text in
// a column one character wide are answered at once (both took minutes, a comparison at every
// place and a measure of the whole rest at every piece); loops that compare long texts or take
// their length end at the time bound (their steps were free); loops that copy a long text with
// each built-in that makes a new one stop at the bound of what a run holds (each copy counted as
// one value). Another user is answered before and after each, and the server's memory comes back
// to what it was.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/hostile_clerk.hpp"
#include "support/server_process.hpp"
#include "support/time_bounds.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::request_line;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What the server may keep of a run after it ended: the allocator's own pieces and the log (about
// 3 MB under the sanitizer; the allocator of an optimised build keeps about 12 MB of what the
// first long run freed, and no more after it). Copies of a long text left behind are hundreds of
// megabytes.
constexpr std::uint64_t kKeptAfter = 16 << 20;

// Each program, what its answer begins with and holds, and a bound of the time it takes, which it
// took minutes past, when the answer alone does not show it (none: the run's own time bound, far
// above what the run takes, would have answered instead).
struct Attack {
  const char* what;
  std::vector<std::string> lines;
  std::string answer;  // the answer's first line, or the end of its error
  std::optional<std::chrono::milliseconds> within;
};

// A run that ends at the server's bound of 1 s takes about that long on a quiet machine; a loop
// that made its steps free took minutes past it.
constexpr auto kAtTheSecondBound = qor::testing::bound_not_met(std::chrono::milliseconds(1500));

class LongTextsTest : public qor::testing::BoundsServerTest {
 protected:
  void SetUp() override {
    TestBase base;
    // CLIENT may send programs (R ALL) with the whole E, but may not stop the server's work.
    base.users = {{"ADMIN", "K1", {"R ALL", "U", "P", "T ·ALL·"}},
                  {"CLIENT", "K2", {"R ALL", "E", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"%", "Отчет", 0.0, {}}};
    write_base(base);
  }

  // The sanitizer of the test build keeps what the server frees for a while before it hands it
  // out again; without that, the server's memory is what it holds.
  void start(const std::vector<std::string>& bounds) {
    BoundsServerTest::start(bounds, qor::testing::without_sanitizer_quarantine());
  }

  // Each attack between two answers to another user, its memory given back after it.
  void run_attacks(const std::vector<Attack>& attacks) {
    expect_serving();
    for (const Attack& a : attacks) {
      SCOPED_TRACE(a.what);
      const std::uint64_t before = server_->resident_memory();
      const auto began = std::chrono::steady_clock::now();
      const std::string answer = ask(qor::testing::program_request("CLIENT", "K2", a.lines));
      if (a.within) {
        EXPECT_LT(std::chrono::steady_clock::now() - began, *a.within);
      }
      if (a.answer.starts_with(' ')) {
        EXPECT_THAT(answer, StartsWith("E-27: "));
        EXPECT_THAT(answer, HasSubstr(a.answer + "\r\n"));
        EXPECT_LT(answer.size(), 200u);
      } else {
        EXPECT_THAT(answer, StartsWith(a.answer));
      }
      expect_serving();
      if (before > 0) {
        EXPECT_LT(server_->resident_memory(), before + kKeptAfter) << before;
      }
    }
  }
};

// Element 1 of array A made a text of 8 << `doublings` letters "a".
std::vector<std::string> long_text(int doublings) {
  return {"[a(1, 'aaaaaaaa')]", fmt::format("for i = 1 to {}", doublings),
          "x = [a(1, [a(1)] + [a(1)])]", "endfor"};
}

std::vector<std::string> with(std::vector<std::string> lines,
                              const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// The search of a long needle and a long text in a narrow column end with their answers, under a
// bound far above what each takes (about 0.3 s in the sanitizer build; minutes when each place
// compared the needle and each piece measured the rest).
TEST_F(LongTextsTest, WorkOverLongTextsIsLinear) {
  start({"--program-seconds", qor::testing::program_seconds_not_met(std::chrono::milliseconds(400)),
         "--program-answer-kb", "1024"});
  // A needle of 2 MB that fits only at the end of a text of 4 MB; a column one character wide.
  const std::vector<std::string> text_of_4mb = long_text(19);
  const std::vector<Attack> attacks = {
      {"a long needle",
       with(text_of_4mb,
            {"n = [PS([CP([a(1)], 1, 2097152)] + 'b', [a(1)] + 'b')]", "printstr [INTSN(n)]"}),
       "2097153", std::nullopt},
      {"a long text in a narrow column",
       with(long_text(18),
            {"x = [TABLE('OPEN', 't')]", "x = [TABLE('COLUMN', 't', 'c', 1, 'WRAP')]",
             "x = [TABLE('HEADER', 't')]", "x = [TABLE('ROW', 't', [a(1)])]"}),
       "  Пpогpамма пpевысила pазмеp ответа (1024 Кбайт)", std::nullopt},
  };
  run_attacks(attacks);
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// Two texts of 8 MB compared, and one of 32 MB measured eight times a line, are charged by the
// bytes they read: the loops end at the time bound.
TEST_F(LongTextsTest, WorkOverLongTextsIsCharged) {
  start({"--program-seconds", "1"});
  const std::vector<Attack> attacks = {
      {"comparisons of long texts",
       with(long_text(20), {"[a(2, [a(1)] + '')]", "while 1", "x = ([a(1)] = [a(2)])",
                            "y = ([a(1)] < [a(2)])", "endwhile"}),
       "  Пpогpамма пpевысила вpемя исполнения (1 с)", kAtTheSecondBound},
      {"lengths of a long text",
       with(long_text(22), {"while 1",
                            "x = [LENGTH([a(1)])] + [LENGTH([a(1)])] + [LENGTH([a(1)])] + "
                            "[LENGTH([a(1)])] + [LENGTH([a(1)])] + [LENGTH([a(1)])] + "
                            "[LENGTH([a(1)])] + [LENGTH([a(1)])]",
                            "endwhile"}),
       "  Пpогpамма пpевысила вpемя исполнения (1 с)", kAtTheSecondBound},
  };
  run_attacks(attacks);
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

TEST_F(LongTextsTest, CopiesOfALongTextStopAtTheBoundOfWhatARunHolds) {
  // The run may hold 20000 values: 10 MB of long texts. Each loop would make 400 copies of a text
  // of 1 MB, 400 MB, each counted as one value.
  start({"--program-additions", "20000"});
  const std::string held = "  Пpогpамма заняла слишком много памяти (больше 20000 значений)";
  std::vector<Attack> attacks;
  for (const char* copy : {"[CP([a(1)], 2, 99999999)]", "[CRC([a(1)])]", "[DOS([a(1)])]",
                           "[WIN([a(1)])]", "[STRIP([a(1)])]"}) {
    attacks.push_back(
        {copy,
         with({"[a(1, 'aaaaaaa ')]", "for i = 1 to 17", "x = [a(1, [a(1)] + [a(1)])]", "endfor"},
              {"for k = 2 to 400", fmt::format("x = [b(k, {})]", copy), "endfor"}),
         held, qor::testing::bound_not_met(std::chrono::milliseconds(500))});
  }
  const std::uint64_t own = server_->peak_memory();
  run_attacks(attacks);
  // The server's peak: the original, the copies the bound allows and one past it.
  if (own > 0) {
    EXPECT_LT(server_->peak_memory(), own + (48 << 20)) << own;
  }
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// Loops over texts of 32 MB (built by doublings of Cyrillic letters, two bytes each) under the
// default time bound: a comparison, a search, a length and a character near the end, each a
// single step over the whole text that makes nothing. The administrator's B ends each at once, and
// Ctrl-C ends the server during one.
TEST_F(LongTextsTest, BAndCtrlCEndLoopsOverLongTextsAtOnce) {
  start({});
  const std::vector<std::string> make = {"[a(1, 'яяяя')]", "for i = 1 to 22",
                                         "x = [a(1, [a(1)] + [a(1)])]", "endfor"};
  const std::vector<std::pair<const char*, std::vector<std::string>>> loops = {
      {"comparisons",
       with(make, {"[a(2, [a(1)] + '')]", "while 1", "x = ([a(1)] = [a(2)])", "endwhile"})},
      {"searches", with(make, {"[a(2, [CP([a(1)], 1, 8388608)] + 'b')]", "while 1",
                               "x = [PS([a(2)], [a(1)])]", "endwhile"})},
      {"lengths", with(make, {"while 1", "x = [LENGTH([a(1)])]", "endwhile"})},
      {"characters near the end",
       with(make, {"while 1", "x = [HC([a(1)], 16777215)]", "endwhile"})},
  };
  // Half a second on the optimised server, the quiet time each stop is held to kLoadMargin times
  // of; still well within the default time bound, which would answer E-27.
  constexpr auto kAtOnce = qor::testing::bound_not_met(std::chrono::milliseconds(500));
  const auto run_begun = [&] { return qor::testing::program_runs(data_); };
  expect_serving();
  int n = 0;
  for (const auto& [what, lines] : loops) {
    SCOPED_TRACE(what);
    const std::string loop = fmt::format("LOOP{}", ++n);
    ASSERT_TRUE(qor::testing::drop_request(box_, loop,
                                           qor::testing::program_request("CLIENT", "K2", lines)));
    ASSERT_TRUE(qor::testing::wait_for(run_begun));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        qor::testing::ask_box(box_, fmt::format("STOP{}", n), request_line("ADMIN", "K1", "B")))
        << server_->out();
    const auto answer = qor::testing::wait_for_answer(box_, loop);
    ASSERT_TRUE(answer) << server_->out();
    EXPECT_LT(std::chrono::steady_clock::now() - began, kAtOnce);
    // Ended by the stop, not by a bound: the loop was still at work.
    EXPECT_THAT(cp866_to_string(*answer), Not(HasSubstr("E-27"))) << cp866_to_string(*answer);
    expect_serving();
  }
  ASSERT_TRUE(qor::testing::drop_request(
      box_, "LAST", qor::testing::program_request("CLIENT", "K2", loops.front().second)));
  ASSERT_TRUE(qor::testing::wait_for(run_begun));
  const auto began = std::chrono::steady_clock::now();
  server_->interrupt();
  EXPECT_EQ(server_->wait(), 0) << server_->err();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kAtOnce);
}

}  // namespace
}  // namespace qor

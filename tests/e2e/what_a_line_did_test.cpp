// What a line did decides what it costs, never its letter, through a real box: a clerk without
// the U right (CLIENT: every form, the whole E, every branch, no month) sends lines that change
// nothing ("P !", a refused P) or that change the base without needing a right ("P -", A's edit
// form) by the ten thousand. They share the reading time, the update markers are written once a
// request, their log lines are held by the log's day bound, and their answers by half the box's
// reserve; a batch of the clerk's operations, which his branch right lets him enter, is carried
// whole as before. Another user is answered before and after each attack.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "shared/encoding.hpp"
#include "support/fault_sweep.hpp"
#include "support/hostile_clerk.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::request_line;
using ::testing::HasSubstr;

class WhatALineDidTest : public qor::testing::BoundsServerTest {
 protected:
  void SetUp() override { write_base(qor::testing::hostile_clerk_base()); }

  static Bytes lines(int n, std::string_view directive) {
    const Bytes line = request_line("CLIENT", "K2", directive);
    Bytes request;
    request.reserve(line.size() * static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) request += line;
    return request;
  }
  // `n` pairs of the two directives, one after the other.
  static Bytes pairs(int n, std::string_view first, std::string_view second) {
    const Bytes pair = request_line("CLIENT", "K2", first) + request_line("CLIENT", "K2", second);
    Bytes request;
    for (int k = 0; k < n; ++k) request += pair;
    return request;
  }

  std::string answer_of(std::string_view name, const Bytes& request) {
    const auto answer = qor::testing::ask_box(box_, name, request);
    EXPECT_TRUE(answer) << server_->out();
    return answer ? cp866_to_string(*answer) : std::string("<no answer>");
  }
};

// Lines that changed nothing the base keeps, or changed it by no right, share the clerk's reading
// time, as reading lines do: each of these requests ends at the program time with its error,
// undone. The lines were never held to a time before, and ran for minutes.
TEST_F(WhatALineDidTest, LinesThatNeedNoRightShareTheReadingTime) {
  start({"--program-seconds", "0.5"});
  const std::string spent = "E-27: 0:0  Пpогpамма пpевысила вpемя исполнения (0.5 с)\r\n";
  struct Case {
    std::string what;
    Bytes request;
  };
  // Each far longer than the bound at any speed (every line writes its log line), each file
  // under the 16 MB a request may have.
  const std::vector<Case> cases = {
      {"markers asked for", lines(900000, "P !")},
      {"a refused P", lines(400000, "P MC=1")},
      {"the recount switched off and on", pairs(300000, "P -", "P ZZ")},
      {"A's edit form", lines(400000, "A E ·50·N2=·Наличные·")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_serving();
    EXPECT_EQ(answer_of(fmt::format("FREE{}", n++), c.request), spent);
    expect_serving();
  }
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// The operations a clerk's branch right lets him enter are his changes by a right: three thousand
// of them at the month's end take far longer than his half a second of reading time and are
// entered whole, each answering its key; the lines that read after them still share that time.
TEST_F(WhatALineDidTest, AClerksBatchOfOperationsIsEnteredWhole) {
  start({"--program-seconds", "0.5"});
  expect_serving();
  std::istringstream entered(answer_of("ENTER", lines(3000, "O 5 ·Sales·Cash···b·")));
  int keys = 0;
  for (std::string key; entered >> key; ++keys) {
    ASSERT_TRUE(key.size() == 8 && key.starts_with("CAA") && key[4] == '-') << key;
  }
  EXPECT_EQ(keys, 3000);
  expect_serving();
  EXPECT_EQ(answer_of("THEN", lines(10, "O 5 ·Sales·Cash···c·") + lines(800000, "V")),
            "E-27: 0:0  Пpогpамма пpевысила вpемя исполнения (0.5 с)\r\n");
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// The bytes of the server's log files in the data directory.
std::uintmax_t log_bytes(const fs::path& data) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().extension() == ".log") bytes += entry.file_size();
  }
  return bytes;
}

// The day's bound of 1 MB with room for the lines written past it (the stop, the image).
constexpr std::uintmax_t kLogBound = (std::uintmax_t{1} << 20) + (64 << 10);

// The number of update markers the server wrote, as the fault seam's trace lists them.
std::size_t markers_written(const fs::path& trace) {
  std::size_t count = 0;
  for (const std::string& call : qor::testing::read_trace(trace)) {
    if (call.find(" rename ") != std::string::npos && call.ends_with("/UPTI")) ++count;
  }
  return count;
}

// 2,000 "P !" lines with 300 folders in the box: the markers are written once for the request,
// into each folder once, not once a line (some 0.1 s a line, which held the administrator's V for
// minutes); the V sent right behind it is answered as promptly as before it.
TEST_F(WhatALineDidTest, TheMarkersOfARequestAreWrittenOnce) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  constexpr std::size_t kFolders = 300;
  for (std::size_t k = 0; k < kFolders; ++k) {
    ASSERT_TRUE(platform::create_directories(box_ / fmt::format("client{:03}", k)));
  }
  const fs::path trace = folder_.path() / "trace.txt";
  qor::testing::FaultPlan plan;
  plan.trace = trace;
  start({}, qor::testing::fault_environment(plan));
  expect_serving();
  const std::size_t at_start = markers_written(trace);
  EXPECT_EQ(at_start, kFolders + 1);  // the box and its folders, once
  ASSERT_TRUE(qor::testing::drop_request(box_, "MARK", lines(2000, "P !")));
  expect_serving();
  const auto marked = qor::testing::wait_for_answer(box_, "MARK");
  ASSERT_TRUE(marked) << server_->out();
  EXPECT_TRUE(marked->empty());
  EXPECT_EQ(markers_written(trace) - at_start, kFolders + 1);
  expect_serving();
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// The markers that no change by a right asked for are paced: a clerk's "P !" or A's edit form,
// one request a line, walked every folder of the box each time (0.4 s a request with 1,000
// folders, which held the administrator's V behind the clerk's requests for as long as he liked).
// The first walk goes at once, the next waits ten times its length and is then written by the
// main loop; an operation by the administrator's right has its markers before its answer, and
// writes the waiting ones with them. The answers are as they were.
TEST_F(WhatALineDidTest, MarkersThatNoRightAskedForArePaced) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  // A walk long beside a request's way through the box, at any load.
  constexpr std::size_t kFolders = 2000;
  for (std::size_t k = 0; k < kFolders; ++k) {
    ASSERT_TRUE(platform::create_directories(box_ / fmt::format("client{:04}", k)));
  }
  constexpr std::size_t kWalk = kFolders + 1;
  const fs::path trace = folder_.path() / "trace.txt";
  qor::testing::FaultPlan plan;
  plan.trace = trace;
  start({}, qor::testing::fault_environment(plan));
  expect_serving();
  const std::size_t at_start = markers_written(trace);
  const auto walks = [&] { return markers_written(trace) - at_start; };
  const Bytes marks = request_line("CLIENT", "K2", "P !");
  ASSERT_TRUE(qor::testing::drop_request(box_, "MARK0", marks));
  ASSERT_TRUE(qor::testing::drop_request(box_, "MARK1",
                                         request_line("CLIENT", "K2", "A E ·50·N2=·Наличные·")));
  for (std::string_view name : {"MARK0", "MARK1"}) {
    const auto answer = qor::testing::wait_for_answer(box_, name);
    ASSERT_TRUE(answer) << server_->out();
    EXPECT_EQ(cp866_to_string(*answer), name == "MARK0" ? "" : "A E: ·50· N2=Наличные");
  }
  EXPECT_EQ(walks(), kWalk);
  EXPECT_TRUE(qor::testing::wait_for([&] { return walks() == 2 * kWalk; })) << walks();
  expect_serving();
  EXPECT_EQ(answer_of("MARK2", marks), "");
  EXPECT_EQ(walks(), 2 * kWalk);
  EXPECT_THAT(ask(request_line("ADMIN", "K1", "O 5 ·Sales·Cash···метка·")), HasSubstr("CAA"));
  EXPECT_EQ(walks(), 3 * kWalk);
  expect_serving();
  EXPECT_EQ(server_->stop(), 0) << server_->err();
  EXPECT_EQ(walks(), 3 * kWalk);
}

// Refused P lines by the fifty thousand, under a day's bound of 1 MB: they changed nothing, and
// their lines stop at the bound as reading lines do (they were written as changes, some 4 MB a
// request); a change's line is still written past it.
TEST_F(WhatALineDidTest, RefusedChangesKeepTheLogWithinItsBound) {
  start({"--log-day-mb", "1", "--program-seconds", "600"});
  expect_serving();
  for (int k = 0; k < 2; ++k) {
    const std::string answer = answer_of(fmt::format("REFUSED{}", k), lines(50000, "P MC=1"));
    EXPECT_TRUE(answer.starts_with("Пересчет включенE-03: нет пpава на вмешательство в "))
        << answer.substr(0, 200);
  }
  EXPECT_THAT(ask(request_line("ADMIN", "K1", "O 5 ·Sales·Cash···после·")), HasSubstr("CAA"));
  EXPECT_EQ(server_->stop(), 0) << server_->err();
  EXPECT_LT(log_bytes(data_), kLogBound);
  const std::string log = qor::testing::read_logs(data_);
  EXPECT_THAT(log, HasSubstr("Журнал: достигнут предел суток 1 Мбайт (--log-day-mb)"));
  EXPECT_THAT(log, HasSubstr("| O 5 ·Sales·Cash···после· | CAA"));
}

// On a box's disk of 16 MB with 4 MB kept, requests of a clerk's lines that need no right, each
// answer under the 64 KB that go out whatever the reserve, stop at half the reserve: answered
// E-96 alone (they were answers of changes, and filled the disk to its last kilobytes, and the
// administrator's O then found no room for its answer). Past them the administrator's O is
// entered and answered, and his V lines are answered at once, with the reserve as every reading
// answer now is.
TEST_F(WhatALineDidTest, AnswersOfLinesThatNeedNoRightKeepHalfTheBoxsReserve) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  start({"--disk-reserve-mb", "4", "--log-day-mb", "1", "--program-seconds", "600"},
        {fmt::format("QOR_FAULT_FREE_BYTES={}", 16 << 20)});
  const std::vector<Bytes> requests = {lines(1000, "P MC=1"), pairs(900, "P -", "P ZZ"),
                                       lines(1500, "A E ·50·N2=·Наличные·")};
  const std::string refused =
      "E-96: ответ на запpос занял бы запас свободного места на диске (4 Мбайт)\r\n";
  bool held = false;
  // A request takes some 100 KB of the disk on the average (the refused P lines, which open no
  // transaction, their answer once; A its copies in its transaction and its answer three times):
  // the disk has room for some hundred and twenty of them.
  for (int k = 0; k < 300 && !held; ++k) {
    const auto answer = qor::testing::ask_box(box_, fmt::format("NEEDLESS{}", k), requests[k % 3]);
    ASSERT_TRUE(answer) << server_->out();
    ASSERT_LT(answer->size(), std::size_t{64} << 10);
    held = cp866_to_string(*answer) == refused;
  }
  EXPECT_TRUE(held);
  // V lines whose answer is no shorter than the one refused: a request that changes nothing
  // writes nothing but its answer, so a shorter one could still fit.
  Bytes versions;
  for (int k = 0; k < 4200; ++k) versions += request_line("ADMIN", "K1", "V");
  EXPECT_EQ(ask(versions), refused);
  EXPECT_THAT(ask(request_line("ADMIN", "K1", "O 5 ·Sales·Cash···место·")), HasSubstr("CAA"));
  EXPECT_FALSE(platform::exists(box_ / "Q1.BAD"));
  EXPECT_EQ(server_->stop(), 0) << server_->err();
  EXPECT_LT(log_bytes(data_), kLogBound);
}

}  // namespace
}  // namespace qor

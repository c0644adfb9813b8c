// Requests of many lines, each line cheap, through a real box: a clerk with the whole E and every
// form but no U sends thousands of journal queries in E lines under a small program bound, or
// thousands of lines of the turnover sheet, of journal queries, of banners. The reading lines
// share one time bound; B of the administrator ends the run it finds (with what it printed so far)
// and the request goes on, and never ends a batch of changes, nor an operation whose kind posts
// through a slow program; SIGINT ends a long run too, and a request that has changed nothing
// between its lines; an answer longer than the box's disk may take above its reserve is refused;
// and the server answers another user before and after, its memory back where it was.
//
// The times are upper bounds on the monotonic clock, far above what the server needs (a few
// tenths of a second), for a sanitizer build on a loaded machine of two cores; before requests
// were bounded as a whole each of these requests ran for minutes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fault_seam.hpp"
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

using Clock = std::chrono::steady_clock;

// How far the resident memory may stand above where it stood before an attack.
constexpr std::uint64_t kFewMegabytes = std::uint64_t{8} << 20;

const std::string kInterrupted = "E-95: исполнение запpоса пpеpвано (остановка сеpвеpа или B)\r\n";

class RequestBoundsTest : public qor::testing::BoundsServerTest {
 protected:
  void SetUp() override {
    TestBase base;
    base.users = {{"ADMIN", "K1", {"R ALL", "J ALL", "U", "P", "T ·ALL·"}},
                  {"CLERK", "K2", {"R ALL", "J ALL", "E", "T ·ALL·"}},
                  {"NOBODY", "K3", {}}};
    base.accounts = {
        {"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}, {"60", "Поставщики", 0.0, {}}};
    // Slow posts through a program of a few hundred thousand instructions, which asks its
    // cancel check as it runs.
    base.operation_kinds = {
        cas_group("Sales", {cas_kind("Cash", {"50 51"}), cas_kind("Slow", {"50 51 SLOW"})})};
    // A month of a few thousand operations: a query walks it in some milliseconds.
    for (int k = 0; k < 3000; ++k) {
      base.operations.push_back(
          {3, 1 + k % 28, {"Sales", "Cash"}, 10.0 + k, "оплата по счёту", "ADMIN", 0});
    }
    write_base(base);
    ASSERT_TRUE(platform::write_file(data_ / "SLOW.RPT",
                                     std::string_view("for i = 1 to 150000\r\nendfor\r\n")));
    // A stored form that prints a line and loops until B or SIGINT ends it.
    ASSERT_TRUE(platform::write_file(
        data_ / "LOOP.RPT",
        BytesView(to_cp866_bytes(
            "* Отчет LOOP\r\nначало\r\nfor i = 1 to 1000000000\r\nendfor\r\nконец\r\n"))));
  }

  void start(const std::vector<std::string>& bounds, std::vector<std::string> environment = {}) {
    const std::vector<std::string> quiet = qor::testing::without_sanitizer_quarantine();
    environment.insert(environment.end(), quiet.begin(), quiet.end());
    BoundsServerTest::start(bounds, environment);
  }

  static Bytes lines(int n, std::string_view user, std::string_view key,
                     std::string_view directive) {
    const Bytes line = request_line(user, key, directive);
    Bytes request;
    request.reserve(line.size() * static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) request += line;
    return request;
  }

  // Drops the request and waits until its lines run (its answer probe is there).
  void drop_running(std::string_view name, const Bytes& request) {
    ASSERT_TRUE(qor::testing::drop_request(box_, name, request));
    ASSERT_TRUE(qor::testing::wait_for([&] {
      return platform::exists(box_ / fmt::format("{}.ANS", name)) ||
             platform::exists(box_ / fmt::format("{}.OUT", name));
    }));
  }

  // Waits until the lines of the request with a transaction folder run and have answered past
  // the bound kept in memory, more than `past` bytes: its answer file is in the folder, that long.
  void wait_spooled(std::uintmax_t past = 0) {
    ASSERT_TRUE(qor::testing::wait_for([&] {
      std::error_code gone;
      for (fs::recursive_directory_iterator it(box_ / ".QOR_TXN", gone), end; !gone && it != end;
           it.increment(gone)) {
        if (it->path().filename() != "RESPONSE.ANS") continue;
        std::error_code unread;
        const std::uintmax_t size = fs::file_size(it->path(), unread);
        if (!unread && size > past) return true;
      }
      return false;
    }));
  }

  std::string answer_of(std::string_view name) {
    const auto answer = qor::testing::wait_for_answer(box_, name);
    EXPECT_TRUE(answer) << server_->out();
    return answer ? cp866_to_string(*answer) : std::string();
  }

  // Waits until a client's program of a request runs: its file is in _QORRUN_ while it does.
  void wait_program_running() {
    ASSERT_TRUE(qor::testing::wait_for([&] {
      const auto listed = platform::list_directory(data_ / "_QORRUN_");
      return listed && !listed->empty();
    }));
  }

  // Drops the administrator's B while the request `name` still runs.
  void b_while_running(std::string_view name, std::string_view b_name) {
    ASSERT_TRUE(qor::testing::drop_request(box_, b_name, request_line("ADMIN", "K1", "B")));
    ASSERT_FALSE(platform::exists(box_ / fmt::format("{}.OUT", name)))
        << "the B landed after the request";
  }
};

// The keys an answer of operations entered gives (as CAAD-001), one after another; -1 for an
// answer that holds anything else.
int entered_keys(std::string_view answer) {
  std::istringstream entered{std::string(answer)};
  int keys = 0;
  for (std::string key; entered >> key; ++keys) {
    if (key.size() != 8 || !key.starts_with("CAA") || key[4] != '-') return -1;
  }
  return keys;
}

// Three thousand journal queries in E lines, each a few milliseconds, share the program bound of
// half a second: the request ends at the bound with its error, not after all of them. The error
// is the proof: it is given before a next line once the time is used up ("0:0", no line's own
// place), which a request that ran all of them would never reach.
TEST_F(RequestBoundsTest, TheLinesOfClientProgramsShareOneTimeBound) {
  start({"--program-seconds", "0.5"});
  expect_serving();
  const std::uint64_t before = server_->resident_memory();
  drop_running("QUERIES", lines(3000, "CLERK", "K2", "E [JF('ALL')]"));
  EXPECT_EQ(answer_of("QUERIES"), "E-27: 0:0  Пpогpамма пpевысила вpемя исполнения (0.5 с)\r\n");
  expect_serving();
  EXPECT_LT(server_->resident_memory(), before + kFewMegabytes);
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// Every reading line of a request shares its time, the stored forms' R and J included: a clerk's
// request of many lines, each cheap, ends before its next reading line once the program seconds
// are used up (the lines of a user with no rights too), and an administrator's once its own
// request time is; another user is answered before and after each. Without that bound each of
// these requests ran for minutes (the sheets some 16 ms a line), and held everyone's V.
TEST_F(RequestBoundsTest, TheReadingLinesOfARequestShareItsTime) {
  start({"--program-seconds", "0.5", "--request-seconds", "1", "--program-answer-kb", "16"});
  struct Case {
    std::string what;
    Bytes request;
    std::string answer;
  };
  const std::string clerks = "E-27: 0:0  Пpогpамма пpевысила вpемя исполнения (0.5 с)\r\n";
  const std::vector<Case> cases = {
      {"stored forms", lines(20000, "CLERK", "K2", "R __SYS001"), clerks},
      {"journal queries", lines(20000, "CLERK", "K2", "J ALL MC=3 WORD=ZZZ"), clerks},
      {"banners of a user with no rights", lines(400000, "NOBODY", "K3", "V"), clerks},
      {"an administrator's stored forms", lines(20000, "ADMIN", "K1", "R __SYS001"),
       "E-27: 0:0  Пpогpамма пpевысила вpемя исполнения (1 с)\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_serving();
    const std::string name = fmt::format("LONG{}", n++);
    drop_running(name, c.request);
    EXPECT_EQ(answer_of(name), c.answer);
    expect_serving();
  }
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// B ends the run it finds as a STOP ends a program: the run answers what it printed so far,
// without an error, and the request goes on with its next line (a stored form's loop, then E);
// SIGINT ends a long run the same way, and then the server.
TEST_F(RequestBoundsTest, BEndsTheRunItFindsAndTheRequestGoesOn) {
  start({});
  expect_serving();
  const Bytes loop = qor::testing::program_request(
      "CLERK", "K2", {"начало", "for i = 1 to 1000000000", "endfor", "конец"});
  drop_running("LOOP", loop);
  const auto stopped = qor::testing::ask_box(box_, "STOP", request_line("ADMIN", "K1", "B"));
  ASSERT_TRUE(stopped) << server_->out();
  EXPECT_TRUE(stopped->empty());
  EXPECT_EQ(answer_of("LOOP"), "начало\r\n");
  expect_serving();

  const std::string five = ask(request_line("CLERK", "K2", "E 2+3"));
  ASSERT_THAT(five, HasSubstr("5"));
  drop_running("FORM",
               request_line("CLERK", "K2", "R LOOP") + request_line("CLERK", "K2", "E 2+3"));
  const auto stopped_form = qor::testing::ask_box(box_, "STOP2", request_line("ADMIN", "K1", "B"));
  ASSERT_TRUE(stopped_form) << server_->out();
  EXPECT_EQ(answer_of("FORM"), "начало\r\n" + five);
  expect_serving();

  drop_running("LOOP2", loop);
  // A stop before its line would end the request unrun: it comes while the loop runs.
  wait_program_running();
  server_->interrupt();
  EXPECT_EQ(server_->wait(), 0) << server_->err();
  EXPECT_EQ(answer_of("LOOP2"), "начало\r\n");
}

// B lands while a clerk's batch of changes is carried, after a reading line of the batch, or
// while the operations post through a slow program of their kind that asks its cancel check as
// it runs: it ends nothing, and every operation is entered and answered.
TEST_F(RequestBoundsTest, BNeverEndsABatchOfChanges) {
  start({});
  expect_serving();
  struct Case {
    std::string what;
    Bytes request;
    std::string first;  // what the answer begins with
    int operations;
  };
  const std::vector<Case> cases = {
      {"a banner and 3,000 operations",
       request_line("CLERK", "K2", "V") + lines(3000, "CLERK", "K2", "O 1 ·Sales·Cash···b·"),
       std::string(kServerBanner) + "\r\n", 3000},
      {"20 operations that post through a slow program",
       lines(20, "CLERK", "K2", "O 1 ·Sales·Slow···b·"), "", 20},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("ENTER{}", n);
    drop_running(name, c.request);
    b_while_running(name, fmt::format("STOP{}", n++));
    const std::string answer = answer_of(name);
    ASSERT_TRUE(answer.starts_with(c.first)) << answer.substr(0, 200);
    EXPECT_EQ(entered_keys(std::string_view(answer).substr(c.first.size())), c.operations)
        << answer.substr(0, 200);
    expect_serving();
  }
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// The turnover sheet, a form of the base, and a hundred thousand banners after it: B landing
// during the banners ends nothing, and the request is answered whole; SIGINT, which then ends
// the server, ends such a request between its lines (while its lines are still being read, in a
// sanitizer build), answered with the interruption, the answer of the lines run so far dropped
// with their batch.
TEST_F(RequestBoundsTest, SigintEndsARequestOfManyReadingLinesAtOnceAndBNever) {
  start({"--program-answer-kb", "16"});
  expect_serving();
  const std::uint64_t before = server_->resident_memory();
  const std::uint64_t peak = server_->peak_memory();
  const std::string sheet = ask(request_line("CLERK", "K2", "R __SYS001"));
  ASSERT_THAT(sheet, Not(HasSubstr("E-"))) << sheet;
  const Bytes sheets =
      request_line("CLERK", "K2", "R __SYS001") + lines(100000, "CLERK", "K2", "V");

  drop_running("SHEETS", sheets);
  // The sheet is done, the banners are being answered.
  wait_spooled(to_cp866_bytes(sheet).size());
  b_while_running("SHEETS", "STOP");
  const std::string whole = answer_of("SHEETS");
  EXPECT_TRUE(whole.starts_with(sheet)) << whole.substr(0, 200);
  std::string banners;
  for (int k = 0; k < 100000; ++k) banners += std::string(kServerBanner) + "\r\n";
  EXPECT_EQ(whole.size(), sheet.size() + banners.size());
  EXPECT_TRUE(whole.ends_with(banners));
  EXPECT_FALSE(platform::exists(box_ / "SHEETS.IN"));
  const auto stopped = qor::testing::wait_for_answer(box_, "STOP");
  ASSERT_TRUE(stopped) << server_->out();
  EXPECT_TRUE(stopped->empty());
  expect_serving();
  EXPECT_LT(server_->resident_memory(), before + kFewMegabytes);
  // The lines are read one at a time and the answer is held within its bound: the request never
  // took the tens of megabytes its lines and answers would.
  EXPECT_LT(server_->peak_memory(), peak + (32 << 20));

  // SIGINT ends it at once, not after the 20 s a request that has changed something is carried
  // on for: the server is gone within kLoadMargin times the 200 ms a quiet stop takes.
  drop_running("SHEETS2", sheets);
  const Clock::time_point asked = Clock::now();
  server_->interrupt();
  EXPECT_EQ(server_->wait(), 0) << server_->err();
  EXPECT_LT(Clock::now() - asked, qor::testing::bound_not_met(std::chrono::milliseconds(200)));
  EXPECT_EQ(answer_of("SHEETS2"), kInterrupted);
  EXPECT_FALSE(platform::exists(box_ / "SHEETS2.IN"));
}

// On a disk of 24 MB of which 8 are kept free, sixty listings of the month (some 360 KB each as
// they go to the disk, 21 MB in all) would take the reserve: the request is refused with it
// before it does, its answer file gone, and the next one is answered.
TEST_F(RequestBoundsTest, AnAnswerThatWouldTakeTheBoxsReserveIsRefused) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  start({"--disk-reserve-mb", "8", "--program-answer-kb", "1024"},
        {fmt::format("QOR_FAULT_FREE_BYTES={}", 24 << 20)});
  const std::string listing = ask(request_line("CLERK", "K2", "J ALL MC=3"));
  ASSERT_GT(listing.size(), 300000u);
  EXPECT_EQ(ask(lines(60, "CLERK", "K2", "J ALL MC=3")),
            "E-96: ответ на запpос занял бы запас свободного места на диске (8 Мбайт)\r\n");
  EXPECT_FALSE(platform::exists(box_ / "Q1.ANS"));
  expect_serving();
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

}  // namespace
}  // namespace qor

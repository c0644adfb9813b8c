// A posting program that never ends, through a real box and a real start: it is ended by a bound
// of its own, never by B. In a request it shares the request's time (an operation posted at once
// is refused with E-60, a rebuild of an E ends with the rebuild's error naming the operation's
// key, and the request is undone); at start-up the whole rebuild is held to the request time, and
// the server serves with the error kept; SIGINT still ends the start-up's rebuild at once. SIGINT
// during a request of changes carries it on for 20 s, then undoes it and answers it E-95 before
// the server ends. Another user is answered before and after.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "shared/encoding.hpp"
#include "support/hostile_clerk.hpp"
#include "support/server_process.hpp"
#include "support/time_bounds.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

using qor::testing::request_line;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string kInterrupted = "E-95: исполнение запpоса пpеpвано (остановка сеpвеpа или B)\r\n";
// What a request time of one second answers a program that is still running past it.
const std::string kOneSecond = "Пpогpамма пpевысила вpемя исполнения (1 с)";
// What the server takes to notice a stop in a posting program and to end on a quiet machine.
constexpr std::chrono::milliseconds kQuietStop{200};

class PostingBoundTest : public qor::testing::BoundsServerTest {
 protected:
  // The clerk enters operations of Sales/Cash and of Sales/Endless, whose posting program never
  // ends, in the months up to the working month; `endless_in_journal` puts one of the latter into
  // March, the working month.
  void write(bool endless_in_journal) {
    TestBase base;
    base.users = {{"ADMIN", "K1", {"R ALL", "J ALL", "U", "P", "T ·ALL·"}},
                  {"CLERK", "K2", {"R ALL", "J ALL", "E", "T ·ALL·", "P"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {
        cas_group("Sales", {cas_kind("Cash", {"50 51"}), cas_kind("Endless", {"50 51 ENDLESS"})})};
    base.operations.push_back({3, 1, {"Sales", "Cash"}, 10.0, "оплата", "ADMIN", 0});
    if (endless_in_journal) {
      base.operations.push_back({3, 2, {"Sales", "Endless"}, 20.0, "зависание", "ADMIN", 0});
    }
    write_base(base);
    ASSERT_TRUE(
        platform::write_file(data_ / "ENDLESS.RPT", std::string_view("while 1\r\nendwhile\r\n")));
  }

  std::string five() { return ask(request_line("CLERK", "K2", "E 2+3")); }
};

// In a request the posting program shares the request's time: an operation posted at once is
// refused with E-60 and the time bound's error; one of an earlier month makes the balances stale,
// and the rebuild the E after it makes meets the same bound, its error naming the operation, and
// the request is undone. The server serves on, and the balances are as before.
TEST_F(PostingBoundTest, InARequestItSharesTheRequestsTime) {
  write(false);
  start({"--request-seconds", "1"});
  expect_serving();
  const std::string value = five();
  ASSERT_THAT(value, HasSubstr("5"));
  struct Case {
    std::string what;
    Bytes request;
    std::string begins;
  };
  const std::vector<Case> cases = {
      {"posted at once", request_line("CLERK", "K2", "O 1 ·Sales·Endless···b·"),
       "E-60: опеpация не введена: "},
      {"posted by the rebuild of an E",
       request_line("CLERK", "K2", "O 1 MC=2 ·Sales·Endless···b·") +
           request_line("CLERK", "K2", "E 2+3"),
       "E-02: ошибка постpоения баланса - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = ask(c.request);
    EXPECT_THAT(answer, StartsWith(c.begins));
    EXPECT_THAT(answer, HasSubstr(kOneSecond));
    if (c.what == "posted by the rebuild of an E") {
      // The operation's day, month and key, as a rebuild names the one it could not post.
      EXPECT_THAT(answer, ::testing::ContainsRegex("\\(5-02 BAA[A-Z]-[0-9]{3}\\)\r\n$"));
    }
    expect_serving();
    EXPECT_EQ(five(), value) << "the request was undone, the balances as they were";
  }
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// At start-up the whole rebuild is held to the request time: the operation is not posted, the
// server serves with the rebuild's error, which names it, and answers with it where balances are
// needed. SIGINT during that rebuild ends the server at once, with nothing saved.
TEST_F(PostingBoundTest, AtStartUpTheRebuildIsHeldToTheRequestTime) {
  write(true);
  start({"--request-seconds", "1"});
  expect_serving();
  const std::string refused = five();
  EXPECT_THAT(refused, StartsWith("E-02: ошибка постpоения баланса - "));
  EXPECT_THAT(refused, HasSubstr(kOneSecond));
  EXPECT_THAT(refused, ::testing::ContainsRegex("\\(2-03 CAA[A-Z]-[0-9]{3}\\)\r\n$"));
  EXPECT_THAT(qor::testing::read_logs(data_), HasSubstr("Ошибка построения баланса: "));
  EXPECT_EQ(server_->stop(), 0) << server_->err();

  // The request time a quiet start never meets: SIGINT ends the rebuild, not its bound.
  qor::testing::ServerProcess server(
      {data_.string(), box_.string(), "--date", "2024-03-05", "--no-base-image"},
      folder_.path() / "interrupted");
  ASSERT_TRUE(qor::testing::wait_for([&] {
    auto status = qor::testing::read_status(data_);
    return status["state"] == "loading" && status["rebuild_month"] == "3" &&
           status["rebuild_pct"] == "100";
  })) << server.err();
  const Clock::time_point stopped = Clock::now();
  server.interrupt();
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_LT(Clock::now() - stopped, qor::testing::bound_not_met(kQuietStop));
  EXPECT_THAT(server.out(), HasSubstr("Остановка во время стартового пересчёта баланса."));
}

// SIGINT while a request of changes runs an operation whose posting program never ends: the
// request is carried on for 20 s from the stop, then undone and answered E-95, and the server
// ends after it, well within the minute a service is given to stop.
TEST_F(PostingBoundTest, SigintCarriesARequestOfChangesOnFor20SecondsThenUndoesIt) {
  write(false);
  start({"--request-seconds", "60"});
  expect_serving();
  const std::string before = ask(request_line("ADMIN", "K1", "J ALL MC=3"));
  const auto month_file = platform::file_info(data_ / "202403.F4Z");
  ASSERT_TRUE(month_file);
  ASSERT_TRUE(
      qor::testing::drop_request(box_, "CHANGES",
                                 request_line("CLERK", "K2", "O 1 ·Sales·Cash···b·") +
                                     request_line("CLERK", "K2", "O 1 ·Sales·Endless···b·")));
  // The first operation is in its month: the second one's program runs.
  ASSERT_TRUE(qor::testing::wait_for([&] {
    const auto info = platform::file_info(data_ / "202403.F4Z");
    return info && info->size > month_file->size;
  }));
  const Clock::time_point stopped = Clock::now();
  server_->interrupt();
  const auto answer = qor::testing::wait_for_answer(box_, "CHANGES");
  const Clock::duration took = Clock::now() - stopped;
  ASSERT_TRUE(answer) << server_->err();
  EXPECT_EQ(cp866_to_string(*answer), kInterrupted);
  EXPECT_GE(took, std::chrono::seconds(20));
  // The grace and what a loaded machine adds, far below the service's minute.
  EXPECT_LT(took, std::chrono::seconds(20) + qor::testing::bound_not_met(kQuietStop));
  EXPECT_EQ(server_->wait(), 0) << server_->err();

  start({});
  EXPECT_EQ(ask(request_line("ADMIN", "K1", "J ALL MC=3")), before) << "the request was undone";
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

}  // namespace
}  // namespace qor

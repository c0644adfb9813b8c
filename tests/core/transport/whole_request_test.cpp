// A request bounded as a whole: B ends the run or walk of a line that it finds when it was raised
// after that work began, which answers what it did so far, and the request goes on with its next
// line; B between lines ends nothing. A stop of the server ends every run from then on at its
// first look, and between lines a request none of whose lines has changed what the base keeps
// (whatever their letters), its batch undone and its answer the interruption alone; one that has
// changed something is carried on. Its answer takes no more memory than the bound of a run's
// answer (what is past it goes to the answer file as it is made, through the transaction folder
// too) and is held back by the box's reserve; every line is held to the request's time, and the
// lines that run or compile a client's program to the program time besides.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/box/answer_spool.hpp"
#include "core/box/box_scan.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/transport/transport.hpp"
#include "core/txn/txn_folder.hpp"
#include "platform/disk_space.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/file_text.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

const auto read_text = testing::read_text_or_missing;

std::string cp866(std::string_view text) { return std::string(as_chars(to_cp866_bytes(text))); }

std::string line(std::string_view user, std::string_view key, std::string_view directive) {
  return std::string(user) + "\xFA" + std::string(key) + "\xFA" + "h\xFA" + cp866(directive) +
         "\r\n";
}
std::string admin(std::string_view directive) { return line("ADMIN", "K1", directive); }

const std::string kInterrupted =
    cp866("E-95: исполнение запpоса пpеpвано (остановка сеpвеpа или B)\r\n");

class WholeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box_);
    TestBase base;
    base.users = {{"ADMIN", "K1", {"U", "R ALL", "J ALL", "E", "T ·ALL·", "P"}}};
    base.accounts = {{"01", "Основные средства", 0.0, {}}, {"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"50 01"})};
    // A month whose listing is some tens of kilobytes.
    for (int k = 0; k < 300; ++k) {
      base.operations.push_back({3, 1 + k % 28, {"Приход"}, 10.0 + k, "оплата", "ADMIN", 0});
    }
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::write_file(
        data_ / "BIG.RPT",
        BytesView(to_cp866_bytes("* Отчет BIG\r\nfor i = 1 to 2000\r\nстрока отчета ^i\r\n"
                                 "endfor\r\n"))));
    // Reports as long as BIG that end otherwise: an error of the run, ERROR, a question, a line
    // of their own that reads as an error line.
    const std::string report = "for i = 1 to 2000\r\nстрока отчета ^i\r\nendfor\r\n";
    // A report that prints a line and then loops, asking the cancel check at its 100000th
    // instruction, and one that prints a line and ends long before that.
    ASSERT_TRUE(platform::write_file(
        data_ / "LOOP.RPT",
        BytesView(to_cp866_bytes("* Отчет LOOP\r\nначало\r\nfor i = 1 to 300000\r\nendfor\r\n"
                                 "конец\r\n"))));
    ASSERT_TRUE(platform::write_file(data_ / "SHORT.RPT",
                                     BytesView(to_cp866_bytes("* Отчет SHORT\r\nкоротко\r\n"))));
    for (const auto& [name, end] : {std::pair<std::string, std::string>{"LATE", "call nowhere\r\n"},
                                    {"STOP", "error плохо\r\n"},
                                    {"ASK", "? aa Сумма?\r\n"},
                                    {"OWN", "E-5 свой текст\r\n" + report}}) {
      ASSERT_TRUE(platform::write_file(
          data_ / (name + ".RPT"),
          BytesView(to_cp866_bytes("* Отчет " + name + "\r\n" + report + end))));
    }
    auto built = testing::build_test_dispatcher(data_);
    ASSERT_TRUE(built) << built.error().message;
    d_ = std::move(*built);
    scanner_->box = box_;
    scanner_->interrupt = d_.services.interrupt;
    scanner_->users = d_.knowledge.users;
    intake_->watch(box_);
    scanner_->intake = intake_;
    install_box_scanner(d_, scanner_);
    d_.services.request_log_sink = [this](const RequestLogEntry& entry) {
      logged_.push_back(entry);
      if (after_line_) after_line_(logged_.size());
    };
  }

  // The answer of one request, carried by a pass.
  std::string answer(const std::string& name, const std::string& content) {
    const fs::path request = folder_.write("box/" + name + ".IN", content);
    auto settled = transport_round(d_, box_, *intake_, looks_);
    EXPECT_TRUE(settled) << settled.error().message;
    EXPECT_FALSE(fs::exists(request));
    return read_text(box_ / (name + ".OUT"));
  }

  // The operations of March as a listing shows them.
  std::string march() { return answer(fmt::format("LIST{}", listed_++), admin("J ALL MC=3")); }

  testing::TempFolder folder_;
  fs::path data_ = folder_.path() / "data";
  fs::path box_ = folder_.path() / "box";
  BasicDispatcher d_;
  std::shared_ptr<BoxScanner> scanner_ = std::make_shared<BoxScanner>();
  std::shared_ptr<RequestIntake> intake_ = std::make_shared<RequestIntake>();
  PassLooks looks_;
  std::vector<RequestLogEntry> logged_;
  int listed_ = 0;
  // Called after the n-th line of the pass was reported.
  std::function<void(std::size_t n)> after_line_;
};

std::string lines_of(int n, std::string_view directive) {
  std::string content;
  for (int k = 0; k < n; ++k) content += admin(directive);
  return content;
}

// B reaches only the work of a line (a run here) that it finds, and only when it was raised after
// that work began: the run answers what it printed so far, without an error, and the request goes
// on with its next line. Between lines it ends nothing, whatever the request did before; the
// request's own B lines are no different.
TEST_F(WholeRequestTest, BEndsTheRunItFindsAndTheRequestGoesOn) {
  d_.knowledge.users.front().forms = {"ALL"};
  // A loop of a client's program that asks the cancel check at its 100000th instruction.
  const std::string loop = admin("G ·") + "\r\nfor i = 1 to 300000\r\nendfor\r\nready\r\n";
  const std::string enter = admin("O 5 ·Приход·");
  const std::string banner = cp866(kServerBanner) + "\r\n";
  const auto raise_b = [this] { d_.services.interrupt->raise(); };
  // Sent once the request has begun, so that the pass does not take it as a request of its own;
  // the run's cancel check finds it.
  const auto send_b = [this] { folder_.write("box/STOP.IN", admin("B")); };
  struct Case {
    std::string what;
    std::string content;
    std::function<void()> after_first;  // once the first line was reported
    bool loop_ends;                     // a loop of the request runs to its end
    std::string answer_ends;            // the end of the answer
  };
  const std::vector<Case> cases = {
      {"a B between lines after a change and a reading line", enter + admin("V") + admin("V"),
       raise_b, false, banner + banner},
      {"a B between lines that only changed the base", enter + enter + enter, raise_b, false, ""},
      {"a B sent while a run works", enter + loop, send_b, false, ""},
      {"a B sent while a stored form works, a line after it", enter + admin("R LOOP") + admin("V"),
       send_b, false, cp866("начало\r\n") + banner},
      {"a B raised before the run began", enter + loop, raise_b, true, "ready\r\n"},
      {"the request's own B", enter + admin("B") + admin("V"), {}, false, banner},
      {"nothing", enter + loop, {}, true, "ready\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = march();
    logged_.clear();
    after_line_ = [&](std::size_t lines) {
      if (lines == 1 && c.after_first) c.after_first();
    };
    const std::string answered = answer(fmt::format("R{}", n++), c.content);
    EXPECT_EQ(answered.find("E-"), std::string::npos) << answered;
    EXPECT_TRUE(answered.ends_with(c.answer_ends)) << answered;
    EXPECT_NE(march(), before) << answered;
    // The loops print "ready" and "конец" once they are done: the stopped ones never are.
    EXPECT_EQ(answered.find("ready") != std::string::npos, c.loop_ends) << answered;
    EXPECT_EQ(answered.find(cp866("конец")), std::string::npos) << answered;
    if (c.after_first) {
      ASSERT_FALSE(logged_.empty());
      EXPECT_FALSE(logged_.back().error) << *logged_.back().error;
    }
  }
  // The B that stopped the runs was answered by the scan.
  EXPECT_EQ(read_text(box_ / "STOP.OUT"), "");
}

// A stop of the server between two lines ends a request that has changed nothing yet, answered and
// undone, and carries one that has changed something: every run from then on stops at its first
// look with what it printed so far, a run that ends before its first look answers whole, and the
// lines after them run. Either way the pass ends after it: the next request waits in the box.
TEST_F(WholeRequestTest, AStopEndsTheRequestThatChangedNothingAndThePass) {
  d_.knowledge.users.front().forms = {"ALL"};
  const std::string banner = cp866(kServerBanner) + "\r\n";
  struct Case {
    std::string what;
    std::string content;
    bool interrupted;
    std::string answer_ends;
  };
  const std::vector<Case> cases = {
      {"after a reading line", admin("V") + admin("W ON") + admin("V"), true, ""},
      // "H -" empties the cache of answers, which the base does not keep.
      {"after a line that changed nothing the base keeps", admin("H -") + admin("W ON"), true, ""},
      {"changes alone", admin("O 5 ·Приход·") + admin("W ON") + admin("W OFF"), false,
       cp866("сеpвеp начал пеpезагpузку\r\n")},
      {"runs after a change",
       admin("O 5 ·Приход·") + admin("R LOOP") + admin("R SHORT") + admin("V"), false,
       cp866("начало\r\nкоротко\r\n") + banner},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = march();
    scanner_->stop = StopFlag();
    after_line_ = [this](std::size_t) { scanner_->stop.set(); };
    // Carried first: the box is walked in the order of names.
    const std::string name = fmt::format("A{}", n++);
    folder_.write("box/" + name + ".IN", c.content);
    folder_.write("box/NEXT.IN", admin("V"));
    auto settled = transport_round(d_, box_, *intake_, looks_);
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, 1u);
    const std::string answered = read_text(box_ / (name + ".OUT"));
    if (c.interrupted) {
      EXPECT_EQ(answered, kInterrupted);
      EXPECT_EQ(d_.marks.w_on, 0);
    } else {
      EXPECT_EQ(answered.find("E-"), std::string::npos) << answered;
      EXPECT_TRUE(answered.ends_with(c.answer_ends)) << answered;
    }
    EXPECT_TRUE(fs::exists(box_ / "NEXT.IN"));
    fs::remove(box_ / "NEXT.IN");
    scanner_->stop = StopFlag();
    after_line_ = {};
    d_.marks.w_on = 0;
    d_.marks.w_off_requested = 0;
    EXPECT_EQ(march() == before, c.interrupted);
  }
}

// A listing and a report far longer than the answer may hold in memory are answered whole, the
// bytes past the bound in the request's answer file (its transaction folder's here) while the
// lines are still running; and the same request answers the same bytes without the bound.
TEST_F(WholeRequestTest, AnAnswerPastItsBoundGoesToItsFileAndIsWhole) {
  const std::string listing = answer("J", admin("J ALL MC=3"));
  const std::string report = answer("R", admin("R BIG"));
  ASSERT_GT(listing.size(), 20000u);
  ASSERT_GT(report.size(), 20000u);
  std::uintmax_t on_disk = 0;
  after_line_ = [&](std::size_t lines) {
    if (lines != 1) return;
    for (const auto& entry : fs::recursive_directory_iterator(box_ / kTxnRootName)) {
      if (entry.path().filename() == "RESPONSE.ANS") on_disk = entry.file_size();
    }
  };
  d_.settings.program_limits.answer_bytes = 4096;
  logged_.clear();
  EXPECT_EQ(answer("JR", admin("J ALL MC=3") + admin("R BIG")), listing + report);
  EXPECT_GE(on_disk, listing.size() - 4096);
  after_line_ = {};
  EXPECT_EQ(answer("RJ", admin("R BIG") + admin("J ALL MC=3") + admin("J ALL MC=3")),
            report + listing + listing);
  EXPECT_EQ(answer("JJ", admin("J ALL MC=3") + admin("J ALL MC=3")), listing + listing);
  EXPECT_FALSE(fs::exists(box_ / kTxnRootName));
}

// A stored form's report goes on to the request's answer as it is printed, and the request
// answers byte for byte what it answers when the report is held whole: after an error that ends
// the run, or a line of the report that reads as an error (the request stops on the report's
// answer, which alone is kept, the lines it handed on included), after ERROR and a question
// (which take the report back), and after lines answered before it.
TEST_F(WholeRequestTest, AReportHandedOnAsItIsPrintedAnswersAsOneHeldWhole) {
  struct Case {
    std::string request;
    bool taken_back;  // the answer is what came after the report: ERROR's message, the question
  };
  const Case cases[] = {
      {admin("R BIG"), false},
      {admin("R LATE"), false},
      {admin("R STOP"), true},
      {admin("R ASK"), true},
      {admin("R OWN"), false},
      {admin("R BIG") + admin("R BIG"), false},
      {admin("J ALL MC=3") + admin("R LATE"), false},
      {admin("R BIG") + admin("R OWN"), false},
      {admin("R BIG") + admin("R STOP") + admin("R BIG"), false},
      {admin("J ALL MC=3") + admin("R ASK"), true},
      {admin("R LATE") + admin("R BIG"), false},
      // An operation opens the request's transaction folder, where its answer then gathers;
      // undone with the request, it is entered again the same way.
      {admin("O 5 ·Приход·") + admin("R BIG") + admin("R OWN"), false},
      {admin("O 5 ·Приход·") + admin("R LATE"), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    d_.settings.program_limits.answer_bytes = 64 << 20;
    const std::string held = answer(fmt::format("H{}", n), c.request);
    d_.settings.program_limits.answer_bytes = 4096;
    const std::string handed = answer(fmt::format("S{}", n++), c.request);
    EXPECT_EQ(handed, held);
    EXPECT_EQ(held.size() < 4096, c.taken_back) << held.size();
    EXPECT_EQ(held.find(cp866("строка отчета")) == std::string::npos, c.taken_back);
  }
  EXPECT_FALSE(fs::exists(box_ / kTxnRootName));
}

// An answer that the box's disk cannot take above its reserve: the request is refused with the
// reserve and undone, whether its answer is held in memory or already partly in its file.
TEST_F(WholeRequestTest, AnAnswerPastTheBoxsReserveIsRefused) {
  // Listings past the bytes every answer may take whatever the reserve.
  const int listings = static_cast<int>(kAnswerBeforeReserve / march().size() + 1);
  d_.settings.program_limits.disk_reserve = std::uint64_t{1} << 62;
  const std::string refused =
      cp866(fmt::format("E-96: ответ на запpос занял бы запас свободного места на диске ({} "
                        "Мбайт)\r\n",
                        (std::uint64_t{1} << 62) >> 20));
  struct Case {
    std::string what;
    std::uint64_t hold;
  };
  for (const Case& c : {Case{"held", 64 << 20}, Case{"in its file", 1024}}) {
    SCOPED_TRACE(c.what);
    d_.settings.program_limits.answer_bytes = c.hold;
    d_.marks.w_on = 0;
    EXPECT_EQ(answer("F" + c.what.substr(0, 1), lines_of(listings, "J ALL MC=3") + admin("W ON")),
              refused);
    EXPECT_EQ(d_.marks.w_on, 0);
  }
  EXPECT_FALSE(fs::exists(box_ / kTxnRootName));
  // A request with nothing to answer takes nothing of the disk.
  EXPECT_EQ(answer("N", ""), "");
}

// The reserve is kept for the base's own work: on a box's disk under its reserve V and an
// administrator's O are answered and the O is kept, whether or not its answer goes through the
// request's folder; an answer past the first kAnswerBeforeReserve bytes is still refused, and a
// client's run still stops at the reserve. Under half the reserve only the answers of changes go
// out, so that reading answers, however many, never take the room kept for them.
TEST_F(WholeRequestTest, UnderTheReserveOnlyLongAnswersAndClientRunsAreHeldBack) {
  const std::string listing = march();
  const int listings = static_cast<int>(kAnswerBeforeReserve / listing.size() + 1);
  const Result<platform::DiskSpace> space = platform::disk_space(box_);
  ASSERT_TRUE(space);
  // Whole megabytes, as the answer names them; the disk's free room moves far less than a quarter
  // of itself while the test runs.
  const auto reserve_of = [&](std::uint64_t times_free_by_4) {
    return (space->free_bytes / 4 * times_free_by_4) >> 20 << 20;
  };
  const auto refused = [](std::uint64_t reserve) {
    return cp866(
        fmt::format("E-96: ответ на запpос занял бы запас свободного места на диске ({} Мбайт)\r\n",
                    reserve >> 20));
  };
  d_.settings.program_limits.disk_reserve = reserve_of(6);  // free between half of it and it
  for (const std::uint64_t hold : {std::uint64_t{64} << 20, std::uint64_t{16}}) {
    SCOPED_TRACE(hold);
    d_.settings.program_limits.answer_bytes = hold;
    EXPECT_EQ(answer("V", admin("V")), cp866(kServerBanner) + "\r\n");
    const std::string before = march();
    const std::string entered = answer("O", admin("O 5 ·Приход·") + admin("V"));
    // std::regex: gtest's own on Windows knows no brackets or counts.
    EXPECT_TRUE(std::regex_match(entered, std::regex("C[A-Z]{3}-[0-9]{3} qor-server 1\\.0\r\n")))
        << entered;
    EXPECT_NE(march(), before);
    EXPECT_EQ(answer("JJ", lines_of(listings, "J ALL MC=3")), refused(reserve_of(6)));
  }
  for (const std::uint64_t hold : {std::uint64_t{64} << 20, std::uint64_t{16}}) {
    SCOPED_TRACE(hold);
    d_.settings.program_limits.answer_bytes = hold;
    d_.settings.program_limits.disk_reserve = reserve_of(6);
    const std::string before = march();  // a reading answer: read while it may go out
    d_.settings.program_limits.disk_reserve = reserve_of(16);  // free under half of it
    EXPECT_EQ(answer("V", admin("V")), refused(reserve_of(16)));
    EXPECT_TRUE(std::regex_match(answer("O", admin("O 5 ·Приход·") + admin("V")),
                                 std::regex("C[A-Z]{3}-[0-9]{3} qor-server 1\\.0\r\n")));
    d_.settings.program_limits.disk_reserve = reserve_of(6);
    EXPECT_NE(march(), before);
  }
  d_.settings.program_limits.answer_bytes = std::uint64_t{64} << 20;
  EXPECT_THAT(answer("E", admin("E 1+1")),
              ::testing::HasSubstr(cp866("Пpогpамма заняла бы запас свободного места")));
  EXPECT_FALSE(fs::exists(box_ / kTxnRootName));
}

// Every line of a request is held to its time (the administrator's here), changes included: past
// it the next line is refused with the time bound's error, before it runs, and the request is
// undone.
TEST_F(WholeRequestTest, EveryLineIsHeldToTheRequestsTime) {
  const std::string spent = cp866("E-27: 0:0  Пpогpамма пpевысила вpемя исполнения (0 с)\r\n");
  const std::string before = march();
  d_.settings.request_seconds = 0;
  EXPECT_EQ(answer("T1", admin("R BIG")), spent);
  EXPECT_EQ(answer("T2", admin("O 5 ·Приход·") + admin("J ALL MC=3")), spent);
  EXPECT_EQ(answer("T3", admin("O 5 ·Приход·") + admin("O 6 ·Приход·")), spent);
  d_.settings.request_seconds = 60;
  EXPECT_EQ(march(), before);
  EXPECT_EQ(answer("T4", admin("O 5 ·Приход·") + admin("O 6 ·Приход·")).find("E-"),
            std::string::npos);
  EXPECT_NE(march(), before);
}

// Once the request's earlier lines have used up the program time, a compile is refused as a run
// would be, with the bound's own text.
TEST_F(WholeRequestTest, ACompileAfterTheProgramTimeIsRefused) {
  d_.knowledge.users.front().forms = {"ALL"};
  EXPECT_EQ(answer("C1", admin("C") + "x = 1\r\n"), "Ok\r\n");
  d_.settings.program_limits.seconds = 0;
  EXPECT_EQ(answer("C2", admin("C") + "x = 1\r\n"),
            cp866("E-35: 0:0 Пpогpамма пpевысила вpемя исполнения (0 с)\r\n"));
}

}  // namespace
}  // namespace qor

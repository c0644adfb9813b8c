// The real server against clients that write requests the way real clients do: in several
// writes with the file held open, under the name just answered at full speed, and into the very
// file the server is answering. A request is run only once its writer is done, whole and once; a
// new request under the name of one just answered is never taken away with it; a request changed
// after its read is set aside with a notice, never run a second time. The races are made at the
// very system call they need through the fault seam's hold, never by sleeping.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/dir_watch.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/clerk_box.hpp"
#include "support/fault_sweep.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::read_logs;
using qor::testing::ServerProcess;
using qor::testing::TempFolder;
using qor::testing::wait_for;

std::string line(std::string_view directive) {
  return std::string(as_chars(qor::testing::request_line("CLERK", "K1", directive)));
}

// Writes the bytes into an open file and hands them to the system, as a client's write does.
void write_part(std::ofstream& out, std::string_view part) {
  out.write(part.data(), static_cast<std::streamsize>(part.size()));
  out.flush();
}

class WholeRequestsTest : public qor::testing::ClerkBoxTest {
 protected:
  void start(const std::vector<std::string>& environment = {}) {
    start_on(data_, box_, environment);
  }

  void start_on(const fs::path& data, const fs::path& box,
                const std::vector<std::string>& environment) {
    server_.emplace(std::vector<std::string>{data.string(), box.string(), "--date", "2024-03-05",
                                             "--no-base-image"},
                    folder_.path() / fmt::format("run{}", ++starts_), environment);
    ASSERT_TRUE(qor::testing::wait_for_state(data, "serving")) << server_->err();
  }

  std::string ask(std::string_view name, std::string_view content) {
    const auto answer = qor::testing::ask_box(box_, name, as_bytes(content));
    EXPECT_TRUE(answer) << name << "\n" << server_->err();
    return answer ? cp866_to_string(*answer) : std::string();
  }

  std::optional<std::string> answer_of(std::string_view name) {
    const auto answer = qor::testing::wait_for_answer(box_, name);
    if (!answer) return std::nullopt;
    return cp866_to_string(*answer);
  }

  fs::path in_box(std::string_view name) const { return box_ / std::string(name); }
};

// A request written in two parts with its file held open between them is answered whole once
// its writer closes it, whether the pause falls between two lines or inside the last one. A
// request dropped meanwhile under a later name proves that passes ran while the first was
// half written.
TEST_F(WholeRequestsTest, RequestWrittenInPartsWaitsForItsWriter) {
  struct Case {
    std::string name;
    std::string first;
    std::string second;
  };
  const std::string sum = line("E 2+3");
  const std::string whole = line("V") + sum;
  const std::size_t cut = sum.size() - 4;  // after "E 2"
  const std::vector<Case> cases = {
      {"BETWEEN", line("V"), sum},
      {"INSIDE", line("V") + sum.substr(0, cut), sum.substr(cut)},
  };
  start();
  const std::string expected = ask("WHOLE", whole);
  ASSERT_NE(expected.find("5"), std::string::npos) << expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.first + c.second, whole);
    std::ofstream out(in_box(c.name + ".IN"), std::ios::binary);
    write_part(out, c.first);
    EXPECT_FALSE(ask("ZMARK", line("V")).empty());
    EXPECT_FALSE(platform::exists(in_box(c.name + ".OUT"))) << "answered half written";
    EXPECT_TRUE(platform::exists(in_box(c.name + ".IN")));
    write_part(out, c.second);
    out.close();
    EXPECT_EQ(answer_of(c.name), expected);
    EXPECT_TRUE(wait_for([&] { return !platform::exists(in_box(c.name + ".IN")); }));
    (void)platform::remove_file(in_box(c.name + ".OUT"));
  }
}

// The digit runs of a text, for answers that show a number among blanks and marks.
std::vector<std::string> numbers_in(const std::string& text) {
  std::vector<std::string> numbers;
  std::string run;
  for (const char c : text + " ") {
    if (c >= '0' && c <= '9') {
      run += c;
    } else if (!run.empty()) {
      numbers.push_back(run);
      run.clear();
    }
  }
  return numbers;
}

// A client that sends its next request under the same name the moment it has read the answer,
// round after round: every request is answered, each with its own answer, and nothing is set
// aside.
TEST_F(WholeRequestsTest, SameNameLoopAtFullSpeedLosesNothing) {
  constexpr int kRounds = 2000;
  start();
  platform::DirWatch watch;
  ASSERT_TRUE(watch.open(box_));
  const fs::path out = in_box("LOOP.OUT");
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(
        qor::testing::drop_request(box_, "LOOP", as_bytes(line(fmt::format("E {}", round)))));
    ASSERT_TRUE(wait_for([&] {
      if (platform::exists(out)) return true;
      watch.wait(std::chrono::milliseconds(15));
      return platform::exists(out);
    })) << "request lost\n"
        << server_->err();
    const std::string answer = cp866_to_string(platform::read_file(out).value_or(Bytes()));
    const std::vector<std::string> numbers = numbers_in(answer);
    ASSERT_EQ(std::count(numbers.begin(), numbers.end(), std::to_string(round)), 1) << answer;
    ASSERT_TRUE(platform::remove_file(out));
  }
  EXPECT_FALSE(platform::exists(in_box("LOOP.BAD")));
  EXPECT_EQ(read_logs(data_).find("LOOP"), std::string::npos) << read_logs(data_);
}

// The counted call of a clean run of `content` as R.IN that renames its answer into place.
std::uint64_t answer_rename_call(const std::vector<std::string>& calls) {
  for (const std::string& call : calls) {
    if (call.find(" rename ") != std::string::npos && call.ends_with("/R.OUT")) {
      return std::stoull(call.substr(0, call.find(' ')));
    }
  }
  return 0;
}

struct RaceCase {
  std::string name;
  std::string first;   // the request the server reads
  std::string second;  // what the client writes while the server is held
};

void PrintTo(const RaceCase& race, std::ostream* out) { *out << race.name; }

class RequestRaces : public WholeRequestsTest, public ::testing::WithParamInterface<RaceCase> {
 protected:
  // The counted calls of one clean run of the first request, on a copy of the base, so that
  // the base the races start from has not seen it.
  std::vector<std::string> clean_calls() {
    const fs::path data = folder_.path() / "clean" / "data";
    const fs::path box = folder_.path() / "clean" / "box";
    fs::create_directories(box);
    fs::copy(data_, data, fs::copy_options::recursive);
    const fs::path trace = folder_.path() / "trace.txt";
    qor::testing::FaultPlan plan;
    plan.arm = box / "R.IN";
    plan.trace = trace;
    start_on(data, box, qor::testing::fault_environment(plan));
    EXPECT_TRUE(qor::testing::ask_box(box, "R", as_bytes(GetParam().first))) << server_->err();
    EXPECT_EQ(server_->stop(), 0);
    return qor::testing::read_trace(trace);
  }

  // Starts a server that holds before the counted call `at` of the first request, drops the
  // request and waits until it is held there.
  void hold_at(std::uint64_t at) {
    qor::testing::FaultPlan plan;
    plan.at = at;
    plan.action = "hold";
    plan.arm = in_box("R.IN");
    plan.held = held_;
    start(qor::testing::fault_environment(plan));
    ASSERT_TRUE(qor::testing::drop_request(box_, "R", as_bytes(GetParam().first)));
    ASSERT_TRUE(wait_for([&] { return platform::exists(held_); })) << server_->err();
  }

  void release() { ASSERT_TRUE(platform::remove_file(held_)); }

  fs::path held_ = folder_.path() / "held";
};

// The client puts its next request under the name (renamed in, a new file) at the moment the
// server takes the answered one away: the new request stays and is answered in its turn.
TEST_P(RequestRaces, NewRequestUnderTheNameAsTheAnsweredOneGoes) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  const std::uint64_t answer_rename = answer_rename_call(clean_calls());
  ASSERT_NE(answer_rename, 0u);
  hold_at(answer_rename + 1);
  const std::string first = cp866_to_string(platform::read_file(in_box("R.OUT")).value());
  ASSERT_TRUE(platform::remove_file(in_box("R.OUT")));
  ASSERT_TRUE(qor::testing::drop_request(box_, "R", as_bytes(GetParam().second)));
  release();
  const std::optional<std::string> second = answer_of("R");
  ASSERT_TRUE(second) << "the new request was lost\n" << server_->err();
  EXPECT_NE(*second, first);
  EXPECT_FALSE(second->starts_with("E-")) << *second;
  EXPECT_TRUE(wait_for([&] { return !platform::exists(in_box("R.IN")); }));
  EXPECT_FALSE(platform::exists(in_box("R.BAD")));
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// The client writes more into the request file after the server read it, before the answer is
// out: the answer is that of what was read, the request is set aside with a notice and never
// run again.
TEST_P(RequestRaces, RequestChangedAfterItsReadIsSetAside) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  const std::uint64_t answer_rename = answer_rename_call(clean_calls());
  ASSERT_NE(answer_rename, 0u);
  hold_at(answer_rename);
  {
    std::ofstream out(in_box("R.IN"), std::ios::binary | std::ios::app);
    write_part(out, GetParam().second);
  }
  release();
  const std::optional<std::string> first = answer_of("R");
  ASSERT_TRUE(first) << server_->err();
  ASSERT_TRUE(wait_for([&] { return platform::exists(in_box("R.BAD")); })) << server_->err();
  EXPECT_EQ(qor::testing::read_text(in_box("R.BAD")), GetParam().first + GetParam().second);
  EXPECT_FALSE(platform::exists(in_box("R.IN")));
  // Passes after it run nothing of it again: its answer stays the first one.
  EXPECT_FALSE(ask("ZMARK", line("V")).empty());
  EXPECT_EQ(cp866_to_string(platform::read_file(in_box("R.OUT")).value_or(Bytes())), *first);
  EXPECT_NE(read_logs(data_).find("изменён после чтения"), std::string::npos) << read_logs(data_);
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestRaces,
                         ::testing::Values(RaceCase{"Plain", line("E 7"), line("E 8")},
                                           RaceCase{"Transaction", line("O 1 ·Sales·Cash···first·"),
                                                    line("O 2 ·Sales·Cash···second·")}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace qor

// What a box client does to the folders and the disk of the box while the server answers him,
// through a real box: a folder of his requests swapped for a link to a folder outside the box
// while his request runs, and the box's disk full when a changing request is about to commit.
// The server writes only beneath the box, and never keeps a change without its answer.
//
// The moments are made by the fault seam (platform/fault_seam.hpp): the server waits at a counted
// call while the test acts, or the box's disk fills at the call that writes the answer.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "shared/encoding.hpp"
#include "support/fault_sweep.hpp"
#include "support/file_text.hpp"
#include "support/hostile_clerk.hpp"
#include "support/server_process.hpp"
#include "support/skips.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::FaultPlan;
using qor::testing::read_logs;
using qor::testing::request_line;
using ::testing::HasSubstr;

// The client takes his link away, unless the server's next pass has already put its own folder
// in its place (a request whose folder a swap kept from opening runs again at once).
void take_link_away(const fs::path& link) {
  std::error_code ignored;
  if (fs::is_symlink(fs::symlink_status(link, ignored))) fs::remove(link, ignored);
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class BoxFolderAttackTest : public qor::testing::BoundsServerTest {
 protected:
  void SetUp() override {
    if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
    write_base(qor::testing::hostile_clerk_base());
  }

  // The fault plan's environment, counting from the moment arm() is called (or the plan's own).
  std::vector<std::string> planned(FaultPlan plan, std::vector<std::string> more = {}) {
    if (plan.arm.empty()) plan.arm = arm_;
    for (std::string& text : qor::testing::fault_environment(plan)) more.push_back(text);
    return more;
  }
  void arm() { ASSERT_TRUE(platform::write_file(arm_, "")); }

  // The counted calls that write into the box while the request `name` is answered `answer`,
  // counted from its arrival, in a run of their own; the base and the box are made anew after.
  std::vector<std::uint64_t> box_writes(const Bytes& line, const std::string& name,
                                        BytesView answer) {
    const fs::path trace = folder_.path() / "trace";
    fs::remove(trace);
    start({}, planned(FaultPlan{0, "", {}, box_ / (name + ".IN"), trace}));
    EXPECT_EQ(qor::testing::ask_box(box_, name, line), Bytes(answer));
    EXPECT_EQ(server_->stop(), 0) << server_->err();
    std::vector<std::uint64_t> writes;
    const std::string box_text = box_.string() + "/";
    for (const std::string& call : qor::testing::read_trace(trace)) {
      if (call.find(" write " + box_text) != std::string::npos ||
          call.find(" truncate " + box_text) != std::string::npos) {
        writes.push_back(std::stoull(call));
      }
    }
    return writes;
  }

  // The server started anew on a new base, the box's disk full from the counted call `at` after
  // the request `name` arrived, until held_ is removed.
  void start_filling_at(std::uint64_t at, const std::string& name) {
    fs::remove_all(data_);
    fs::remove_all(box_);
    fs::remove(held_);
    write_base(qor::testing::hostile_clerk_base());
    start({}, planned(FaultPlan{at, "full", held_, box_ / (name + ".IN"), {}},
                      {"QOR_FAULT_FULL=" + box_.string()}));
  }

  fs::path arm_ = folder_.path() / "arm";
  fs::path held_ = folder_.path() / "held";
  fs::path elsewhere_ = folder_.path() / "elsewhere";  // outside the box and the data directory
};

// The clerk's program runs while he moves his folder out of the box and puts a link to it in its
// place: the answer, with the text his program printed, would land outside the box.
TEST_F(BoxFolderAttackTest, AFolderSwappedForALinkWhileItsRequestRunsTakesNoAnswer) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  // The server waits at its second call after the request came: the probe of its answer is made,
  // its lines are still to run.
  start({}, planned(FaultPlan{2, "hold", held_, {}, {}}));
  ASSERT_TRUE(platform::create_directories(box_ / "sub"));
  ASSERT_TRUE(platform::create_directories(elsewhere_));
  arm();
  ASSERT_TRUE(qor::testing::drop_request(
      box_ / "sub", "X",
      qor::testing::program_request("CLIENT", "K2", {"printstr 'printed by the clerk'"})));
  ASSERT_TRUE(qor::testing::wait_for([&] { return platform::exists(held_); }));
  fs::rename(box_ / "sub", elsewhere_ / "sub");
  fs::create_directory_symlink(elsewhere_ / "sub", box_ / "sub");
  fs::remove(held_);

  const fs::path outside = elsewhere_ / "sub";
  ASSERT_TRUE(qor::testing::wait_for([&] {
    return platform::exists(outside / "X.OUT") ||
           read_logs(data_).find("подменён во время его исполнения") != std::string::npos;
  })) << read_logs(data_);
  EXPECT_FALSE(platform::exists(outside / "X.OUT"));
  // Only what lay in the folder before it left the box: the request and its empty probe.
  EXPECT_THAT(names_in(outside), ::testing::IsSubsetOf({"X.IN", "X.ANS"}));
  if (platform::exists(outside / "X.ANS")) {
    EXPECT_EQ(fs::file_size(outside / "X.ANS"), 0u);
  }
  expect_serving();
}

// The box's disk fills just as the answer of an O is to be written. The O must not stay entered
// with nobody told: the request is undone, waits in the box while the disk is full, and once
// there is room again it is entered once and answered.
TEST_F(BoxFolderAttackTest, AChangeIsNeverKeptWithoutItsAnswer) {
  const Bytes o_line = request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·");
  // A run that only counts finds the call that writes the answer of the O.
  const fs::path trace = folder_.path() / "trace";
  start({}, planned(FaultPlan{0, "", {}, {}, trace}));
  arm();
  ASSERT_EQ(qor::testing::ask_box(box_, "COUNTED", o_line), as_bytes("CAAA-001 "));
  ASSERT_EQ(server_->stop(), 0) << server_->err();
  std::uint64_t answer_write = 0;
  for (const std::string& line : qor::testing::read_trace(trace)) {
    if (line.find(" write ") != std::string::npos && line.find("RESPONSE") != std::string::npos) {
      answer_write = std::stoull(line);
      break;
    }
  }
  ASSERT_NE(answer_write, 0u) << "the answer of the O is written in its transaction folder";

  fs::remove_all(data_);
  fs::remove_all(box_);
  fs::remove(arm_);
  write_base(qor::testing::hostile_clerk_base());
  start({}, planned(FaultPlan{answer_write, "full", held_, {}, {}},
                    {"QOR_FAULT_FULL=" + box_.string()}));
  arm();
  ASSERT_TRUE(qor::testing::drop_request(box_, "OP", o_line));
  constexpr std::string_view kWaits = "запрос ждёт места на диске box";
  ASSERT_TRUE(qor::testing::wait_for([&] {
    return platform::exists(box_ / "OP.BAD") || platform::exists(box_ / "OP.OUT") ||
           read_logs(data_).find(kWaits) != std::string::npos;
  }));
  EXPECT_TRUE(platform::exists(box_ / "OP.IN"));
  EXPECT_FALSE(platform::exists(box_ / "OP.BAD"));
  EXPECT_FALSE(platform::exists(box_ / "OP.OUT"));

  fs::remove(held_);  // room on the box's disk again
  EXPECT_EQ(qor::testing::wait_for_answer(box_, "OP"), as_bytes("CAAA-001 "))
      << "the undone O is entered once, when it is answered";
  EXPECT_EQ(qor::testing::ask_box(box_, "NEXT", o_line), as_bytes("CAAA-002 "));
  EXPECT_EQ(count_of(read_logs(data_), kWaits), 1u) << read_logs(data_);
}

// The box's disk fills at each write an O makes in the box, one run for each: the O is entered
// once and answered, or it is not entered and waits in the box (answered once there is room),
// never entered without its answer, never set aside, never answered the internal error. The
// journal's numbers tell how many times it was entered: CAAA-001 for it, CAAA-002 for the next.
TEST_F(BoxFolderAttackTest, ABoxDiskFullAtAnyWriteOfAnOKeepsNoChangeWithoutItsAnswer) {
  const Bytes o_line = request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·");
  const fs::path request = box_ / "OP.IN";
  const std::vector<std::uint64_t> writes = box_writes(o_line, "OP", as_bytes("CAAA-001 "));
  ASSERT_GE(writes.size(), 3u) << "the O writes its folder, its answer and its delivery";

  std::size_t committed_waits = 0;  // fills that met the O committed, its answer still to go
  for (const std::uint64_t at : writes) {
    SCOPED_TRACE(fmt::format("the box's disk full from call {}", at));
    start_filling_at(at, "OP");
    ASSERT_TRUE(qor::testing::drop_request(box_, "OP", o_line));
    ASSERT_TRUE(qor::testing::wait_for([&] {
      return platform::exists(box_ / "OP.OUT") || platform::exists(box_ / "OP.BAD") ||
             !platform::exists(request) ||
             read_logs(data_).find("ждёт места на диске box") != std::string::npos;
    })) << read_logs(data_);
    EXPECT_FALSE(platform::exists(box_ / "OP.BAD")) << read_logs(data_);
    if (!platform::exists(box_ / "OP.OUT")) {
      EXPECT_TRUE(platform::exists(request)) << "a request gone without its answer";
    }
    if (read_logs(data_).find("остаются в базе, ответ ждёт места") != std::string::npos) {
      ++committed_waits;
    }
    fs::remove(held_);  // room on the box's disk again
    ASSERT_TRUE(qor::testing::wait_for([&] { return !platform::exists(request); }))
        << read_logs(data_);
    EXPECT_EQ(qor::testing::wait_for_answer(box_, "OP"), as_bytes("CAAA-001 ")) << read_logs(data_);
    EXPECT_EQ(qor::testing::ask_box(box_, "NEXT", o_line), as_bytes("CAAA-002 "));
    ASSERT_EQ(server_->stop(), 0) << server_->err();
  }
  EXPECT_GE(committed_waits, 1u) << "no fill came after the commit";
}

// The same for a request that changes nothing: its answer finds no room, so it waits in the box
// and is answered once there is room, never set aside with its answer lost.
TEST_F(BoxFolderAttackTest, ARequestThatChangesNothingWaitsForRoomOnAFullBoxDisk) {
  const Bytes e_line = request_line("ADMIN", "K1", "E 1+1");
  const std::optional<Bytes> clean = [&] {
    start({});
    auto answer = qor::testing::ask_box(box_, "CLEAN", e_line);
    EXPECT_EQ(server_->stop(), 0);
    return answer;
  }();
  ASSERT_TRUE(clean);
  const std::vector<std::uint64_t> writes = box_writes(e_line, "EP", *clean);
  ASSERT_GE(writes.size(), 1u);
  for (const std::uint64_t at : writes) {
    SCOPED_TRACE(fmt::format("the box's disk full from call {}", at));
    start_filling_at(at, "EP");
    ASSERT_TRUE(qor::testing::drop_request(box_, "EP", e_line));
    ASSERT_TRUE(qor::testing::wait_for([&] {
      return platform::exists(box_ / "EP.OUT") || platform::exists(box_ / "EP.BAD") ||
             read_logs(data_).find("ждёт места на диске box") != std::string::npos;
    })) << read_logs(data_);
    EXPECT_FALSE(platform::exists(box_ / "EP.BAD")) << read_logs(data_);
    fs::remove(held_);
    EXPECT_EQ(qor::testing::wait_for_answer(box_, "EP"), clean) << read_logs(data_);
    expect_serving();
    ASSERT_EQ(server_->stop(), 0) << server_->err();
  }
}

// A request that may change the base but whose run changes no data file opens no transaction
// folder: no call of it, from its arrival to its answer, names the box's .QOR_TXN or the
// registry, so that no watcher of the box ever sees a folder of it, and none of its calls is a
// flush. Its answer is what it always was. A request that does change opens one (the row that
// shows the trace would tell).
TEST_F(BoxFolderAttackTest, ARequestThatChangesNothingOpensNoTransaction) {
  struct Case {
    const char* name;
    Bytes request;
    std::string answer;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"G", qor::testing::program_request("CLIENT", "K2", {"s = 0", "done"}), "done\r\n", false},
      {"LOOP",
       qor::testing::program_request("CLIENT", "K2",
                                     {"s = 0", "for i = 1 to 1000", "s = s + i", "endfor", "done"}),
       "done\r\n", false},
      // P of a clerk without the right: refused, it changes nothing either.
      {"REFUSED", request_line("CLIENT", "K2", "P MC=1"),
       "Пересчет включенE-03: нет пpава на вмешательство в янваpе", false},
      {"OP", request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·"), "CAAA-001 ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path trace = folder_.path() / fmt::format("trace-{}", c.name);
    start({}, planned(FaultPlan{0, "", {}, box_ / (std::string(c.name) + ".IN"), trace}));
    const auto answer = qor::testing::ask_box(box_, c.name, c.request);
    ASSERT_TRUE(answer) << server_->err();
    EXPECT_EQ(cp866_to_string(*answer), c.answer);
    ASSERT_TRUE(qor::testing::wait_for(
        [&] { return !platform::exists(box_ / (std::string(c.name) + ".IN")); }));
    ASSERT_EQ(server_->stop(), 0) << server_->err();
    // The request's calls end with the last in the box; the stop's (the base image) follow.
    std::vector<std::string> calls = qor::testing::read_trace(trace);
    const auto last_in_box = std::find_if(
        calls.rbegin(), calls.rend(),
        [&](const std::string& call) { return call.find(box_.string()) != std::string::npos; });
    calls.erase(last_in_box.base(), calls.end());
    const auto names = [&](std::string_view part) {
      return std::ranges::count_if(
          calls, [&](const std::string& call) { return call.find(part) != std::string::npos; });
    };
    std::string listed;
    for (const std::string& call : calls) listed += "\n  " + call;
    if (c.changes) {
      EXPECT_GT(names(".QOR_TXN"), 0) << listed;
      EXPECT_GT(names("_TXNREG_"), 0) << listed;
      continue;
    }
    EXPECT_EQ(names(".QOR_TXN"), 0) << listed;
    EXPECT_EQ(names("_TXNREG_"), 0) << listed;
    EXPECT_EQ(names(" flush "), 0) << listed;
    EXPECT_FALSE(platform::entry_exists(box_ / ".QOR_TXN"));
  }
}

// A request whose first line reads and whose second changes: its folder is opened at the change.
// The box's disk fills at each write the request makes in the box, one run for each (the first
// of them the folder's, at the change, the reading line's answer held in memory): the request is
// undone and waits in the box, or is entered and answered, never answered an error nor set aside;
// once there is room it is answered and entered once.
TEST_F(BoxFolderAttackTest, ABoxDiskFullAtTheFirstChangeOfARequestWaitsAndRunsItOnce) {
  const Bytes request = request_line("ADMIN", "K1", "E 1+1") +
                        request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·");
  const std::optional<Bytes> clean = [&] {
    start({});
    auto answer = qor::testing::ask_box(box_, "CLEAN", request);
    EXPECT_EQ(server_->stop(), 0);
    return answer;
  }();
  ASSERT_TRUE(clean);
  ASSERT_THAT(cp866_to_string(*clean), HasSubstr("CAAA-001 "));
  const Bytes o_line = request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·");
  fs::remove_all(data_);
  fs::remove_all(box_);
  write_base(qor::testing::hostile_clerk_base());
  const std::vector<std::uint64_t> writes = box_writes(request, "EO", *clean);
  ASSERT_GE(writes.size(), 3u) << "the request writes its folder, its answer and its delivery";
  std::uint64_t folder_write = 0;  // the first, at the O's first change
  for (const std::string& call : qor::testing::read_trace(folder_.path() / "trace")) {
    if (call.find(".QOR_TXN") != std::string::npos) {
      folder_write = std::stoull(call);
      break;
    }
  }
  ASSERT_NE(folder_write, 0u);
  ASSERT_NE(folder_write, writes.front()) << "the folder is opened before the request's lines run";
  for (const std::uint64_t at : writes) {
    SCOPED_TRACE(fmt::format("the box's disk full from call {}", at));
    start_filling_at(at, "EO");
    ASSERT_TRUE(qor::testing::drop_request(box_, "EO", request));
    ASSERT_TRUE(qor::testing::wait_for([&] {
      return platform::exists(box_ / "EO.OUT") || platform::exists(box_ / "EO.BAD") ||
             !platform::exists(box_ / "EO.IN") ||
             read_logs(data_).find("ждёт места на диске box") != std::string::npos;
    })) << read_logs(data_);
    EXPECT_FALSE(platform::exists(box_ / "EO.BAD")) << read_logs(data_);
    fs::remove(held_);  // room on the box's disk again
    ASSERT_TRUE(qor::testing::wait_for([&] { return !platform::exists(box_ / "EO.IN"); }))
        << read_logs(data_);
    EXPECT_EQ(qor::testing::wait_for_answer(box_, "EO"), clean) << read_logs(data_);
    EXPECT_EQ(qor::testing::ask_box(box_, "NEXT", o_line), as_bytes("CAAA-002 "));
    ASSERT_EQ(server_->stop(), 0) << server_->err();
  }
  // The folder's first write alone finds no room, the answer's then does: the E's answer is not
  // handed out with the O's failure, the request waits and is answered as the clean one was.
  fs::remove_all(data_);
  fs::remove_all(box_);
  write_base(qor::testing::hostile_clerk_base());
  start({}, planned(FaultPlan{folder_write, "fail", {}, box_ / "EO.IN", {}}));
  ASSERT_TRUE(qor::testing::drop_request(box_, "EO", request));
  EXPECT_EQ(qor::testing::wait_for_answer(box_, "EO"), clean) << read_logs(data_);
  EXPECT_THAT(read_logs(data_), HasSubstr("ждёт места на диске box"));
  EXPECT_EQ(qor::testing::ask_box(box_, "NEXT", o_line), as_bytes("CAAA-002 "));
}

// While his O runs, a client moves the box's .QOR_TXN out and puts a link to it in its place: the
// answer and STATE of his O would land in his folder outside the box. The server writes nothing
// there; the O is undone and runs again once the link is gone, entered once.
TEST_F(BoxFolderAttackTest, ATransactionRootSwappedForALinkMidRequestTakesNothingOutside) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  const Bytes o_line = request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·");
  const fs::path request = box_ / "OP.IN";
  const fs::path trace = folder_.path() / "trace";
  start({}, planned(FaultPlan{0, "", {}, request, trace}));
  ASSERT_EQ(qor::testing::ask_box(box_, "OP", o_line), as_bytes("CAAA-001 "));
  ASSERT_EQ(server_->stop(), 0) << server_->err();
  // The server waits at the call before the one that writes the O's answer into its folder.
  std::uint64_t hold_at = 0;
  for (const std::string& line : qor::testing::read_trace(trace)) {
    if (line.find(" write ") != std::string::npos && line.find("RESPONSE") != std::string::npos) {
      hold_at = std::stoull(line) - 1;
      break;
    }
  }
  ASSERT_GT(hold_at, 0u);

  fs::remove_all(data_);
  fs::remove_all(box_);
  write_base(qor::testing::hostile_clerk_base());
  start({}, planned(FaultPlan{hold_at, "hold", held_, request, {}}));
  ASSERT_TRUE(qor::testing::drop_request(box_, "OP", o_line));
  ASSERT_TRUE(qor::testing::wait_for([&] { return platform::exists(held_); }));
  ASSERT_TRUE(platform::create_directories(elsewhere_));
  fs::rename(box_ / ".QOR_TXN", elsewhere_ / "txn");
  fs::create_directory_symlink(elsewhere_ / "txn", box_ / ".QOR_TXN");
  const qor::testing::FileTree before = qor::testing::read_tree(elsewhere_);
  fs::remove(held_);

  ASSERT_TRUE(qor::testing::wait_for([&] {
    return platform::exists(box_ / "OP.OUT") ||
           read_logs(data_).find("подменён во время его исполнения") != std::string::npos;
  })) << read_logs(data_);
  EXPECT_EQ(qor::testing::read_tree(elsewhere_), before)
      << qor::testing::tree_difference(qor::testing::read_tree(elsewhere_), before);
  take_link_away(box_ / ".QOR_TXN");
  EXPECT_EQ(qor::testing::wait_for_answer(box_, "OP"), as_bytes("CAAA-001 ")) << read_logs(data_);
  EXPECT_EQ(qor::testing::ask_box(box_, "NEXT", o_line), as_bytes("CAAA-002 "));
  EXPECT_EQ(qor::testing::read_tree(elsewhere_), before);
}

// The same move at every call of an O that names a file of its transaction folder (REQUEST, FILES,
// the answer, STATE and its temporary), with the root or the request's own folder swapped for a
// link to the moved folder just before it: the server writes nothing outside the box, and the O
// is either answered and entered once, or not entered and answered or run again once the link is
// gone.
TEST_F(BoxFolderAttackTest, ATransactionFolderSwappedForALinkAtAnyOfItsWritesTakesNothingOutside) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  const Bytes o_line = request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·");
  const fs::path request = box_ / "OP.IN";
  const fs::path trace = folder_.path() / "trace";
  start({}, planned(FaultPlan{0, "", {}, request, trace}));
  ASSERT_EQ(qor::testing::ask_box(box_, "OP", o_line), as_bytes("CAAA-001 "));
  ASSERT_EQ(server_->stop(), 0) << server_->err();
  // Each first call on a file of the folder, where the server is about to reach the folder for
  // it; for the answer, whose first counted call is a write into the file it has just made, the
  // call before, so that the swap comes before the file is made. What the server writes into a
  // file it made in the box and holds open, it writes wherever a client moves that file.
  const std::string txn_text = (box_ / ".QOR_TXN").string() + "/";
  std::vector<std::uint64_t> points;
  std::vector<std::string> seen;
  for (const std::string& line : qor::testing::read_trace(trace)) {
    const std::size_t at = line.find(txn_text);
    if (at == std::string::npos) continue;
    const std::string path = line.substr(at);
    if (std::ranges::find(seen, path) != seen.end()) continue;
    seen.push_back(path);
    const bool into_open_file =
        path.ends_with("/RESPONSE.ANS") && line.find(" write ") != std::string::npos;
    points.push_back(std::stoull(line) - (into_open_file ? 1 : 0));
  }
  ASSERT_GE(points.size(), 3u);  // REQUEST, STATE, FILES at the least

  for (const bool whole_root : {true, false}) {
    for (const std::uint64_t hold_at : points) {
      SCOPED_TRACE(
          fmt::format("{} swapped at call {}", whole_root ? ".QOR_TXN" : ".QOR_TXN/ID", hold_at));
      fs::remove_all(data_);
      fs::remove_all(box_);
      fs::remove_all(elsewhere_);
      fs::remove(held_);
      write_base(qor::testing::hostile_clerk_base());
      start({}, planned(FaultPlan{hold_at, "hold", held_, request, {}}));
      ASSERT_TRUE(qor::testing::drop_request(box_, "OP", o_line));
      ASSERT_TRUE(qor::testing::wait_for([&] { return platform::exists(held_); }));
      ASSERT_TRUE(platform::create_directories(elsewhere_));
      fs::path swapped;
      if (whole_root) {
        swapped = box_ / ".QOR_TXN";
      } else if (fs::is_directory(box_ / ".QOR_TXN")) {
        for (const auto& entry : fs::directory_iterator(box_ / ".QOR_TXN")) swapped = entry.path();
      }
      if (!swapped.empty() && fs::exists(swapped)) {
        fs::rename(swapped, elsewhere_ / "txn");
        fs::create_directory_symlink(elsewhere_ / "txn", swapped);
      } else {
        swapped.clear();  // nothing of the folder is made yet
      }
      const qor::testing::FileTree before = qor::testing::read_tree(elsewhere_);
      fs::remove(held_);

      ASSERT_TRUE(qor::testing::wait_for([&] {
        return platform::exists(box_ / "OP.OUT") ||
               read_logs(data_).find("Транспорт: ") != std::string::npos;
      })) << read_logs(data_);
      EXPECT_EQ(qor::testing::read_tree(elsewhere_), before)
          << qor::testing::tree_difference(qor::testing::read_tree(elsewhere_), before);
      if (!swapped.empty()) take_link_away(swapped);
      const std::optional<Bytes> first = qor::testing::wait_for_answer(box_, "OP");
      ASSERT_TRUE(first) << read_logs(data_);
      // Entered once with its key, or not at all: the next O takes the key that is left.
      const bool entered = *first == as_bytes("CAAA-001 ");
      EXPECT_EQ(qor::testing::ask_box(box_, "NEXT", o_line),
                as_bytes(entered ? "CAAA-002 " : "CAAA-001 "))
          << as_chars(*first) << read_logs(data_);
      EXPECT_EQ(qor::testing::read_tree(elsewhere_), before) << read_logs(data_);
      ASSERT_EQ(server_->stop(), 0) << server_->err();
    }
  }
}

// An operator empties the box by removing it and making it anew: the server goes on serving the
// box that came back, answering a request put there at once.
TEST_F(BoxFolderAttackTest, ABoxRemovedAndMadeAgainIsServedStill) {
  const Bytes e_line = request_line("ADMIN", "K1", "E 1+1");
  start({});
  const std::optional<Bytes> first = qor::testing::ask_box(box_, "FIRST", e_line);
  ASSERT_TRUE(first);
  fs::remove_all(box_);
  ASSERT_TRUE(qor::testing::wait_for([&] {
    const std::string logs = read_logs(data_);
    return logs.find("Папка обмена") != std::string::npos ||
           logs.find("Необработанная ошибка") != std::string::npos;
  })) << read_logs(data_);
  ASSERT_TRUE(platform::create_directories(box_));
  EXPECT_EQ(qor::testing::ask_box(box_, "AGAIN", e_line), first) << read_logs(data_);
  expect_serving();
  EXPECT_EQ(server_->stop(), 0) << server_->err();
  EXPECT_THAT(read_logs(data_), ::testing::Not(HasSubstr("Необработанная ошибка")));
}

}  // namespace
}  // namespace qor

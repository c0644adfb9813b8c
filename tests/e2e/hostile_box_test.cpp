// The real server against box contents a hostile client leaves: a transaction folder removed
// while its request runs, huge and sparse requests, folders and hard links in the place of the
// markers and answers, a request name too long for its answer. Each time the server keeps
// serving, stays within its memory bound, leaves the data files as they were (unless the
// request itself changed the base) and logs each fault once. A folder removed just before its
// request's commit is swept with a kill at every call after it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/box/box_names.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/encoding.hpp"
#include "support/clerk_box.hpp"
#include "support/fault_sweep.hpp"
#include "support/hostile_names.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::read_logs;
using qor::testing::ServerProcess;
using qor::testing::TempFolder;
using qor::testing::wait_for;
using ::testing::HasSubstr;

// The largest the logs of one of these runs may grow: a fault logged at every pass would pass it.
constexpr std::uintmax_t kSmallLog = 64 * 1024;

// Every file of the data directory and its bytes, except what the server writes while it merely
// serves: its logs, status, lock and transaction registry (and the temporaries they are written
// through, which come and go while the folder is read), and EXTRD.DAT, whose records every
// rebuild after a reload writes anew, and the base image every stop writes.
std::map<std::string, Bytes> data_files(const fs::path& data) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with("QorServer-") || name == "_STATUS_.QOR" || name == "_SRVNEW_.LCK" ||
        name == "_STATUS_.QOR.tmp" || name == "_TXNREG_.QOR" || name == "_TXNREG_.TMP" ||
        name == "EXTRD.DAT" || name == "_BASEIMG_.QOR") {
      continue;
    }
    files[entry.path().lexically_relative(data).string()] =
        platform::read_file(entry.path()).value();
  }
  return files;
}

// The names of the files that differ between two snapshots of data_files.
std::vector<std::string> changed(const std::map<std::string, Bytes>& before,
                                 const std::map<std::string, Bytes>& after) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : before) names.insert(name);
  for (const auto& [name, bytes] : after) names.insert(name);
  std::vector<std::string> differ;
  for (const std::string& name : names) {
    if (!before.contains(name) || !after.contains(name) || before.at(name) != after.at(name)) {
      differ.push_back(name);
    }
  }
  return differ;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class HostileBoxTest : public qor::testing::ClerkBoxTest {
 protected:
  void start() { start_server({}); }

  // W OFF is answered before its pass reloads, while the status still shows "serving" from the
  // pass before. A request dropped after that answer is taken only by a later pass, so its answer
  // shows the reload done; until then the rebuild writes beside the data files and the markers
  // into the box.
  void expect_reloaded(std::string_view name) {
    EXPECT_THAT(ask(name, {"V"}), HasSubstr(std::string(kServerBanner)));
  }

  // The server still answers, its logs stay small, and it stops cleanly.
  void expect_still_serving(std::string_view name) {
    EXPECT_THAT(ask(name, {"V"}), HasSubstr(std::string(kServerBanner)));
    std::uintmax_t logs = 0;
    for (const auto& entry : fs::directory_iterator(data_)) {
      if (entry.path().filename().string().starts_with("QorServer-")) logs += entry.file_size();
    }
    EXPECT_LT(logs, kSmallLog);
    EXPECT_EQ(server_->stop(), 0) << server_->err();
  }
};

TEST_F(HostileBoxTest, RemovedTransactionFolderCostsOnlyItsRequest) {
  start();
  // A request of an unknown user opens no transaction: the registry, which every transaction
  // enters before its folder is made, is never written for it.
  const fs::path registry = data_ / "_TXNREG_.QOR";
  const auto registry_stamp = [&]() -> std::optional<fs::file_time_type> {
    std::error_code absent;
    const auto stamp = fs::last_write_time(registry, absent);
    if (absent) return std::nullopt;
    return stamp;
  };
  const auto stamp_before = registry_stamp();
  const auto refused = qor::testing::ask_box(
      box_, "NOBODY", lines({"O 1 ·Sales·Cash···x·", "O 1 ·Sales·Cash···x·"}, "NOBODY"));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(cp866_to_string(*refused).starts_with("E-"));
  EXPECT_EQ(registry_stamp(), stamp_before);

  // The client removes the transaction root over and over while its requests run.
  std::atomic<bool> hammering{true};
  std::thread hammer([&] {
    while (hammering) {
      std::error_code ignored;
      fs::remove_all(box_ / ".QOR_TXN", ignored);
    }
  });
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(qor::testing::drop_request(
        box_, fmt::format("R{:02}", i),
        lines({"O 1 ·Sales·Cash···a·", "O 1 ·Sales·Cash···b·", "O 1 ·Sales·Cash···c·"})));
  }
  const auto settled = [&](int i) {
    return platform::exists(box_ / fmt::format("R{:02}.OUT", i)) ||
           platform::exists(box_ / fmt::format("R{:02}.BAD", i));
  };
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_TRUE(wait_for([&] { return settled(i); })) << i << "\n" << server_->out();
  }
  hammering = false;
  hammer.join();
  for (int i = 0; i < kRequests; ++i) {
    const std::string answer = qor::testing::read_text(box_ / fmt::format("R{:02}.OUT", i));
    // Entered (three keys) or refused with an error line; never half an answer.
    if (!answer.empty() && !answer.starts_with("E-")) {
      EXPECT_EQ(count_of(answer, "CAAA-"), 3u) << answer;
    }
  }
  EXPECT_EQ(server_->wait(std::chrono::milliseconds(0)), -1) << server_->err();
  const std::string out = server_->out();
  std::printf("requests whose folder failed: %zu before the change, %zu after\n",
              count_of(out, "не создан"), count_of(out, "ответ выдан без журнала"));
  expect_still_serving("AFTER");
}

TEST_F(HostileBoxTest, HugeAndSparseRequestsAreSetAsideUnread) {
  start();
  ask("WARM", {"V"});
  const std::uint64_t before = server_->peak_memory();
  ASSERT_GT(before, 0u);
  const auto data_before = data_files(data_);

  // Written beside the box and renamed in, as a client drops a request.
  const fs::path sparse = folder_.path() / "SPARSE.part";
  { std::ofstream(sparse.string()).flush(); }
  fs::resize_file(sparse, std::uint64_t{1} << 40);  // 1 TB of holes
  ASSERT_TRUE(platform::rename(sparse, box_ / "SPARSE.IN"));
  const fs::path big = folder_.path() / "BIG.part";
  {
    std::ofstream out(big.string(), std::ios::binary);
    const std::string line(1 << 20, 'V');
    for (std::uint64_t written = 0; written <= kMaxRequestBytes; written += line.size())
      out << line;
  }
  ASSERT_TRUE(platform::rename(big, box_ / "BIG.IN"));

  for (const char* name : {"SPARSE", "BIG"}) {
    EXPECT_TRUE(wait_for([&] { return platform::exists(box_ / (std::string(name) + ".BAD")); }))
        << name << "\n"
        << server_->out();
    EXPECT_FALSE(platform::exists(box_ / (std::string(name) + ".IN")));
    EXPECT_FALSE(platform::exists(box_ / (std::string(name) + ".OUT")));
  }
  // The peak grew by less than the bound: neither file was read.
  EXPECT_LT(server_->peak_memory() - before, kMaxRequestBytes);
  expect_still_serving("AFTER");
  EXPECT_EQ(changed(data_before, data_files(data_)), std::vector<std::string>{});
  const std::string log = read_logs(data_);
  EXPECT_EQ(count_of(log, "не исполняется: файл"), 2u) << log;
}

TEST_F(HostileBoxTest, FoldersNamedLikeTheMarkerAreSkippedOnce) {
  constexpr int kFolders = 20;
  for (int i = 0; i < kFolders; ++i) {
    ASSERT_TRUE(platform::create_directories(box_ / fmt::format("c{:02}", i) / "UPTI" / "x"));
  }
  start();
  EXPECT_THAT(ask("WON", {"W ON"}), HasSubstr("W ON"));
  ask("WOFF", {"W OFF"});
  expect_reloaded("LOADED");
  // The rebuild after the first reload writes its EXTRD.DAT records; nothing changes after it.
  const auto data_before = data_files(data_);
  EXPECT_THAT(ask("WON2", {"W ON"}), HasSubstr("W ON"));
  ask("WOFF2", {"W OFF"});
  expect_reloaded("LOADED2");
  // Every folder is skipped, each with one notice however often the markers are written; the
  // reload made a new dispatcher, whose limiter starts afresh.
  const std::string out = server_->out();
  for (int i = 0; i < kFolders; ++i) {
    EXPECT_LE(count_of(out, fmt::format("c{:02}/UPTI", i)), 3u) << out;
    EXPECT_GE(count_of(out, fmt::format("c{:02}/UPTI", i)), 1u) << out;
  }
  EXPECT_TRUE(platform::is_directory(box_ / "c00" / "UPTI" / "x"));
  EXPECT_EQ(changed(data_before, data_files(data_)), std::vector<std::string>{});
  expect_still_serving("AFTER");
}

TEST_F(HostileBoxTest, HardLinksInTheBoxNeverReachDataFiles) {
  start();
  EXPECT_THAT(ask("WARM", {"W ON", "W OFF"}), HasSubstr("W ON"));
  expect_reloaded("LOADED");
  const auto data_before = data_files(data_);
  // Second names of data files where the answer, the probe and the markers go.
  ASSERT_TRUE(platform::remove_file(box_ / "UPTI"));
  fs::create_hard_link(data_ / "CAS.RUL", box_ / "H1.ANS");
  fs::create_hard_link(data_ / "ACNT.A4Z", box_ / "UPTI");
  ASSERT_TRUE(platform::create_directories(box_ / "sub"));
  fs::create_hard_link(data_ / "_RIGHTS_.QOR", box_ / "sub" / "UPTI");

  EXPECT_THAT(ask("H1", {"V"}), HasSubstr(std::string(kServerBanner)));
  EXPECT_THAT(ask("H2", {"W ON", "W OFF"}), HasSubstr("W ON"));
  expect_reloaded("LOADED2");
  EXPECT_TRUE(platform::read_file(box_ / "UPTI").value().size() < 64) << "the marker is fresh";

  // A request that is a second name of another file is set aside unread.
  const fs::path own = folder_.path() / "own.txt";
  ASSERT_TRUE(platform::write_file(own, lines({"V"})));
  fs::create_hard_link(own, box_ / "LINKED.IN");
  EXPECT_TRUE(wait_for([&] { return platform::exists(box_ / "LINKED.BAD"); })) << server_->out();
  EXPECT_FALSE(platform::exists(box_ / "LINKED.OUT"));
  EXPECT_EQ(changed(data_before, data_files(data_)), std::vector<std::string>{});
  expect_still_serving("AFTER");
  // The server starts again on the same base.
  start();
  expect_still_serving("AGAIN");
}

TEST_F(HostileBoxTest, RequestWhoseAnswerNameCannotExistIsRemovedOnce) {
  start();
  const auto data_before = data_files(data_);
  const std::string name(252, 'N');  // NAME.IN is 255 bytes, NAME.ANS would be 256
  ASSERT_TRUE(platform::write_file(folder_.path() / "LONG.part", lines({"V"})));
  ASSERT_TRUE(platform::rename(folder_.path() / "LONG.part", box_ / (name + ".IN")));
  EXPECT_TRUE(wait_for([&] { return !platform::entry_exists(box_ / (name + ".IN")); }));
  ask("ONE", {"V"});
  ask("TWO", {"V"});
  const std::string out = server_->out();
  EXPECT_EQ(count_of(out, "удалён без ответа"), 1u) << out;
  EXPECT_EQ(changed(data_before, data_files(data_)), std::vector<std::string>{});
  expect_still_serving("AFTER");
}

// A client removes the transaction folder of a D once its answer is kept beside the registry and
// before its commit is recorded there (the server waits at the first call after that answer is
// flushed while the client acts), and the server is killed at every later call in turn, then
// started again. The folder's copies stay with the registry, so the change could still be taken
// back: an answer given without the folder must first be recorded as the commit. Each time the
// operation is gone exactly when "удалено" was answered, and the client, who takes the answer once
// the request is gone, gets it at most once (a request the kill left unanswered is cleared from
// the box by the start, and its client sends it again).
class FolderTakenBeforeCommit : public ::testing::Test {
 protected:
  struct Run {
    std::vector<std::string> answers;  // decoded, in the order the client took them
    bool live = true;                  // the operation is still in the journal
    int code = 0;                      // of the server the plan ran in
    std::vector<std::string> calls;    // counted, when traced
    std::string out;                   // of both servers, for messages
  };

  // The request carried under the plan (nothing held at 0, no kill at 0), then a clean server.
  // `registry_stuck`: while the server is held its registry cannot be written either (a folder
  // where it writes its temporary), until that server has ended.
  Run run(std::uint64_t hold_at, std::uint64_t kill_at, bool traced, bool registry_stuck = false) {
    TempFolder folder;
    const fs::path data = folder.path() / "data";
    const fs::path box = folder.path() / "box";
    TestBase base;
    base.users = {{"CLERK", "K1", {"P", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
    base.operations = {{3, 5, {"Sales", "Cash"}, 1.0, "gone", "CLERK"}};
    EXPECT_TRUE(write_test_base(base, data));
    EXPECT_TRUE(platform::create_directories(box));
    const fs::path month = month_file_path(data, 2024, 3);
    const auto operations = qor::testing::live_operations(month);
    EXPECT_EQ(operations.size(), 1u);
    const std::string key = operations.empty() ? std::string() : operations.front().key;
    const std::vector<std::string> args = {data.string(), box.string(), "--date", "2024-03-05",
                                           "--no-base-image"};
    const auto take = [&](Run& run) {
      const fs::path answer = box / "DEL.OUT";
      if (platform::entry_exists(box / "DEL.IN") || !platform::entry_exists(answer)) return;
      run.answers.push_back(cp866_to_string(as_bytes(qor::testing::read_text(answer))));
      EXPECT_TRUE(platform::remove_file(answer));
    };
    Run result;
    qor::testing::FaultPlan plan;
    plan.arm = box / "DEL.IN";
    plan.at = hold_at;
    plan.action = hold_at != 0 ? "hold" : "";
    plan.held = folder.path() / "held";
    plan.kill_at = kill_at;
    if (traced) plan.trace = folder.path() / "trace.txt";
    {
      ServerProcess server(args, folder.path() / "run1", qor::testing::fault_environment(plan));
      EXPECT_TRUE(qor::testing::wait_for_state(data, "serving")) << server.err();
      EXPECT_TRUE(qor::testing::drop_request(
          box, "DEL", qor::testing::request_line("CLERK", "K1", "D " + key)));
      if (hold_at != 0) {
        EXPECT_TRUE(wait_for([&] { return platform::exists(plan.held); })) << server.err();
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(box / ".QOR_TXN", ignored)) {
          fs::remove_all(entry.path(), ignored);
        }
        if (registry_stuck) {
          EXPECT_TRUE(platform::create_directories(data / "_TXNREG_.TMP"));
        }
        EXPECT_TRUE(platform::remove_file(plan.held));
      }
      EXPECT_TRUE(wait_for([&] {
        return server.wait({}) >= 0 || !platform::entry_exists(box / "DEL.IN");
      })) << server.err();
      result.code = server.wait({}) >= 0 ? server.wait({}) : server.stop();
      result.out = server.out();
    }
    if (registry_stuck) {
      EXPECT_TRUE(platform::remove_directory(data / "_TXNREG_.TMP"));
    }
    if (traced) result.calls = qor::testing::read_trace(plan.trace);
    take(result);
    (void)platform::remove_file(data / "_STATUS_.QOR");
    {
      ServerProcess server(args, folder.path() / "run2", qor::testing::fault_environment({}));
      EXPECT_TRUE(qor::testing::wait_for_state(data, "serving")) << server.err();
      // Two passes after the start every request in the box has been carried.
      for (const char* pass : {"A", "B"}) {
        EXPECT_TRUE(
            qor::testing::ask_box(box, pass, qor::testing::request_line("CLERK", "K1", "V")))
            << server.err();
      }
      take(result);
      EXPECT_EQ(server.stop(), 0) << server.err();
      result.out += "\nstarted again:\n" + server.out() +
                    "\nin the box:" + qor::testing::entries_beside(box, "DEL");
    }
    result.live = !qor::testing::live_operations(month).empty();
    return result;
  }

  // The call after the answer kept beside the registry is flushed, where the batch's commit
  // begins; 0 when no answer was kept.
  std::uint64_t commit_begins() {
    const Run counted = run(0, 0, true);
    static const std::regex kept(R"(\d+ write .*/_TXNREG_\.DIR/[^/]+/RESPONSE\.ANS)");
    static const std::regex flush(R"(\d+ flush .*/_TXNREG_\.DIR/[^/]+)");
    bool answer_kept = false;
    for (std::size_t i = 0; i < counted.calls.size(); ++i) {
      answer_kept = answer_kept || std::regex_match(counted.calls[i], kept);
      if (answer_kept && std::regex_match(counted.calls[i], flush)) return i + 2;
    }
    return 0;
  }
};

TEST_F(FolderTakenBeforeCommit, KillAfterItNeverUndoesAnAnsweredChange) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  const std::uint64_t hold_at = commit_begins();
  ASSERT_NE(hold_at, 0u) << "no answer was kept beside the registry";
  const Run held = run(hold_at, 0, true);
  ASSERT_EQ(held.answers, std::vector<std::string>{"удалено"}) << held.out;
  EXPECT_FALSE(held.live);
  EXPECT_THAT(held.out, HasSubstr("ответ выдан без журнала"));
  // Up to the last call on the registry: the folder's records dropped, the request settled.
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < held.calls.size(); ++i) {
    if (held.calls[i].find("_TXNREG_") != std::string::npos) last = i + 1;
  }
  for (std::uint64_t kill_at = hold_at + 1; kill_at <= last; ++kill_at) {
    SCOPED_TRACE(
        fmt::format("held at {}, killed at {}: {}", hold_at, kill_at, held.calls[kill_at - 1]));
    const Run killed = run(hold_at, kill_at, false);
    EXPECT_EQ(killed.code, 128 + SIGKILL) << killed.out;
    // A request the kill left unanswered changed nothing: the start clears the box of it, and
    // its client sends it again.
    ASSERT_LE(killed.answers.size(), 1u) << killed.out;
    const bool deleted = killed.answers == std::vector<std::string>{"удалено"};
    EXPECT_EQ(deleted, !killed.live)
        << (killed.answers.empty() ? "no answer" : killed.answers.front()) << "\n"
        << killed.out;
  }
}

// The same folder taken while the registry cannot be written either: no commit is on record, so
// none may be answered. The change is undone at once and the request answers the internal error;
// the start after it finds nothing to take back or to answer again.
TEST_F(FolderTakenBeforeCommit, CommitThatCannotBeRegisteredIsUndone) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  const std::uint64_t hold_at = commit_begins();
  ASSERT_NE(hold_at, 0u) << "no answer was kept beside the registry";
  const Run stuck = run(hold_at, 0, false, true);
  ASSERT_EQ(stuck.answers.size(), 1u) << stuck.out;
  EXPECT_TRUE(stuck.answers.front().starts_with("E-04")) << stuck.answers.front() << stuck.out;
  EXPECT_TRUE(stuck.live) << stuck.out;
  EXPECT_THAT(stuck.out, HasSubstr("они отменены, запрос не исполнен"));
}

}  // namespace
}  // namespace qor

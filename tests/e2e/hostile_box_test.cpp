// The real server against box contents a hostile client leaves: a transaction folder removed
// while its request runs, huge and sparse requests, folders and hard links in the place of the
// markers and answers, a request name too long for its answer. Each time the server keeps
// serving, stays within its memory bound, leaves the data files as they were (unless the
// request itself changed the base) and logs each fault once.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/box/box_names.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::ServerProcess;
using qor::testing::TempFolder;
using qor::testing::read_logs;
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
    files[entry.path().lexically_relative(data).string()] = platform::read_file(entry.path()).value();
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

class HostileBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.users = {{"CLERK", "K1", {"U", "P", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::create_directories(box_));
  }

  void start() {
    server_.emplace(std::vector<std::string>{data_.string(), box_.string(), "--date", "2024-03-05"},
                    folder_.path() / "run");
    ASSERT_TRUE(qor::testing::wait_for_state(data_, "serving")) << server_->err();
  }

  static Bytes lines(const std::vector<std::string>& directives, std::string_view user = "CLERK") {
    Bytes content;
    for (const std::string& d : directives) content += qor::testing::request_line(user, "K1", d);
    return content;
  }

  std::string ask(std::string_view name, const std::vector<std::string>& directives) {
    const auto answer = qor::testing::ask_box(box_, name, lines(directives));
    EXPECT_TRUE(answer) << name << "\n" << server_->out();
    return answer ? cp866_to_string(*answer) : std::string();
  }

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

  TempFolder folder_;
  fs::path data_ = folder_.path() / "data";
  fs::path box_ = folder_.path() / "box";
  std::optional<ServerProcess> server_;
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
    for (std::uint64_t written = 0; written <= kMaxRequestBytes; written += line.size()) out << line;
  }
  ASSERT_TRUE(platform::rename(big, box_ / "BIG.IN"));

  for (const char* name : {"SPARSE", "BIG"}) {
    EXPECT_TRUE(wait_for([&] { return platform::exists(box_ / (std::string(name) + ".BAD")); }))
        << name << "\n" << server_->out();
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

}  // namespace
}  // namespace qor

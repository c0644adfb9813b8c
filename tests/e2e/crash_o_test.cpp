// A server killed while it carries a request of O lines, and started again: the request is all
// or nothing across the crash. Its transaction is settled at start-up (a committed one delivers
// its answer, any other is rolled back), then every other file below the box is deleted, the
// request included, so a request that left nothing behind is run anew only when the client
// drops it again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/records/doc_record.hpp"
#include "shared/encoding.hpp"
#include "base_builder/base_builder.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

using qor::testing::ServerProcess;
using qor::testing::TempFolder;

constexpr int kLines = 400;

// The keys of the live operations of a month file, in file order.
std::vector<std::string> live_keys(const std::filesystem::path& month_file) {
  std::vector<std::string> keys;
  auto bytes = platform::read_file(month_file);
  if (!bytes) return keys;
  for (std::size_t at = 0; at + kJournalRecordSize <= bytes->size(); at += kJournalRecordSize) {
    const JournalRecord record =
        JournalRecord::from_bytes(BytesView(*bytes).substr(at, kJournalRecordSize));
    if (!record.is_blank()) keys.push_back(cp866_to_string(record.key_bytes()));
  }
  return keys;
}

std::vector<std::string> files_below(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path().lexically_relative(dir).string());
  }
  return files;
}

// True when a transaction folder of the box reads committed.
bool committed(const std::filesystem::path& box) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(box / ".QOR_TXN", ec)) {
    if (qor::testing::read_text(entry.path() / "STATE").starts_with("committed")) return true;
  }
  return false;
}

// True when the transaction registry of the data directory holds a saved answer.
bool answer_registered(const std::filesystem::path& data) {
  const std::string registry = qor::testing::read_text(data / "_TXNREG_.QOR");
  return registry.starts_with("C ") || registry.find("\nC ") != std::string::npos;
}

TEST(CrashDuringO, TheRequestIsThereWholeOrNotAtAllAfterARestart) {
  Bytes request;
  for (int i = 0; i < kLines; ++i) {
    request += qor::testing::request_line("CLERK", "K1", "O 1 ·Sales·Cash···crash·");
  }
  std::string all_keys;
  for (int i = 1; i <= kLines; ++i) all_keys += fmt::format("CAAA-{:03} ", i);
  int rolled_back = 0;
  int kept = 0;
  // A delay after the transaction appeared; -1: the moment its state reads committed; -2: the
  // moment the server has registered the saved answer.
  for (const int delay_ms : {0, 5, 50, 300, -1, -2, -2}) {
    SCOPED_TRACE(delay_ms);
    TempFolder folder;
    const auto data = folder.path() / "data";
    const auto box = folder.path() / "box";
    TestBase base;
    base.users = {{"CLERK", "K1", {"P", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
    ASSERT_TRUE(write_test_base(base, data));
    const std::vector<std::string> args = {data.string(), box.string(), "--date", "2024-03-05"};
    const auto month_file = data / "202403.F4Z";

    {
      ServerProcess server(args, folder.path() / "run1");
      ASSERT_TRUE(qor::testing::wait_for_state(data, "serving")) << server.err();
      ASSERT_TRUE(qor::testing::drop_request(box, "CRASH", request));
      const auto answered = [&] { return platform::exists(box / "CRASH.OUT"); };
      if (delay_ms >= 0) {
        ASSERT_TRUE(qor::testing::wait_for(
            [&] { return platform::exists(box / ".QOR_TXN") || answered(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      } else if (delay_ms == -1) {
        ASSERT_TRUE(qor::testing::wait_for([&] { return committed(box) || answered(); }));
      } else {
        ASSERT_TRUE(qor::testing::wait_for([&] { return answer_registered(data) || answered(); }));
      }
      server.signal(SIGKILL);
      EXPECT_EQ(server.wait(), 128 + SIGKILL);
    }
    ASSERT_TRUE(platform::remove_file(data / "_STATUS_.QOR"));

    ServerProcess server(args, folder.path() / "run2");
    ASSERT_TRUE(qor::testing::wait_for_state(data, "serving")) << server.err();
    // Settled and cleaned: besides the markers, only the answer a committed request had not
    // delivered yet is left below the box.
    std::vector<std::string> left;
    for (const std::string& file : files_below(box)) {
      if (std::filesystem::path(file).filename() != "UPTI") left.push_back(file);
    }
    const std::vector<std::string> keys = live_keys(month_file);
    const std::set<std::string> distinct(keys.begin(), keys.end());
    EXPECT_EQ(distinct.size(), keys.size());
    if (keys.empty()) {
      ++rolled_back;
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_FALSE(platform::exists(month_file));
      // Run anew: the client drops the request again, and it is entered once.
      auto answer = qor::testing::ask_box(box, "CRASH", request);
      ASSERT_TRUE(answer) << server.err() << server.out();
      EXPECT_EQ(cp866_to_string(*answer), all_keys);
      EXPECT_EQ(live_keys(month_file).size(), static_cast<std::size_t>(kLines));
    } else {
      ++kept;
      ASSERT_EQ(keys.size(), static_cast<std::size_t>(kLines));
      EXPECT_EQ(keys.front(), "CAAA-001");
      EXPECT_EQ(keys.back(), "CAAA-400");
      EXPECT_EQ(left, std::vector<std::string>{"CRASH.OUT"});
      EXPECT_EQ(qor::testing::read_text(box / "CRASH.OUT"), all_keys);
    }
    EXPECT_EQ(server.stop(), 0) << server.err();
  }
  // The first kills land inside the request, the last ones after its answer was saved.
  EXPECT_GE(rolled_back, 1);
  EXPECT_GE(kept, 1);
  ::testing::Test::RecordProperty("rolled_back", rolled_back);
  ::testing::Test::RecordProperty("kept", kept);
  std::printf("rolled back %d, kept %d\n", rolled_back, kept);
}

}  // namespace
}  // namespace qor

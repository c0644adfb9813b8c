// What a box client with no account does to hold the server back or make it grow, through a real
// box: a folder of many files beside the clerks' requests, which every change's update markers
// and the box scan of a program walk, and thousands of folders, which every change marks. Each
// attack is kept where it found something; the server answers the others as before and holds no
// more memory than a few folders' entries for it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/fault_sweep.hpp"
#include "support/hostile_clerk.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::request_line;

// Less than half of what the junk's names take: the sanitizer's build grows some 4.5 MB by running
// the program alone.
constexpr std::uint64_t kLessThanTheNames = std::uint64_t{8} << 20;

class BoxClientAttackTest : public qor::testing::BoundsServerTest {
 protected:
  void SetUp() override { write_base(qor::testing::hostile_clerk_base()); }

  // A client's folder of 80,000 empty files with names of 206 bytes: their names alone are some
  // 17 MB.
  void make_junk() {
    const std::string stem(200, 'j');
    ASSERT_TRUE(platform::create_directories(box_ / "junk"));
    for (int i = 0; i < 80'000; ++i) std::ofstream(box_ / "junk" / fmt::format("{}{:06}", stem, i));
  }

  const Bytes o_line_ = request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·");
};

// A client fills a folder of the box with files of long names. Every change of a clerk writes
// its update markers into each folder of the box, and that walk read the whole folder, names and
// a look at every file, and sorted them all at once: some 20 MB held for 80,000 names, and 1 s
// of a debug server's time for 200,000 files, for every O. The walk keeps only the sub-folders
// it goes on into, a few hundred names at a time.
TEST_F(BoxClientAttackTest, AFolderOfManyFilesCostsAChangeNoMemoryForTheirNames) {
  start({}, qor::testing::without_quarantine());
  ASSERT_EQ(qor::testing::ask_box(box_, "FIRST", o_line_), as_bytes("CAAA-001 "));
  make_junk();
  ASSERT_TRUE(platform::create_directories(box_ / "zz"));
  // The watch and the walk have met the folder.
  for (int i = 0; i < 3; ++i) expect_serving();
  const std::uint64_t before = server_->peak_memory();
  ASSERT_GT(before, 0u) << "no peak memory told";
  ASSERT_EQ(qor::testing::ask_box(box_, "SECOND", o_line_), as_bytes("CAAA-002 "));
  ASSERT_EQ(qor::testing::ask_box(box_, "THIRD", o_line_), as_bytes("CAAA-003 "));
  EXPECT_LT(server_->peak_memory() - before, kLessThanTheNames);
  // The folders beside and after the files have their markers all the same.
  for (const char* folder : {"junk", "zz"}) {
    EXPECT_TRUE(platform::exists(box_ / folder / "UPTI")) << folder;
  }
  expect_serving();
}

// The same folder while another client's program runs: the looks of the box scan for B walk the
// whole box where the watch cannot tell them what changed (their first look among those), and
// that walk read every name of a folder and sorted them all before it went on.
TEST_F(BoxClientAttackTest, AFolderOfManyFilesCostsTheScanOfAProgramNoMemoryForTheirNames) {
  start({}, qor::testing::without_quarantine());
  make_junk();
  for (int i = 0; i < 3; ++i) expect_serving();
  const std::uint64_t before = server_->peak_memory();
  ASSERT_GT(before, 0u) << "no peak memory told";
  const Bytes loop = qor::testing::program_request(
      "CLIENT", "K2", {"i = 0", "while i < 300000", "i = i + 1", "endwhile", "counted"});
  EXPECT_EQ(qor::testing::ask_box(box_, "LOOP", loop), as_bytes("counted\r\n"));
  EXPECT_LT(server_->peak_memory() - before, kLessThanTheNames);
  expect_serving();
}

// A client makes thousands of folders in the box. Every change writes its marker into each of
// them, anew over the last one, and ext4 wrote out at once every file renamed over another: 5,000
// folders cost each O 12 to 15 s of a debug server, the clerks waiting. The marker is exchanged
// with the last one instead (0.8 s), and it is still the server's own file in every folder, the
// last one gone, a folder under its name left as it is.
TEST_F(BoxClientAttackTest, ThousandsOfFoldersGetTheirMarkersAnewAtEveryChange) {
  constexpr int kFolders = 2'000;
  for (int i = 0; i < kFolders; ++i) {
    ASSERT_TRUE(platform::create_directories(box_ / fmt::format("f{:04}", i)));
  }
  ASSERT_TRUE(platform::create_directories(box_ / "f0007" / "UPTI"));
  start({});
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(qor::testing::ask_box(box_, fmt::format("O{}", n), o_line_),
              as_bytes(fmt::format("CAAA-{:03} ", n)));
  }
  const auto root_marker = platform::read_file(box_ / "UPTI");
  ASSERT_TRUE(root_marker);
  for (int i = 0; i < kFolders; ++i) {
    const fs::path folder = box_ / fmt::format("f{:04}", i);
    std::vector<std::string> names;
    // The folder under the marker's name fails each try, and the server tries it again at its
    // passes: the temporary of a try under way is the server's own and goes with the try.
    const auto only_the_marker = [&] {
      names.clear();
      for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
      }
      return names == std::vector<std::string>{"UPTI"};
    };
    ASSERT_TRUE(qor::testing::wait_for(only_the_marker))
        << folder << ": " << fmt::format("{}", fmt::join(names, ", "));
    if (i == 7) {
      EXPECT_TRUE(fs::is_directory(folder / "UPTI"));
      continue;
    }
    EXPECT_EQ(platform::read_file(folder / "UPTI"), root_marker) << folder;
  }
  expect_serving();
}

// The bytes the process has read through read() and its kin so far (/proc/PID/io, rchar); none
// where the system does not tell.
std::optional<std::uint64_t> bytes_read_by(std::int64_t pid) {
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// A client fills the box's disk and drops two hundred requests, which wait for room. The disk
// never empties: every pass (some 60 a second) held and read each of them again to find it still
// waiting, 14 % of a debug server's processor for a hundred of them, a core for a thousand. They
// rest unread until the disk has room, then all go at once, each answered.
TEST_F(BoxClientAttackTest, RequestsWaitingOnADiskThatStaysFullAreNotReadAgain) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  const fs::path arm = folder_.path() / "arm";
  const fs::path held = folder_.path() / "held";
  std::vector<std::string> environment =
      qor::testing::fault_environment(qor::testing::FaultPlan{1, "full", held, arm, {}, 0});
  environment.push_back("QOR_FAULT_FULL=" + box_.string());
  start({}, environment);
  ASSERT_TRUE(platform::write_file(arm, ""));
  ASSERT_TRUE(qor::testing::drop_request(box_, "FILL", o_line_));
  ASSERT_TRUE(qor::testing::wait_for([&] { return platform::exists(held); }));
  constexpr int kWaiting = 200;
  const Bytes v_line = request_line("ADMIN", "K1", "V");
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(qor::testing::drop_request(box_, fmt::format("W{:03}", i), v_line));
  }
  constexpr std::string_view kWaits = "запрос ждёт места на диске box";
  const auto waits = [&] {
    const std::string logs = qor::testing::read_logs(data_);
    int count = 0;
    for (std::size_t at = logs.find(kWaits); at != std::string::npos;
         at = logs.find(kWaits, at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(qor::testing::wait_for([&] { return waits() >= kWaiting + 1; })) << waits();
  // While the server spends 50 ms of its processor time (some 3 s beside these waiters, when it
  // read them at every pass, and a minute or more when it does not), it reads none of them.
  const auto read_before = bytes_read_by(server_->pid());
  if (!read_before) GTEST_SKIP() << "the system tells no bytes read";
  const auto cpu_before = server_->cpu_time();
  ASSERT_TRUE(qor::testing::wait_for(
      [&] { return server_->cpu_time() - cpu_before >= std::chrono::milliseconds(50); }));
  const std::uint64_t read = *bytes_read_by(server_->pid()) - *read_before;
  EXPECT_LT(read, v_line.size() * kWaiting) << "bytes read while nothing changed";

  fs::remove(held);  // room again
  for (int i = 0; i < kWaiting; ++i) {
    const auto answer = qor::testing::wait_for_answer(box_, fmt::format("W{:03}", i));
    ASSERT_TRUE(answer) << i;
    EXPECT_THAT(std::string(as_chars(*answer)), ::testing::HasSubstr(std::string(kServerBanner)));
  }
  EXPECT_EQ(qor::testing::wait_for_answer(box_, "FILL"), as_bytes("CAAA-001 "));
  EXPECT_EQ(waits(), kWaiting + 1) << "each noticed once";
  expect_serving();
}

// A client fills the box's disk and drops one huge request among the clerks' small ones, which
// all wait for room. The disk gets back room for the small ones and never for his: they went
// only once there was room for the largest, so his held every one of them back. Each goes by
// its own need; his waits on.
TEST_F(BoxClientAttackTest, AHugeRequestWaitingForRoomHoldsBackNoSmallOne) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  const fs::path arm = folder_.path() / "arm";
  const fs::path held = folder_.path() / "held";
  std::vector<std::string> environment =
      qor::testing::fault_environment(qor::testing::FaultPlan{1, "full", held, arm, {}, 0});
  environment.push_back("QOR_FAULT_FULL=" + box_.string());
  // Once the box's disk no longer fills, all lies on a disk of 20 MB, 8 of them its reserve:
  // room for a small request, never for one of 15 MB.
  environment.push_back(fmt::format("QOR_FAULT_FREE_BYTES={}", 20 << 20));
  start({"--disk-reserve-mb", "8"}, environment);
  ASSERT_TRUE(platform::write_file(arm, ""));
  ASSERT_TRUE(qor::testing::drop_request(box_, "FILL", o_line_));
  ASSERT_TRUE(qor::testing::wait_for([&] { return platform::exists(held); }));
  Bytes huge = request_line("ADMIN", "K1", "V");
  huge.resize(std::size_t{15} << 20, static_cast<unsigned char>(' '));
  ASSERT_TRUE(qor::testing::drop_request(box_, "HUGE", huge));
  const Bytes v_line = request_line("ADMIN", "K1", "V");
  ASSERT_TRUE(qor::testing::drop_request(box_, "SMALL", v_line));
  constexpr std::string_view kWaits = "ждёт места на диске box";
  const auto waiting = [&](std::string_view name) {
    const std::string logs = qor::testing::read_logs(data_);
    for (std::size_t at = logs.find(kWaits); at != std::string::npos;
         at = logs.find(kWaits, at + 1)) {
      const std::size_t line = logs.rfind('\n', at);
      if (logs.find(name, line == std::string::npos ? 0 : line) < at) return true;
    }
    return false;
  };
  for (const char* name : {"FILL.IN", "HUGE.IN", "SMALL.IN"}) {
    ASSERT_TRUE(qor::testing::wait_for([&] { return waiting(name); })) << name;
  }

  fs::remove(held);  // room for the small ones
  const auto small = qor::testing::wait_for_answer(box_, "SMALL");
  ASSERT_TRUE(small);
  EXPECT_THAT(std::string(as_chars(*small)), ::testing::HasSubstr(std::string(kServerBanner)));
  EXPECT_EQ(qor::testing::wait_for_answer(box_, "FILL"), as_bytes("CAAA-001 "));
  EXPECT_TRUE(platform::exists(box_ / "HUGE.IN")) << "no room for it: it waits on";
  EXPECT_FALSE(platform::exists(box_ / "HUGE.OUT"));
  EXPECT_FALSE(platform::exists(box_ / "HUGE.BAD"));
}

}  // namespace
}  // namespace qor

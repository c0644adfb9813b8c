#include "core/box/request_intake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "support/skips.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the file's last write far enough back that its quiet interval has passed.
void age(const fs::path& file) { fs::last_write_time(file, fs::last_write_time(file) - 10s); }

// With the box watched, a request is taken at once when its writer is done and never while
// it writes; a request of which the watch knows nothing waits for its quiet interval.
TEST(RequestIntake, WatchedRequestsAreTakenWhenTheirWriterIsDone) {
  QOR_SKIP_UNDER_WINE("its reading open decides there, the folder watch knows no writers");
  testing::TempFolder box;
  box.write("before.IN", "V");
  RequestIntake intake;
  intake.watch(box.path());
  const fs::path closed = box.write("closed.IN", "V");
  const fs::path renamed = box.path() / "renamed.IN";
  ASSERT_TRUE(platform::rename(box.write("renamed.TMP", "V"), renamed));
  EXPECT_EQ(intake.read(closed)->intake, Intake::kTake);
  EXPECT_EQ(intake.read(renamed)->intake, Intake::kTake);
  EXPECT_EQ(intake.read(box.path() / "before.IN")->intake, Intake::kQuiet);
  {
    std::ofstream writer(box.path() / "held.IN", std::ios::binary);
    EXPECT_EQ(intake.read(box.path() / "held.IN")->intake, Intake::kWait) << "made, not written";
    writer << "V";
    writer.flush();
    EXPECT_EQ(intake.read(box.path() / "held.IN")->intake, Intake::kWait) << "written, held";
  }
  const auto done = intake.read(box.path() / "held.IN");
  EXPECT_EQ(done->intake, Intake::kTake);
  EXPECT_EQ(std::string(as_chars(done->content)), "V");
}

// Without a watch: a request last written a quiet interval ago is taken, a fresh one waits
// until then, and one that changed meanwhile starts its interval again.
TEST(RequestIntake, UnwatchedRequestsWaitTheirQuietInterval) {
  testing::TempFolder box;
  RequestIntake intake;
  const fs::path old = box.write("old.IN", "V");
  age(old);
  EXPECT_EQ(intake.read(old)->intake, Intake::kTake);

  const fs::path fresh = box.write("fresh.IN", "V");
  const std::int64_t before = platform::monotonic_ns();
  const auto first = intake.read(fresh);
  if (first->info.writers_shut_out) {
    // Windows: the reading open shut writers out, so nobody was writing it.
    EXPECT_EQ(first->intake, Intake::kTake);
    return;
  }
  ASSERT_EQ(first->intake, Intake::kQuiet);
  EXPECT_GE(first->quiet_at_ns, before + 100'000'000);
  EXPECT_LE(first->quiet_at_ns, platform::monotonic_ns() + 100'000'000);
  ASSERT_TRUE(platform::append_file(fresh, as_bytes(std::string_view("x"))));
  EXPECT_GT(intake.read(fresh)->quiet_at_ns, first->quiet_at_ns) << "changed: a new interval";
  age(fresh);
  EXPECT_EQ(intake.read(fresh)->intake, Intake::kTake);
}

// No file waits without end: one whose writer is seen at work, or that changed at every look,
// is set aside once it waited the bound, with a reason; one that held still is taken.
TEST(RequestIntake, AFileThatNeverRestsIsSetAsideAfterTheBound) {
  testing::TempFolder box;
  RequestIntake intake;
  intake.set_writer_wait(0ms);
  const fs::path busy = box.write("busy.IN", "V");
  const auto first = intake.read(busy);
  if (first->info.writers_shut_out) GTEST_SKIP() << "the reading open decides there";
  EXPECT_EQ(first->intake, Intake::kQuiet) << "first seen: it waits";
  ASSERT_TRUE(platform::append_file(busy, as_bytes(std::string_view("x"))));
  const auto again = intake.read(busy);
  EXPECT_EQ(again->intake, Intake::kSetAside);
  EXPECT_FALSE(again->set_aside.empty());

  intake.set_writer_wait(1h);
  const fs::path still = box.write("still.IN", "V");
  EXPECT_EQ(intake.read(still)->intake, Intake::kQuiet);
  ASSERT_TRUE(platform::append_file(still, as_bytes(std::string_view("x"))));
  EXPECT_EQ(intake.read(still)->intake, Intake::kQuiet) << "changed within the bound: waits";
  age(still);
  EXPECT_EQ(intake.read(still)->intake, Intake::kTake);
}

// Requests wait for room on the box's disk, each for as much as it needs. Once the disk has room
// for some of them those go, each by its own need, whatever the largest waits for; a few asks
// of the disk find them however many wait.
TEST(RequestIntake, EachRequestWaitingForRoomGoesByItsOwnNeed) {
  testing::TempFolder box;
  RequestIntake intake;
  intake.watch(box.path());
  constexpr int kWaiting = 1000;
  std::vector<fs::path> requests;
  for (int i = 0; i < kWaiting; ++i) {
    requests.push_back(box.write("R" + std::to_string(i) + ".IN", "V"));
    const auto read = intake.read(requests.back());
    ASSERT_TRUE(read);
    // R0 needs the most, the rest 10 bytes more each.
    const std::uint64_t need = i == 0 ? std::uint64_t{1} << 40 : std::uint64_t(i) * 10;
    intake.wait_for_room(requests.back(), read->info.stamp(), need);
  }
  int asks = 0;
  const auto disk_of = [&asks](std::uint64_t free) {
    return [&asks, free](std::uint64_t bytes) {
      ++asks;
      return bytes <= free;
    };
  };
  intake.ask_room(disk_of(0));
  EXPECT_TRUE(intake.take_due().empty());
  intake.ask_room(disk_of(5000));
  EXPECT_LE(asks, 2 * 11) << "halving among the needs";
  const std::vector<BoxPath> due = intake.take_due();
  EXPECT_EQ(due.size(), 500u) << "R1 to R500";
  for (int i = 0; i < kWaiting; ++i) {
    const bool went = std::find(due.begin(), due.end(), requests[i]) != due.end();
    EXPECT_EQ(went, i >= 1 && i <= 500) << i;
    EXPECT_EQ(intake.holds_back(requests[i]) == HeldBack::kResting, !went) << i;
  }
}

}  // namespace
}  // namespace qor

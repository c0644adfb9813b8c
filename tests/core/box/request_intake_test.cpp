#include "core/box/request_intake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace qor

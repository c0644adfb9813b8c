// What a client with no account can do to the folder watch, through a real box and a real watch:
// swap a link into the path of a folder it just made, write through a descriptor of a file it
// removed under another client's name, or write a request in place with pauses. The watch
// watches only folders of the box, so the requests at the root stay answered by it (no safety
// walk runs here); writes of another file under a name set no request of that name aside; and a
// request its writer holds open is never taken half written. Another client is answered before
// and after each. The intake's clock is moved on by the test, so that its waits pass without
// sleeping.
#if !defined(_WIN32)

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/test_users.hpp"
#include "core/transport/transport.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/file_text.hpp"
#include "support/test_dispatcher.hpp"
#include "support/watched_folders.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::test_user;

const std::string kDot = "\xFA";

std::string req(std::string_view user, std::string_view key, std::string_view directive) {
  return std::string(user) + kDot + std::string(key) + kDot + "h" + kDot +
         std::string(as_chars(to_cp866_bytes(directive)));
}
std::string clerk(std::string_view directive) { return req("clerk", "K2", directive) + "\r\n"; }
const std::string kBanner = std::string(kServerBanner) + "\r\n";

const auto read_text = testing::read_text_or_missing;

class WatchedBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = folder_.path() / "data";
    box_ = folder_.path() / "box";
    fs::create_directories(box_);
    // Only the watch tells what changed: a request it does not tell waits for ever.
    looks_.set_pace({.per_pass = kWalkEntriesPerPass, .safety_slice = 0});
    intake_.set_clock([this] { return platform::monotonic_ns() + ahead_ns_; });
    intake_.watch(box_);
    TestBase base;
    base.accounts = {{"50", "Касса", 0.0, {}}};
    ASSERT_TRUE(write_test_base(base, data_));
    auto built = testing::build_test_dispatcher(
        data_, {.users = RightsTable{test_user("ADMIN", "K1", true), test_user("CLERK", "K2")}});
    ASSERT_TRUE(built) << built.error().message;
    d_ = std::move(*built);
    d_.services.notice_sink = [this](const std::string& notice) { notices_.push_back(notice); };
  }

  // Written beside the box and renamed in, as a careful client does.
  fs::path put(const fs::path& folder, std::string_view name, std::string_view content) {
    const fs::path written = folder_.write(std::string(name) + ".part", content);
    fs::rename(written, folder / name);
    return folder / name;
  }

  std::size_t pass() {
    auto settled = transport_round(d_, box_, intake_, looks_);
    EXPECT_TRUE(settled) << settled.error().message;
    return settled ? *settled : 0;
  }

  // Another client's V, answered at the next pass.
  void expect_other_answered(std::string_view name) {
    put(box_, std::string(name) + ".IN", clerk("V"));
    pass();
    EXPECT_EQ(read_text(box_ / (std::string(name) + ".OUT")), kBanner) << name;
  }

  void move_clock_on(std::chrono::milliseconds by) {
    ahead_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  }

  testing::TempFolder folder_;
  fs::path data_, box_;
  RequestIntake intake_;
  PassLooks looks_;
  BasicDispatcher d_;
  std::vector<std::string> notices_;
  std::int64_t ahead_ns_ = 0;
};

std::set<std::uint64_t> folder_inodes(const fs::path& top) {
  std::set<std::uint64_t> inodes{platform::link_info(top)->id.file};
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_directory() && !entry.is_symlink()) {
      inodes.insert(platform::link_info(entry.path())->id.file);
    }
  }
  return inodes;
}

// A client makes a folder, and while the server is busy empties it and puts a link in its place,
// so that the folder made in it leads outside the box, or to the box itself by another path. No
// folder outside the box is watched, and a request dropped at the root is answered by the watch.
TEST_F(WatchedBoxTest, ALinkSwappedIntoANewFoldersPathAddsNoWatchOutsideTheBox) {
  struct Case {
    std::string what;
    std::string inner;   // made in the new folder, then removed with it
    std::string target;  // of the link then put in the folder's place, from the box
  };
  const std::vector<Case> cases = {
      {"a tree outside", "e", "../outside"},
      {"the box by another path", "box", ".."},
  };
  const fs::path outside = folder_.path() / "outside";
  fs::create_directories(outside / "e" / "f" / "g");
  folder_.write("outside/e/X.IN", clerk("V"));
  expect_other_answered("FIRST");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = fmt::format("h{}", round++);
    fs::create_directories(box_ / folder);
    pass();  // the watch reads of the folder and watches it
    fs::create_directories(box_ / folder / c.inner);
    fs::remove(box_ / folder / c.inner);
    fs::remove(box_ / folder);
    fs::create_directory_symlink(c.target, box_ / folder);
    pass();  // the watch reads of the folder made in it

    const auto watched = testing::watched_inodes(platform::current_process_id());
    ASSERT_TRUE(watched.has_value());
    std::set<std::uint64_t> beside = folder_inodes(outside);
    beside.insert(platform::link_info(folder_.path())->id.file);
    for (const std::uint64_t inode : *watched) {
      EXPECT_FALSE(beside.contains(inode)) << "a folder outside the box is watched: " << inode;
    }
    expect_other_answered(fmt::format("AFTER{}", round));
    EXPECT_FALSE(fs::exists(outside / "e" / "X.OUT"));
  }
}

// Ghost writes: a descriptor of a file its writer removed writes under the name the file had.
// One kept open under a careful client's name, a byte every half second, sets none of his
// requests aside, however long it goes on.
TEST_F(WatchedBoxTest, AGhostDescriptorUnderAClientsNameSetsNoneOfHisRequestsAside) {
  expect_other_answered("FIRST");
  const fs::path victim = box_ / "C.IN";
  const int ghost = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(ghost, 0);
  fs::remove(victim);
  const auto haunt = [&] {
    ASSERT_EQ(::write(ghost, "x", 1), 1);
    move_clock_on(500ms);
  };
  haunt();
  // Longer than a writer is waited for: three requests one after another, and the ghost writes
  // before, between and after them.
  constexpr int kRequests = 3;
  constexpr int kMostSteps = 2 * static_cast<int>(kWriterWait / 1s) + 4;
  for (int n = 0; n < kRequests; ++n) {
    SCOPED_TRACE(n);
    put(box_, "C.IN", clerk(fmt::format("E {}+1", n)));
    for (int step = 0; step < kMostSteps && !fs::exists(box_ / "C.OUT"); ++step) {
      haunt();
      pass();
    }
    EXPECT_FALSE(fs::exists(box_ / "C.BAD")) << "set aside for another file's writes";
    const std::string answer = read_text(box_ / "C.OUT");
    EXPECT_NE(answer.find(fmt::format("{}.", n + 1)), std::string::npos) << answer;
    fs::remove(box_ / "C.OUT");
    for (int step = 0; step < 4; ++step) haunt();
  }
  ::close(ghost);
  for (const std::string& notice : notices_) {
    EXPECT_EQ(notice.find("C.BAD"), std::string::npos) << notice;
  }
  expect_other_answered("AFTER");
}

// A request written in place, its file held open between its lines: it waits for its writer
// however long the writer rests (past the wait for writers too), also while another file's
// writes come under its name, and is answered whole once closed. One written on and on past the
// wait is set aside.
TEST_F(WatchedBoxTest, AWriterThatPausesWithItsFileOpenIsNotTakenHalfWritten) {
  struct Case {
    std::string what;
    std::chrono::milliseconds pause;
    bool ghost = false;  // another file's writes come under the name meanwhile
  };
  const std::vector<Case> cases = {
      {"a pause of two seconds", 2s},
      {"a pause past the wait for writers", kWriterWait + 2s},
      {"a pause with a ghost writing under its name", kWriterWait + 2s, true},
  };
  expect_other_answered("FIRST");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("H{}", round++);
    const fs::path request = box_ / (name + ".IN");
    int ghost = -1;
    if (c.ghost) {
      ghost = ::open(request.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(ghost, 0);
      fs::remove(request);
    }
    std::ofstream writer(request, std::ios::binary);
    writer << clerk("V");
    writer.flush();
    for (auto rested = 0ms; rested < c.pause; rested += 500ms) {
      if (ghost >= 0) {
        ASSERT_EQ(::write(ghost, "x", 1), 1);
      }
      move_clock_on(500ms);
      pass();
      ASSERT_FALSE(fs::exists(box_ / (name + ".OUT"))) << "taken half written";
      ASSERT_FALSE(fs::exists(box_ / (name + ".BAD"))) << "set aside while its writer rests";
    }
    expect_other_answered(name + "MID");
    writer << clerk("E 2+3");
    writer.close();
    pass();
    const std::string answer = read_text(box_ / (name + ".OUT"));
    EXPECT_TRUE(answer.starts_with(kBanner) && answer.find("5.") != std::string::npos) << answer;
    if (ghost >= 0) ::close(ghost);
  }

  std::ofstream busy(box_ / "BUSY.IN", std::ios::binary);
  for (auto written = 0ms; written <= kWriterWait + 1s && !fs::exists(box_ / "BUSY.BAD");
       written += 500ms) {
    busy << clerk("V");
    busy.flush();
    move_clock_on(500ms);
    pass();
  }
  EXPECT_TRUE(fs::exists(box_ / "BUSY.BAD")) << "written on and on to the end of its wait";
  EXPECT_FALSE(fs::exists(box_ / "BUSY.OUT"));
  expect_other_answered("AFTER");
}

}  // namespace
}  // namespace qor

#endif

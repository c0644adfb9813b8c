#include "core/box/box_walk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/box/request_intake.hpp"
#include "core/test_users.hpp"
#include "core/transport/transport.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "support/skips.hpp"
#include "support/test_dispatcher.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::test_user;

const std::string kV = std::string("ADMIN") + "\xFA" + "K1" + "\xFA" + "h" + "\xFA" + "V";

// The whole walk opens each folder from the one holding it, never by its path: a folder a client
// swaps for a link while the walk is under way (here as the walk meets the request before it)
// leads it nowhere, and is told as skipped.
TEST(WalkBox, AFolderSwappedForALinkWhileTheWalkGoesLeadsItNowhere) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  testing::TempFolder root;
  const fs::path box = root.path() / "box";
  const fs::path first = root.write("box/a/r.IN", "");
  root.write("box/b/s.IN", "");
  root.write("outside/x.IN", "");
  bool swapped = false;
  const auto swap = [&](const fs::path&) {
    if (!std::exchange(swapped, true)) {
      fs::remove_all(box / "b");
      fs::create_directory_symlink(root.path() / "outside", box / "b");
    }
    return false;
  };
  std::vector<fs::path> found;
  std::vector<std::string> notices;
  ASSERT_TRUE(walk_box(
      box, found, ".IN", 1024, [&](const std::string& notice) { notices.push_back(notice); },
      swap));
  EXPECT_EQ(found, std::vector<fs::path>{first});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("box/b"), std::string::npos) << notices[0];
}

// A folder entered costs a slice as much as kWalkFolderCost files, so that a box of empty
// folders, each an open and a read, holds the safety walk to its share of a core.
TEST(BoxWalkSlices, AFolderEnteredCostsTheSliceMoreThanAFile) {
  testing::TempFolder root;
  for (int n = 0; n < 100; ++n) fs::create_directories(root.path() / fmt::format("box/d{:03}", n));
  for (int n = 0; n < 100; ++n) root.write(fmt::format("box/f{:03}", n), "");
  BoxWalk walk(root.path() / "box");
  std::vector<fs::path> found;
  ASSERT_TRUE(walk.step(10 * kWalkFolderCost, found, 1024));
  EXPECT_EQ(walk.visited(), 10u) << "ten folders, none of the files after them";
  BoxWalk files(root.path() / "box");
  std::size_t visited = 0;
  for (bool ended = false; !ended;) {
    auto step = files.step(10 * kWalkFolderCost, found, 1024);
    ASSERT_TRUE(step);
    ended = step->round_ended;
    visited = files.visited();
  }
  EXPECT_EQ(visited, 200u);
}

// The walk by slices finds what walk_box finds, each request once, whatever the slice, and
// visits every entry of the box exactly once a round.
TEST(BoxWalkSlices, FindWhatTheWholeWalkFinds) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  testing::TempFolder root;
  std::size_t entries = 0;
  for (const char* name : {"box/a.IN", "box/b.in", "box/c.In", "box/sub/d.IN", "box/sub/x/y.in",
                           "box/e.INX", "box/in", "outside/o.IN"}) {
    root.write(name, "");
  }
  for (int n = 0; n < 600; ++n) root.write(fmt::format("box/sub/junk{}", n), "");
  fs::create_symlink(root.path() / "outside", root.path() / "box/link");
  fs::create_symlink(root.path() / "outside/o.IN", root.path() / "box/l.IN");
  const fs::path box = root.path() / "box";
  for (auto it = fs::recursive_directory_iterator(box); it != fs::recursive_directory_iterator();
       ++it) {
    ++entries;
  }
  std::vector<fs::path> whole;
  ASSERT_TRUE(walk_box(box, whole, ".IN", 1024));
  const std::set<fs::path> expected(whole.begin(), whole.end());
  ASSERT_EQ(expected.size(), 5u);

  for (const std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
    SCOPED_TRACE(slice);
    BoxWalk walk(box);
    std::vector<fs::path> found;
    int steps = 0;
    for (bool ended = false; !ended; ++steps) {
      const std::uint64_t before = walk.visited();
      auto step = walk.step(slice, found, 1024);
      ASSERT_TRUE(step) << step.error().message;
      EXPECT_LE(walk.visited() - before, slice);
      ended = step->round_ended;
      ASSERT_LT(steps, 100000);
    }
    EXPECT_EQ(std::set<fs::path>(found.begin(), found.end()), expected);
    EXPECT_EQ(found.size(), expected.size()) << "none twice";
    EXPECT_EQ(walk.visited(), entries) << "every entry once, none again";
    EXPECT_FALSE(walk.in_round());
  }

  // A walk that finds as many as it may take stops there and goes on with the rest.
  BoxWalk walk(box);
  std::vector<fs::path> first;
  ASSERT_TRUE(walk.step(100000, first, 2));
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(walk.in_round());
  std::vector<fs::path> rest;
  ASSERT_TRUE(walk.step(100000, rest, 1024));
  EXPECT_EQ(rest.size(), 3u);

  BoxWalk missing(root.path() / "none");
  std::vector<fs::path> none;
  EXPECT_FALSE(missing.step(10, none, 1024));
}

// A round tells at most kMostSkipNoticesPerRound of the sub-folders it skips (too deep, or one it
// cannot read), then one line with how many more there were; the next rounds tell the rest, and
// a folder told is told no more while it stays so. One gone for a round and back is told again.
TEST(BoxWalkSlices, SkippedFoldersAreToldBoundedAndOnceWhileTheyStay) {
  testing::TempFolder root;
  const fs::path box = root.path() / "box";
  fs::path deepest = box;
  for (int level = 0; level < kMaxBoxDepth; ++level) deepest /= "d";
  constexpr std::size_t kTooDeep = kMostSkipNoticesPerRound + 40;
  for (std::size_t n = 0; n < kTooDeep; ++n) {
    fs::create_directories(deepest / fmt::format("x{:03}", n));
  }
  std::size_t skipped = kTooDeep;
#if !defined(_WIN32)
  // Walked first, in name order.
  const bool locks = ::geteuid() != 0;  // permissions do not bind root
  if (locks) {
    fs::create_directories(box / "a_locked");
    fs::permissions(box / "a_locked", fs::perms::none);
    ++skipped;
  }
#endif
  BoxWalk walk(box);
  std::vector<std::string> told;
  std::vector<std::string> untold;  // the lines of how many more
  const auto round = [&] {
    told.clear();
    untold.clear();
    const Notices reporter = [&](const std::string& notice) {
      (notice.find(" пропущен: ") != std::string::npos ? told : untold).push_back(notice);
    };
    std::vector<fs::path> found;
    for (int steps = 0; steps < 100; ++steps) {
      auto step = walk.step(kWalkEntriesPerPass, found, kRequestsPerPass, reporter);
      ASSERT_TRUE(step);
      if (step->round_ended) return;
    }
    ADD_FAILURE() << "the round did not end";
  };
  std::multiset<std::string> all;
  round();
  EXPECT_EQ(told.size(), kMostSkipNoticesPerRound);
  ASSERT_EQ(untold.size(), 1u);
  EXPECT_NE(untold[0].find(fmt::format("ещё {} ", skipped - kMostSkipNoticesPerRound)),
            std::string::npos)
      << untold[0];
  all.insert(told.begin(), told.end());
  round();
  EXPECT_EQ(told.size(), skipped - kMostSkipNoticesPerRound);
  EXPECT_TRUE(untold.empty());
  all.insert(told.begin(), told.end());
  EXPECT_EQ(all.size(), skipped);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), skipped) << "each told once";
  round();
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(untold.empty());

  fs::remove(deepest / "x000");
  round();
  EXPECT_TRUE(told.empty());
  fs::create_directories(deepest / "x000");
  round();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("x000"), std::string::npos) << told[0];
#if !defined(_WIN32)
  if (locks) fs::permissions(box / "a_locked", fs::perms::owner_all);
#endif
}

// A large folder that stays as it was is not read again: a round visits only its requests and
// sub-folders, and finds what is in them; a request added to it makes the next round read it.
TEST(BoxWalkSlices, ALargeFolderAsItWasIsNotReadAgain) {
  QOR_SKIP_UNDER_WINE("the system tells no stamp of an open folder there");
  testing::TempFolder root;
  for (int n = 0; n < 3000; ++n) root.write(fmt::format("box/big/junk{:05}.DAT", n), "");
  root.write("box/big/a.IN", "");
  root.write("box/big/inner/b.IN", "");
  const fs::path box = root.path() / "box";
  BoxWalk walk(box);
  const auto round = [&walk](std::set<fs::path>& found) {
    const std::uint64_t before = walk.visited();
    std::vector<fs::path> list;
    for (int steps = 0; steps < 100; ++steps) {
      auto step = walk.step(100000, list, 1024);
      EXPECT_TRUE(step);
      if (!step || step->round_ended) break;
    }
    found = std::set<fs::path>(list.begin(), list.end());
    return walk.visited() - before;
  };
  const std::set<fs::path> both = {box / "big/a.IN", box / "big/inner/b.IN"};
  std::set<fs::path> found;
  EXPECT_GE(round(found), 3000u);
  EXPECT_EQ(found, both);
  // Once the folder's last change lies a second behind its look, the look can trust its stamp.
  ASSERT_TRUE(testing::wait_for([&] {
    const std::uint64_t visited = round(found);
    EXPECT_EQ(found, both);
    return visited <= 5;
  }));
  root.write("box/big/inner/c.IN", "");  // no change of big itself
  EXPECT_LE(round(found), 6u);
  EXPECT_TRUE(found.contains(box / "big/inner/c.IN"));
  root.write("box/big/d.IN", "");
  EXPECT_GE(round(found), 3000u);
  EXPECT_TRUE(found.contains(box / "big/d.IN"));
  EXPECT_EQ(found.size(), 4u);
}

class PassLooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = folder_.path() / "data";
    box_ = folder_.path() / "box";
    fs::create_directories(box_);
    TestBase base;
    base.accounts = {{"01", "Основные средства", 0.0, {}}, {"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"Д50 К01"})};
    ASSERT_TRUE(write_test_base(base, data_));
    auto built = testing::build_test_dispatcher(
        data_, {.users = RightsTable{test_user("ADMIN", "K1", true)}});
    ASSERT_TRUE(built) << built.error().message;
    d_ = std::move(*built);
  }

  void junk(int count, std::string_view folder = "") {
    for (int n = 0; n < count; ++n) {
      folder_.write(fmt::format("box/{}junk{:06}.DAT", folder, n), "junk");
    }
  }

  // Written beside the box and renamed in, as clients do.
  fs::path put(std::string_view name) {
    const fs::path written = folder_.write("written.TMP", kV);
    const fs::path request = box_ / std::string(name);
    fs::create_directories(request.parent_path());
    fs::rename(written, request);
    return request;
  }

  std::size_t pass() {
    auto settled = transport_round(d_, box_, intake_, looks_);
    EXPECT_TRUE(settled) << settled.error().message;
    return settled ? *settled : 0;
  }

  std::uint64_t visited() { return looks_.visited(); }

  // Passes until the walk owes nothing; the passes it took.
  int walk_out() {
    int passes = 0;
    do {
      pass();
      ++passes;
    } while (looks_.walk_owed() && passes < 10000);
    return passes;
  }

  testing::TempFolder folder_;
  fs::path data_, box_;
  RequestIntake intake_;
  PassLooks looks_;
  BasicDispatcher d_;
};

// Once the walk that the first pass owes is done, a watch that can tell makes a pass visit no
// entry of the box: a request renamed in, one written in place, one in a folder made with it are
// all answered from what the watch saw (the last once its quiet interval ends, at a later pass:
// it was renamed into a folder before the watch held it).
TEST_F(PassLooksTest, AWatchThatCanTellSparesThePassItsWalk) {
  QOR_SKIP_UNDER_WINE("the watch there tells only that something changed");
  junk(3000);
  junk(500, "sub/");
  looks_.set_pace({.per_pass = kWalkEntriesPerPass, .safety_slice = 0});
  intake_.watch(box_);
  walk_out();
  const std::uint64_t walked = visited();
  EXPECT_GE(walked, 3501u);
  for (int n = 0; n < 5; ++n) EXPECT_EQ(pass(), 0u);
  put("renamed.IN");
  folder_.write("box/written.IN", kV);
  put("new/folder/made.IN");
  std::size_t settled = 0;
  EXPECT_TRUE(testing::wait_for([&] {
    settled += pass();
    return settled >= 3;
  }));
  EXPECT_EQ(settled, 3u);
  for (const char* answer : {"renamed.OUT", "written.OUT", "new/folder/made.OUT"}) {
    EXPECT_TRUE(fs::exists(box_ / answer)) << answer;
  }
  EXPECT_EQ(visited(), walked) << "no junk visited";
}

// A request the watch did not tell of (made in a folder before the folder's watch, its event
// taken away here as if lost) is found by the safety walk, which goes on by slices.
TEST_F(PassLooksTest, TheSafetyWalkFindsWhatTheWatchMissed) {
  junk(5000);
  intake_.watch(box_);
  walk_out();
  const std::uint64_t walked = visited();
  const fs::path request = put("late/folder/missed.IN");
  // Until the watch has seen it (by name, or on Windows that something changed), then as if it
  // never had.
  ASSERT_TRUE(testing::wait_for([&] {
    const platform::DirWatch::Changes changes = intake_.take_pass_changes();
    return !changes.known || !changes.files.empty();
  }));
  EXPECT_TRUE(testing::wait_for([&] {
    pass();
    return fs::exists(box_ / "late/folder/missed.OUT");
  }));
  EXPECT_FALSE(fs::exists(request));
  EXPECT_GT(visited(), walked) << "found by the walk";
  EXPECT_FALSE(looks_.walk_owed());
}

// While the watch cannot tell, each pass walks at most its bound of entries and the next one goes
// on where it stopped; a loss in the middle of a round costs one more whole round, never a walk
// that starts over at every loss.
TEST_F(PassLooksTest, AWatchThatCannotTellMakesABoundedWalkThatResumes) {
  junk(350);
  looks_.set_pace({.per_pass = 100, .safety_slice = 0});
  intake_.watch(box_);
  std::uint64_t before = visited();
  pass();
  EXPECT_EQ(visited() - before, 100u);
  EXPECT_TRUE(looks_.walk_owed());
  looks_.lost();
  const std::uint64_t round_begun = looks_.rounds();
  int passes = 1;
  while (looks_.walk_owed() && passes < 100) {
    before = visited();
    pass();
    EXPECT_LE(visited() - before, 100u);
    ++passes;
  }
  EXPECT_EQ(looks_.rounds() - round_begun, 2u);
  EXPECT_EQ(visited(), 700u) << "two rounds of the box, each entry once";
  before = visited();
  pass();
  EXPECT_EQ(visited(), before) << "nothing owed, no safety walk: nothing visited";
}

// A pass walks no further than its bound of entries: the requests beyond it are answered at the
// later passes, each once. They were written in place before the watch began, so each is taken
// once its quiet interval ends: within the first pass, which waits for it, at a later pass when
// it comes due.
TEST_F(PassLooksTest, RequestsPastTheBoundOfAPassAreAnsweredLater) {
  for (int n = 0; n < 25; ++n) folder_.write(fmt::format("box/r{:02}.IN", n), kV);
  looks_.set_pace({.per_pass = 10, .safety_slice = 0});
  intake_.watch(box_);
  std::vector<std::size_t> settled;
  std::size_t all = 0;
  EXPECT_TRUE(testing::wait_for([&] {
    settled.push_back(pass());
    all += settled.back();
    return all >= 25;
  }));
  ASSERT_GE(settled.size(), 3u);
  EXPECT_EQ(settled[0], 10u);
  EXPECT_EQ(all, 25u);
  for (const std::size_t n : settled) EXPECT_LE(n, 10u);
  for (int n = 0; n < 25; ++n) {
    EXPECT_TRUE(fs::exists(box_ / fmt::format("r{:02}.OUT", n))) << n;
    EXPECT_FALSE(fs::exists(box_ / fmt::format("r{:02}.IN", n))) << n;
  }
}

}  // namespace
}  // namespace qor

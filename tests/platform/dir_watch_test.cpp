#include "platform/dir_watch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "support/skips.hpp"

namespace qor::platform {
namespace {

using namespace std::chrono_literals;
using qor::testing::TempFolder;

// Long enough that a missed change shows as a failure, never as a slow pass.
constexpr std::chrono::milliseconds kLong = 10s;
constexpr std::chrono::milliseconds kShort = 30ms;

std::int64_t elapsed_ms_of(const std::function<void()>& step) {
  const std::int64_t start = monotonic_ns();
  step();
  return (monotonic_ns() - start) / 1'000'000;
}

TEST(DirWatch, WakesOnEveryKindOfChangeInTheTree) {
  struct Case {
    std::string what;
    std::function<void(const Path&)> change;
  };
  const std::vector<Case> cases = {
      {"file created",
       [](const Path& d) { (void)platform::write_file(d / "new.IN", std::string_view("x")); }},
      {"file written",
       [](const Path& d) { (void)platform::append_file(d / "old.IN", to_bytes("y")); }},
      {"file renamed in",
       [](const Path& d) { (void)platform::rename(d / "old.IN", d / "old.OUT"); }},
      {"file removed", [](const Path& d) { (void)platform::remove_file(d / "old.IN"); }},
      {"folder made", [](const Path& d) { (void)platform::create_directories(d / "made"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    temp.write("old.IN", "x");
    temp.write("sub/deep/keep", "x");
    DirWatch watch;
    ASSERT_TRUE(watch.open(temp.path()));
    EXPECT_FALSE(watch.wait(kShort)) << "nothing changed yet";
    c.change(temp.path());
    EXPECT_TRUE(watch.wait(kLong));
    EXPECT_FALSE(watch.wait(kShort)) << "the change was taken by the wait before";
  }
}

TEST(DirWatch, WakesOnAFileInAFolderThatWasThere) {
  QOR_SKIP_UNDER_WINE("its watch of a tree sees no folder that was there before the watch");
  TempFolder temp;
  temp.write("sub/deep/keep", "x");
  DirWatch watch;
  ASSERT_TRUE(watch.open(temp.path()));
  EXPECT_FALSE(watch.wait(kShort)) << "nothing changed yet";
  (void)platform::write_file(temp.path() / "sub" / "deep" / "a.IN", std::string_view("x"));
  EXPECT_TRUE(watch.wait(kLong));
  EXPECT_FALSE(watch.wait(kShort)) << "the change was taken by the wait before";
}

TEST(DirWatch, FolderMadeLaterIsWatchedFromTheNextWait) {
  TempFolder temp;
  DirWatch watch;
  ASSERT_TRUE(watch.open(temp.path()));
  // A client may make a folder and a file in it before the server looks.
  temp.write("later/first.IN", "x");
  EXPECT_TRUE(watch.wait(kLong));
  (void)watch.wait(kShort);
  (void)platform::write_file(temp.path() / "later" / "second.IN", std::string_view("x"));
  EXPECT_TRUE(watch.wait(kLong));
}

TEST(DirWatch, ReadingIsNoChange) {
  TempFolder temp;
  const Path file = temp.write("a.IN", "x");
  DirWatch watch;
  ASSERT_TRUE(watch.open(temp.path()));
  ASSERT_TRUE(platform::read_file(file));
  ASSERT_TRUE(platform::list_directory(temp.path()));
  EXPECT_FALSE(watch.wait(kShort));
}

TEST(DirWatch, WithoutAWatchWaitSleepsTheFullTime) {
  TempFolder temp;
  DirWatch never_opened;
  DirWatch failed;
  EXPECT_FALSE(failed.open(temp.path() / "missing"));
  for (DirWatch* watch : {&never_opened, &failed}) {
    bool woken = true;
    EXPECT_GE(elapsed_ms_of([&] { woken = watch->wait(kShort); }), kShort.count());
    EXPECT_FALSE(woken);
  }
}

TEST(DirWatch, QuietWaitLastsItsTimeAndMovedWatchKeepsWatching) {
  TempFolder temp;
  DirWatch first;
  ASSERT_TRUE(first.open(temp.path()));
  DirWatch watch = std::move(first);
  bool woken = true;
  EXPECT_GE(elapsed_ms_of([&] { woken = watch.wait(kShort); }), kShort.count());
  EXPECT_FALSE(woken);
  temp.write("b.IN", "x");
  EXPECT_TRUE(watch.wait(kLong));
}

TEST(DirWatch, RemovedRootIsWatchedAgainOnceBack) {
  QOR_SKIP_UNDER_WINE("a removed folder stays, and is no change, while a watch holds it");
  TempFolder temp;
  const Path box = temp.path() / "box";
  ASSERT_TRUE(platform::create_directories(box));
  DirWatch watch;
  ASSERT_TRUE(watch.open(box));
  std::filesystem::remove_all(box);
  EXPECT_TRUE(watch.wait(kLong));
  (void)watch.wait(kShort);
  ASSERT_TRUE(platform::create_directories(box));
  (void)watch.wait(kShort);  // the root is watched again here
  (void)platform::write_file(box / "c.IN", std::string_view("x"));
  EXPECT_TRUE(watch.wait(kLong));
}

bool ends_in_in(std::string_view name) { return name.ends_with(".IN"); }

bool holds(const DirWatch::Changes& changes, const Path& file) {
  return std::find(changes.files.begin(), changes.files.end(), file) != changes.files.end();
}

// What one reader learns of the changes since its last look: by name where the system tells
// them (inotify), only that something changed where it does not (Windows); what it cannot tell
// is unknown, and the reader then looks at the whole tree.
TEST(DirWatch, TellsTheFollowedFilesChangedSinceTheLastTake) {
  struct Case {
    std::string what;
    std::function<void(const Path&)> change;
    std::string changed;  // the followed file told of; empty: none
  };
  const std::vector<Case> cases = {
      {"nothing", [](const Path&) {}, ""},
      {"file created",
       [](const Path& d) { (void)platform::write_file(d / "new.IN", std::string_view("x")); },
       "new.IN"},
      {"file written",
       [](const Path& d) { (void)platform::append_file(d / "old.IN", to_bytes("y")); }, "old.IN"},
      {"file renamed in",
       [](const Path& d) {
         (void)platform::write_file(d / "new.TMP", std::string_view("x"));
         (void)platform::rename(d / "new.TMP", d / "new.IN");
       },
       "new.IN"},
      {"file in a folder that was there",
       [](const Path& d) {
         (void)platform::write_file(d / "sub" / "deep" / "a.IN", std::string_view("x"));
       },
       "sub/deep/a.IN"},
      // A client may make a folder with its files before the watch sees the folder.
      {"folder made with a file",
       [](const Path& d) {
         (void)platform::create_directories(d / "made");
         (void)platform::write_file(d / "made" / "a.IN", std::string_view("x"));
       },
       "made/a.IN"},
      {"name not followed",
       [](const Path& d) { (void)platform::write_file(d / "a.OUT", std::string_view("x")); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "file in a folder that was there" && qor::testing::running_under_wine()) {
      continue;  // its watch of a tree sees no folder that was there before the watch
    }
    TempFolder temp;
    temp.write("old.IN", "x");
    temp.write("sub/deep/keep", "x");
    DirWatch watch;
    ASSERT_TRUE(watch.open(temp.path(), ends_in_in));
    EXPECT_FALSE(watch.take_changes().known) << "what was there before is for a look at all";
    EXPECT_TRUE(watch.take_changes().known) << "nothing changed since";
    c.change(temp.path());
#ifdef _WIN32
    // Windows tells only that something changed, and a while after it did.
    if (c.what != "nothing") {
      EXPECT_TRUE(watch.wait(kLong));
    }
    const DirWatch::Changes changes = watch.take_changes();
    EXPECT_EQ(changes.known, c.what == "nothing");
#else
    const DirWatch::Changes changes = watch.take_changes();
    ASSERT_TRUE(changes.known);
    if (c.changed.empty()) {
      EXPECT_TRUE(changes.files.empty());
    } else {
      EXPECT_TRUE(holds(changes, temp.path() / Path(c.changed)));
    }
#endif
    const DirWatch::Changes after = watch.take_changes();
    EXPECT_TRUE(after.known);
    EXPECT_TRUE(after.files.empty()) << "each change is told once";
  }
}

// Where the watch may have missed a change it says so, once: without a watch, after more
// changed names than it keeps, and when its root was removed and came back.
TEST(DirWatch, ChangesItMayHaveMissedAreUnknown) {
  TempFolder temp;
  DirWatch never_opened;
  EXPECT_FALSE(never_opened.take_changes().known);
  EXPECT_FALSE(never_opened.take_changes().known) << "without a watch nothing is ever known";

#ifndef _WIN32  // where names are never told
  DirWatch watch;
  ASSERT_TRUE(watch.open(temp.path(), ends_in_in));
  (void)watch.take_changes();
  for (int n = 0; n < 5000; ++n) temp.write(fmt::format("f{}.IN", n), "x");
  EXPECT_FALSE(watch.take_changes().known) << "more names than the watch keeps";
  EXPECT_TRUE(watch.take_changes().known);
#endif

  QOR_SKIP_UNDER_WINE("a removed folder stays, and is no change, while a watch holds it");
  const Path box = temp.path() / "box";
  ASSERT_TRUE(platform::create_directories(box));
  DirWatch boxed;
  ASSERT_TRUE(boxed.open(box, ends_in_in));
  (void)boxed.take_changes();
  std::filesystem::remove_all(box);
  ASSERT_TRUE(platform::create_directories(box));
  temp.write("box/back.IN", "x");
  const DirWatch::Changes back = boxed.take_changes();
  EXPECT_TRUE(!back.known || holds(back, box / "back.IN"))
      << "a file put in the root while it was gone is told, or the look is unknown";
}

// Each reader has its own cursor: it is told what changed since its own last look, whatever the
// others took, and only its own backlog past the bound makes its look unknown.
TEST(DirWatch, EachReaderTakesWhatChangedSinceItsOwnLook) {
  QOR_SKIP_UNDER_WINE("names are never told there");
  TempFolder temp;
  DirWatch watch;
  const DirWatch::Reader early = watch.add_reader();
  ASSERT_TRUE(watch.open(temp.path(), ends_in_in));
  const DirWatch::Reader late = watch.add_reader();
  for (DirWatch::Reader reader : {DirWatch::Reader{0}, early, late}) {
    EXPECT_FALSE(watch.take_changes(reader).known) << "a reader's first look cannot tell";
  }
  temp.write("a.IN", "x");
  const DirWatch::Changes first = watch.take_changes(early);
  ASSERT_TRUE(first.known);
  EXPECT_EQ(first.files, std::vector<Path>{temp.path() / "a.IN"});
  temp.write("b.IN", "x");
  const DirWatch::Changes both = watch.take_changes(late);
  ASSERT_TRUE(both.known);
  EXPECT_TRUE(holds(both, temp.path() / "a.IN") && holds(both, temp.path() / "b.IN"));
  EXPECT_EQ(watch.take_changes(early).files, std::vector<Path>{temp.path() / "b.IN"});

  // One reader takes often, the other not at all.
  for (std::size_t n = 0; n <= kMaxFollowed; ++n) {
    temp.write(fmt::format("f{}.IN", n), "x");
    if (n % 512 == 0) (void)watch.take_changes(early);
  }
  EXPECT_TRUE(watch.take_changes(early).known);
  EXPECT_FALSE(watch.take_changes(late).known) << "its backlog passed the bound";
  EXPECT_TRUE(watch.take_changes(late).known);
}

// What the watch tells of the writers of the files it follows, each file as its client leaves
// it; names it does not follow, and files it saw nothing of, are unknown.
TEST(DirWatch, FollowsTheWritersOfTheFilesItIsAskedTo) {
  QOR_SKIP_UNDER_WINE("the system tells nothing of writers there");
#ifndef _WIN32
  struct Case {
    std::string what;
    std::function<void(const Path&, std::ofstream&)> client;
    std::string name;
    WriterState state;
  };
  const auto open_file = [](std::ofstream& out, const Path& path) {
    out.open(path, std::ios::binary);
  };
  const std::vector<Case> cases = {
      {"made", [&](const Path& d, std::ofstream& out) { open_file(out, d / "a.IN"); }, "a.IN",
       WriterState::kCreated},
      {"written and held",
       [&](const Path& d, std::ofstream& out) {
         open_file(out, d / "a.IN");
         out << "part";
         out.flush();
       },
       "a.IN", WriterState::kWriting},
      {"closed",
       [](const Path& d, std::ofstream&) { (void)write_file(d / "a.IN", std::string_view("x")); },
       "a.IN", WriterState::kClosed},
      {"renamed in",
       [](const Path& d, std::ofstream&) {
         (void)write_file(d / "a.TMP", std::string_view("x"));
         (void)platform::rename(d / "a.TMP", d / "a.IN");
       },
       "a.IN", WriterState::kClosed},
      {"renamed while held",
       [&](const Path& d, std::ofstream& out) {
         open_file(out, d / "a.IN");
         out << "part";
         out.flush();
         (void)platform::rename(d / "a.IN", d / "b.IN");
       },
       "b.IN", WriterState::kWriting},
      {"removed",
       [](const Path& d, std::ofstream&) {
         (void)write_file(d / "a.IN", std::string_view("x"));
         (void)remove_file(d / "a.IN");
       },
       "a.IN", WriterState::kUnknown},
      {"not followed",
       [](const Path& d, std::ofstream&) { (void)write_file(d / "a.OUT", std::string_view("x")); },
       "a.OUT", WriterState::kUnknown},
      {"there before the watch", [](const Path&, std::ofstream&) {}, "old.IN",
       WriterState::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    temp.write("old.IN", "x");
    DirWatch watch;
    ASSERT_TRUE(
        watch.open(temp.path(), [](std::string_view name) { return name.ends_with(".IN"); }));
    std::ofstream out;
    c.client(temp.path(), out);
    const WriterLook look = watch.writer_state(temp.path() / c.name);
    EXPECT_EQ(look.state, c.state);
    EXPECT_EQ(watch.writer_state(temp.path() / c.name), look) << "nothing happened between";
    EXPECT_TRUE(watch.wait(kShort) || c.state == WriterState::kUnknown)
        << "the change taken in by the look still wakes the next wait";
  }
#endif
}

}  // namespace
}  // namespace qor::platform

#include "platform/dir_watch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "support/skips.hpp"
#include "support/wait.hpp"
#include "support/watched_folders.hpp"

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

// What a reader is told until `file` is among it or a take cannot tell: Windows tells a change a
// while after it was made, and may tell the changes of one file over several reads. `known` holds
// only when every take was known.
DirWatch::Changes take_until_told(DirWatch& watch, const Path& file, DirWatch::Reader reader = 0) {
  DirWatch::Changes told{.known = true, .files = {}};
  (void)qor::testing::wait_for([&] {
    DirWatch::Changes changes = watch.take_changes(reader);
    told.known = told.known && changes.known;
    for (Path& path : changes.files) {
      if (!holds(told, path)) told.files.push_back(std::move(path));
    }
    return !told.known || holds(told, file);
  });
  return told;
}

// What one reader learns of the changes since its last look: the followed files by name, each
// once. Wine's watch sees no folder that was in the tree before it, nor what a folder moved in
// holds, and tells the changes of a renamed folder under its old name: once a folder is in the
// tree there, every take cannot tell rather than miss a change.
TEST(DirWatch, TellsTheFollowedFilesChangedSinceTheLastTake) {
  struct Case {
    std::string what;
    std::function<void(const Path&)> change;
    std::string changed;   // the followed file told of; empty: none
    bool folders = false;  // a folder is in the tree once the change is made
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
       "sub/deep/a.IN", true},
      // A client may make a folder with its files before the watch sees the folder.
      {"folder made with a file",
       [](const Path& d) {
         (void)platform::create_directories(d / "made");
         (void)platform::write_file(d / "made" / "a.IN", std::string_view("x"));
       },
       "made/a.IN", true},
      // Nothing in a folder moved in changes by itself.
      {"folder moved in with a file",
       [](const Path& d) {
         const Path outside = d.parent_path() / (d.filename().string() + "-out");
         (void)platform::create_directories(outside / "tree" / "inner");
         (void)platform::write_file(outside / "tree" / "inner" / "a.IN", std::string_view("x"));
         EXPECT_TRUE(platform::rename(outside / "tree", d / "moved"));
         std::filesystem::remove_all(outside);
       },
       "moved/inner/a.IN", true},
      {"name not followed",
       [](const Path& d) { (void)platform::write_file(d / "a.OUT", std::string_view("x")); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    temp.write("old.IN", "x");
    const bool folder_before = c.what == "file in a folder that was there";
    if (folder_before) temp.write("sub/deep/keep", "x");
    DirWatch watch;
    ASSERT_TRUE(watch.open(temp.path(), ends_in_in));
    EXPECT_FALSE(watch.take_changes().known) << "what was there before is for a look at all";
    const bool wine = qor::testing::running_under_wine();
    EXPECT_EQ(watch.take_changes().known, !(wine && folder_before)) << "nothing changed since";
    const bool wine_blind = wine && c.folders;
    c.change(temp.path());
    if (c.changed.empty()) {
      if (c.what != "nothing") {
        EXPECT_TRUE(watch.wait(kLong));
      }
      const DirWatch::Changes changes = watch.take_changes();
      EXPECT_TRUE(changes.known);
      EXPECT_TRUE(changes.files.empty());
    } else {
      const Path file = temp.path() / Path(c.changed);
      const DirWatch::Changes told = take_until_told(watch, file);
      if (wine_blind) {
        EXPECT_FALSE(told.known) << "a change it may not see is never taken as none";
        continue;
      }
      EXPECT_TRUE(told.known);
      EXPECT_EQ(told.files, std::vector<Path>{file}) << "told as the walk names it, and alone";
    }
    const DirWatch::Changes after = watch.take_changes();
    EXPECT_TRUE(after.known);
#ifdef _WIN32
    // A last read of the change may come after the take that told it.
    EXPECT_TRUE(after.files.empty() || after.files == std::vector<Path>{temp.path() / c.changed});
#else
    EXPECT_TRUE(after.files.empty()) << "each change is told once";
#endif
  }
}

// Windows tells a change under the name it was made through; the reader is told the name the
// folder holds, which is the one the walk lists.
TEST(DirWatch, TellsAFileByTheNameItsFolderHolds) {
#ifndef _WIN32
  GTEST_SKIP() << "a name is its bytes here";
#else
  TempFolder temp;
  const Path file = temp.write("Long Request Name.In", "x");
  DirWatch watch;
  // Followed whatever the case of its suffix, as the server follows requests.
  ASSERT_TRUE(watch.open(temp.path(), [](std::string_view name) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.ends_with(".IN");
  }));
  (void)watch.take_changes();
  std::vector<Path> through = {temp.path() / "LONG REQUEST NAME.IN"};
  std::wstring shorter(MAX_PATH, L'\0');
  const DWORD length = ::GetShortPathNameW(file.c_str(), shorter.data(), MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    shorter.resize(length);
    if (Path(shorter).filename() != file.filename()) through.emplace_back(shorter);
  }
  for (const Path& name : through) {
    SCOPED_TRACE(name.string());
    ASSERT_TRUE(platform::append_file(name, to_bytes("y")));
    const DirWatch::Changes told = take_until_told(watch, file);
    EXPECT_TRUE(told.known);
    ASSERT_EQ(told.files.size(), 1u);
    EXPECT_EQ(told.files[0].native(), file.native()) << "byte for byte as the walk joins it";
  }
#endif
}

// Where the watch may have missed a change it says so, once: without a watch, after more
// changed names than it keeps (or than the system kept), and when its root was removed and came
// back.
TEST(DirWatch, ChangesItMayHaveMissedAreUnknown) {
  TempFolder temp;
  DirWatch never_opened;
  EXPECT_FALSE(never_opened.take_changes().known);
  EXPECT_FALSE(never_opened.take_changes().known) << "without a watch nothing is ever known";

  DirWatch watch;
  ASSERT_TRUE(watch.open(temp.path(), ends_in_in));
  (void)watch.take_changes();
  constexpr int kFiles = 5000;
  for (int n = 0; n < kFiles; ++n) temp.write(fmt::format("f{}.IN", n), "x");
  // Windows tells the loss when the reads of the changes come in.
  EXPECT_TRUE(qor::testing::wait_for([&] { return !watch.take_changes().known; }))
      << "more names than the watch keeps";
  EXPECT_TRUE(qor::testing::wait_for([&] { return watch.take_changes().known; }));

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
  TempFolder temp;
  DirWatch watch;
  const DirWatch::Reader early = watch.add_reader();
  ASSERT_TRUE(watch.open(temp.path(), ends_in_in));
  const DirWatch::Reader late = watch.add_reader();
  for (DirWatch::Reader reader : {DirWatch::Reader{0}, early, late}) {
    EXPECT_FALSE(watch.take_changes(reader).known) << "a reader's first look cannot tell";
  }
  temp.write("a.IN", "x");
  const DirWatch::Changes first = take_until_told(watch, temp.path() / "a.IN", early);
  ASSERT_TRUE(first.known);
  EXPECT_EQ(first.files, std::vector<Path>{temp.path() / "a.IN"});
  temp.write("b.IN", "x");
  const DirWatch::Changes both = take_until_told(watch, temp.path() / "b.IN", late);
  ASSERT_TRUE(both.known);
  EXPECT_TRUE(holds(both, temp.path() / "a.IN") && holds(both, temp.path() / "b.IN"));
  const DirWatch::Changes then = take_until_told(watch, temp.path() / "b.IN", early);
  EXPECT_TRUE(then.known);
  EXPECT_TRUE(holds(then, temp.path() / "b.IN"));
  EXPECT_FALSE(holds(then, temp.path() / "a.IN")) << "taken by this reader before";

  // One reader takes often (often enough that no buffer of the system runs over between two of
  // its takes), the other not at all.
  bool early_known = true;
  for (std::size_t n = 0; n < kMaxFollowed; ++n) {
    temp.write(fmt::format("f{}.IN", n), "x");
    if (n % 64 == 63) early_known = early_known && watch.take_changes(early).known;
  }
  const Path last = temp.write("last.IN", "x");
  const DirWatch::Changes told_last = take_until_told(watch, last, early);
  EXPECT_TRUE(early_known && told_last.known);
  EXPECT_TRUE(holds(told_last, last));
  EXPECT_FALSE(watch.take_changes(late).known) << "its backlog passed the bound";
  EXPECT_TRUE(watch.take_changes(late).known);
}

#ifndef _WIN32
// The inodes of the folders at and below `top`.
std::set<std::uint64_t> folder_inodes(const Path& top) {
  std::set<std::uint64_t> inodes{link_info(top)->id.file};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    if (entry.is_directory() && !entry.is_symlink())
      inodes.insert(link_info(entry.path())->id.file);
  }
  return inodes;
}

std::size_t watches_of(const std::vector<std::uint64_t>& watched, const Path& folder) {
  return static_cast<std::size_t>(
      std::count(watched.begin(), watched.end(), link_info(folder)->id.file));
}
#endif

// A client may make a folder and, before the watch reads of it, put a link where a name on its
// path was: the watch adds only what it holds, so no folder a link leads to is ever watched, and
// the root's own watch stays the root's, whatever path the link gives it. A request at the root
// is told by its own name, and nothing written outside is told.
TEST(DirWatch, AddsNoFolderThatALinkOnItsPathLeadsTo) {
#ifdef _WIN32
  GTEST_SKIP() << "the recursive read watches the root's own tree; the links are POSIX ones";
#else
  struct Case {
    std::string what;
    std::string inner;   // made in the new folder, then removed with it
    std::string target;  // of the link then put in the folder's place, from the box
  };
  const std::vector<Case> cases = {
      {"a tree outside", "e", "../outside"},
      {"the root by another path", "box", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const Path box = temp.path() / "box";
    const Path outside = temp.path() / "outside";
    ASSERT_TRUE(platform::create_directories(box));
    ASSERT_TRUE(platform::create_directories(outside / "e" / "f" / "g"));
    DirWatch watch;
    ASSERT_TRUE(watch.open(box, ends_in_in));
    (void)watch.take_changes();
    ASSERT_TRUE(platform::create_directories(box / "d"));
    EXPECT_TRUE(watch.take_changes().known) << "the new folder is watched";
    // Queued while the watch reads nothing: the folder's inner folder made, then both gone and
    // a link in the folder's place.
    ASSERT_TRUE(platform::create_directories(box / "d" / c.inner));
    std::filesystem::remove(box / "d" / c.inner);
    std::filesystem::remove(box / "d");
    std::filesystem::create_directory_symlink(c.target, box / "d");
    EXPECT_TRUE(watch.take_changes().known);

    const auto watched = qor::testing::watched_inodes(current_process_id());
    ASSERT_TRUE(watched.has_value());
    std::set<std::uint64_t> beside = folder_inodes(outside);
    beside.insert(link_info(temp.path())->id.file);
    for (const std::uint64_t inode : *watched) {
      EXPECT_FALSE(beside.contains(inode)) << "a folder outside the box is watched: " << inode;
    }
    EXPECT_EQ(watches_of(*watched, box), 1u);
    temp.write("outside/e/x.IN", "x");
    temp.write("outside/e/f/y.IN", "x");
    const Path request = temp.write("box/r.IN", "x");
    const DirWatch::Changes told = take_until_told(watch, request);
    EXPECT_TRUE(told.known);
    EXPECT_EQ(told.files, std::vector<Path>{request}) << "told by its own name, and alone";
  }
#endif
}

// A folder moved into a folder just made, before the watch reads of either, is met again by the
// new folder's walk, and the system hands back its watch: the watch is the folder's own and is
// never renamed; the folder is watched anew where it now is, once, and its files are told by the
// names that reach them.
TEST(DirWatch, AFolderMovedIntoANewOneIsWatchedWhereItIs) {
#ifdef _WIN32
  GTEST_SKIP() << "one recursive read watches the whole tree there";
#else
  TempFolder temp;
  const Path box = temp.path() / "box";
  ASSERT_TRUE(platform::create_directories(box / "x"));
  DirWatch watch;
  ASSERT_TRUE(watch.open(box, ends_in_in));
  (void)watch.take_changes();
  ASSERT_TRUE(platform::create_directories(box / "c"));
  ASSERT_TRUE(platform::rename(box / "x", box / "c" / "x"));
  EXPECT_TRUE(watch.take_changes().known);
  const auto watched = qor::testing::watched_inodes(current_process_id());
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(watches_of(*watched, box / "c" / "x"), 1u);
  EXPECT_EQ(watched->size(), 3u) << "the box, c and x";
  const Path inner = temp.write("box/c/x/a.IN", "x");
  const DirWatch::Changes told = take_until_told(watch, inner);
  EXPECT_TRUE(told.known);
  EXPECT_EQ(told.files, std::vector<Path>{inner});
#endif
}

// A client overflows the watch's queue, then moves a folder: the move is lost with the queue. Its
// watch named it by its old name ever after, so that every request made in it was told under a
// path that leads nowhere. After an overflow the watch is made anew from the root: the folder is
// watched once, where it is, and what is made in it is told by the name it has now.
TEST(DirWatch, AFolderMovedWhileTheQueueOverflowedIsToldWhereItIs) {
#ifdef _WIN32
  GTEST_SKIP() << "one recursive read watches the whole tree there, told by the names it has";
#else
  TempFolder temp;
  const Path box = temp.path() / "box";
  ASSERT_TRUE(platform::create_directories(box / "old"));
  DirWatch watch;
  ASSERT_TRUE(watch.open(box, ends_in_in));
  (void)watch.take_changes();
  // Two events a file: past any queue the kernel keeps (16,384 events by default).
  for (int n = 0; n < 20'000; ++n) std::ofstream(box / fmt::format("junk{}", n));
  ASSERT_TRUE(platform::rename(box / "old", box / "new"));
  EXPECT_FALSE(watch.take_changes().known) << "the queue was lost";
  const auto watched = qor::testing::watched_inodes(current_process_id());
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(watches_of(*watched, box / "new"), 1u);
  EXPECT_EQ(watched->size(), 2u) << "the box and the folder moved";
  const Path inner = temp.write("box/new/a.IN", "x");
  const DirWatch::Changes told = watch.take_changes();
  EXPECT_TRUE(told.known);
  EXPECT_EQ(told.files, std::vector<Path>{inner});
  EXPECT_EQ(watch.writer_state(inner).state, WriterState::kClosed);
#endif
}

// Folders deeper than the depth given are not watched, whether there at the start or made later:
// the walks of the box never go there either.
TEST(DirWatch, WatchesNoDeeperThanItIsTold) {
#ifdef _WIN32
  GTEST_SKIP() << "one recursive read watches the whole tree there";
#else
  TempFolder temp;
  const Path box = temp.path() / "box";
  ASSERT_TRUE(platform::create_directories(box / "a" / "b" / "c"));
  DirWatch watch;
  ASSERT_TRUE(watch.open(box, ends_in_in, 2));
  (void)watch.take_changes();
  ASSERT_TRUE(platform::create_directories(box / "x" / "y" / "z"));
  const Path request = temp.write("box/x/y/r.IN", "x");
  const DirWatch::Changes told = take_until_told(watch, request);
  EXPECT_TRUE(told.known);
  EXPECT_EQ(told.files, std::vector<Path>{request});
  const auto watched = qor::testing::watched_inodes(current_process_id());
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(watched->size(), 5u) << "the box, a, a/b, x and x/y";
  EXPECT_EQ(watches_of(*watched, box / "a" / "b" / "c"), 0u);
  EXPECT_EQ(watches_of(*watched, box / "x" / "y" / "z"), 0u);
#endif
}

// The root moved away, and another folder made under its name: the watch lets go of the one that
// left (its watch would tell what is written there under the box's names) and watches the new
// one; the look between cannot tell.
TEST(DirWatch, ARootMovedAwayIsLetGoAndTheFolderUnderItsNameWatched) {
  QOR_SKIP_UNDER_WINE("a folder watched cannot be moved there");
  TempFolder temp;
  const Path box = temp.path() / "box";
  ASSERT_TRUE(platform::create_directories(box));
  DirWatch watch;
  ASSERT_TRUE(watch.open(box, ends_in_in));
  (void)watch.take_changes();
  ASSERT_TRUE(platform::rename(box, temp.path() / "old"));
  ASSERT_TRUE(platform::create_directories(box));
  EXPECT_FALSE(watch.take_changes().known) << "what came while nothing watched the new folder";
  EXPECT_TRUE(qor::testing::wait_for([&] { return watch.take_changes().known; }));
  temp.write("old/gone.IN", "x");
  const Path request = temp.write("box/n.IN", "x");
  // Until either is told: the one that left under the box's name, or the new one's.
  std::vector<Path> told;
  EXPECT_TRUE(qor::testing::wait_for([&] {
    for (Path& path : watch.take_changes().files) told.push_back(std::move(path));
    return !told.empty();
  }));
  EXPECT_EQ(told, std::vector<Path>{request});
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

#ifndef _WIN32
// `count` files H0.IN, H1.IN, ... made and held open as a client's writers would, each written a
// byte when `written`; the watch's queue is drained as they are made, before the system's fills.
std::vector<std::unique_ptr<std::ofstream>> hold_writers(const TempFolder& temp, DirWatch& watch,
                                                         std::size_t count, bool written) {
  std::vector<std::unique_ptr<std::ofstream>> writers;
  for (std::size_t n = 0; n < count; ++n) {
    writers.push_back(std::make_unique<std::ofstream>(temp.path() / fmt::format("H{}.IN", n)));
    if (written) {
      *writers.back() << "x";
      writers.back()->flush();
    }
    if (n % 64 == 63) (void)watch.writer_state(temp.path() / "H0.IN");
  }
  return writers;
}
#endif

// A client holds as many files open as the watch knows writers of: a file closed or renamed in
// beside them (another client's finished request) is still known to be closed, so that it is
// taken at once rather than by its quiet interval; a writer past the bound is unknown, every
// writer known stays known, and of files closed past their own bound the last closed are known.
TEST(DirWatch, KnowsFilesClosedBesideAsManyWritersAsItRemembers) {
  QOR_SKIP_UNDER_WINE("the system tells nothing of writers there");
#ifndef _WIN32
  TempFolder temp;
  DirWatch watch;
  ASSERT_TRUE(watch.open(temp.path(), ends_in_in));
  const Path first = temp.path() / "H0.IN";
  const auto writers = hold_writers(temp, watch, kMaxFollowed, true);
  std::ofstream extra(temp.path() / "extra.IN");
  extra << "x";
  extra.flush();
  EXPECT_EQ(watch.writer_state(temp.path() / "extra.IN").state, WriterState::kUnknown);
  ASSERT_TRUE(write_file(temp.path() / "done.TMP", std::string_view("x")));
  ASSERT_TRUE(platform::rename(temp.path() / "done.TMP", temp.path() / "done.IN"));
  EXPECT_EQ(watch.writer_state(temp.path() / "done.IN").state, WriterState::kClosed);
  ASSERT_TRUE(write_file(temp.path() / "closed.IN", std::string_view("x")));
  EXPECT_EQ(watch.writer_state(temp.path() / "closed.IN").state, WriterState::kClosed);

  for (std::size_t n = 0; n < 3 * kMaxFollowed; ++n) {
    ASSERT_TRUE(write_file(temp.path() / fmt::format("C{}.IN", n), std::string_view("x")));
    if (n % 64 == 63) (void)watch.writer_state(first);
  }
  const Path last = temp.write("last.IN", "x");
  EXPECT_EQ(watch.writer_state(last).state, WriterState::kClosed);
  for (std::size_t n = 0; n < kMaxFollowed; n += 511) {
    const WriterLook look = watch.writer_state(temp.path() / fmt::format("H{}.IN", n));
    EXPECT_EQ(look.state, WriterState::kWriting) << n;
    EXPECT_TRUE(look.made_here) << n;
  }
#endif
}

// A client writes a byte to each of more files than the watch follows between two looks: every
// look was told that it could not know what changed, so that another client's request renamed in
// meanwhile was found only by the walk, behind the writer's files (a V waited 15.6 s beside
// 19,000 such writers). Writes past their share are dropped, since the intake looks at a file
// written on at its own time anyway; a file renamed in or closed is still told by name.
TEST(DirWatch, WritesToMoreFilesThanItFollowsNeverHideAFileRenamedIn) {
  QOR_SKIP_UNDER_WINE("the system tells nothing of writers there");
#ifndef _WIN32
  TempFolder temp;
  DirWatch watch;
  ASSERT_TRUE(watch.open(temp.path(), ends_in_in));
  const Path first = temp.path() / "H0.IN";
  const auto writers = hold_writers(temp, watch, kMaxFollowed + 100, false);
  (void)watch.take_changes();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t n = 0; n < writers.size(); ++n) {
      *writers[n] << "x";
      writers[n]->flush();
      if (n % 64 == 63) (void)watch.writer_state(first);
    }
    const std::string name = fmt::format("done{}.IN", round);
    ASSERT_TRUE(write_file(temp.path() / "done.TMP", std::string_view("x")));
    ASSERT_TRUE(platform::rename(temp.path() / "done.TMP", temp.path() / name));
    ASSERT_TRUE(write_file(temp.path() / ("closed" + name), std::string_view("x")));
    const DirWatch::Changes changes = watch.take_changes();
    ASSERT_TRUE(changes.known);
    const std::set<Path> told(changes.files.begin(), changes.files.end());
    EXPECT_TRUE(told.contains(temp.path() / name));
    EXPECT_TRUE(told.contains(temp.path() / ("closed" + name)));
    EXPECT_LE(told.size(), kMaxFollowed);
  }
#endif
}

}  // namespace
}  // namespace qor::platform

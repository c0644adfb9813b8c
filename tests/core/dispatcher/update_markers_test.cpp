// The update markers that a change of the base stamps in the box and its folders.
#include "core/dispatcher/update_markers.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#endif

#include "base_builder/base_builder.hpp"
#include "core/box/box_names.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/scanner_texts.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "platform/box_folder.hpp"
#include "platform/fs.hpp"
#include "platform/lock.hpp"
#include "platform/path_text.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/stop_flag.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/state_files.hpp"
#include "support/modify_fixture.hpp"
#include "support/skips.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using modify_testing::kYear;
using modify_testing::ModifyTest;

namespace fs = std::filesystem;

TEST(StartStamp, HundredthsWithoutLeadingZeros) {
  const std::vector<std::pair<platform::DateTime, std::string>> cases = {
      {{2024, 3, 15, 9, 5, 3, 70000000, 5}, "9050307"},
      {{2024, 3, 15, 0, 0, 0, 50000000, 5}, "5"},
      {{2024, 3, 15, 23, 59, 59, 999999999, 5}, "23595999"},
      {{2024, 3, 15, 0, 0, 0, 9999999, 5}, "0"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(start_stamp_text(time), text) << text;
}

TEST_F(ModifyTest, MarkersInTheBoxAndItsFolders) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  testing::TempFolder box;
  for (const char* folder : {"a/b", ".QOR_TXN/x", ".QOR_TXN-SET-ASIDE/y", ".qor_txn", "c"}) {
    ASSERT_TRUE(platform::create_directories(box.path() / folder));
  }
  testing::TempFolder outside;
  fs::create_directory_symlink(outside.path(), box.path() / "link");
  d_->services.statistics.start_wall_time.local = {2024, 3, 15, 9, 5, 3, 70000000, 5};

  write_update_markers(*d_);  // no box: nothing anywhere
  EXPECT_FALSE(platform::exists(box.path() / "UPTI"));

  set_box_dir(d_->settings, box.path());
  write_update_markers(*d_);
  const std::string expected = "1503000000\r\n9050307\r\n";
  for (const char* folder : {"", "a", "a/b", ".qor_txn", "c"}) {
    auto bytes = platform::read_file(box.path() / folder / "UPTI");
    ASSERT_TRUE(bytes) << folder;
    EXPECT_EQ(cp866_to_string(*bytes), expected) << folder;
  }
  EXPECT_FALSE(platform::exists(box.path() / ".QOR_TXN" / "UPTI"));
  EXPECT_FALSE(platform::exists(box.path() / ".QOR_TXN" / "x" / "UPTI"));
  for (const char* set_aside : {".QOR_TXN-SET-ASIDE", ".QOR_TXN-SET-ASIDE/y"}) {
    EXPECT_FALSE(platform::exists(box.path() / set_aside / "UPTI")) << set_aside;
  }
  EXPECT_FALSE(platform::exists(outside.path() / "UPTI"));  // a link is never followed

  // A change marks the box too; line 2 stays until the dispatcher is built again.
  allow_first_levels();
  d_->settings.clock = ServerClock::fixed({kYear, 4, 2});
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  EXPECT_EQ(cp866_to_string(platform::read_file(box.path() / "a" / "UPTI").value()),
            "0204000000\r\n9050307\r\n");
}

TEST(MarkerFile, AFailedTryReturnsItsError) {
  testing::TempFolder folder;
  ASSERT_TRUE(platform::create_directories(folder.path() / "UPTI" / "x"));
  EXPECT_FALSE(write_marker_file(folder.path() / "UPTI", "a", "b"));
  EXPECT_TRUE(write_marker_file(folder.path() / "OTHER", "a", "b"));
}

// A name held by a folder is no passing fault: it fails as such, and a folder gone takes no
// marker; a name that is a second name of another file loses that name, never its content.
TEST(MarkerFile, WhatHoldsTheNameDecides) {
  testing::TempFolder folder;
  ASSERT_TRUE(platform::create_directories(folder.path() / "UPTI" / "x"));
  const auto held = write_marker_file(folder.path() / "UPTI", "a", "b");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ErrorKind::kInvalidData);
  const auto gone = write_marker_file(folder.path() / "none" / "UPTI", "a", "b");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::kNotFound);

  ASSERT_TRUE(platform::write_file(folder.path() / "DATA", std::string_view("data")));
  fs::create_hard_link(folder.path() / "DATA", folder.path() / "LINKED");
  EXPECT_TRUE(write_marker_file(folder.path() / "LINKED", "a", "b"));
  EXPECT_EQ(cp866_to_string(platform::read_file(folder.path() / "DATA").value()), "data");
  EXPECT_EQ(cp866_to_string(platform::read_file(folder.path() / "LINKED").value()), "a\r\nb\r\n");

  EXPECT_FALSE(write_marker_file(folder.path() / std::string(300, 'U'), "a", "b"));
  std::vector<std::string> skipped;
  EXPECT_TRUE(write_markers_in_tree(folder.path(), "a", "b",
                                    [&](const std::string& reason) { skipped.push_back(reason); }));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("UPTI"), std::string::npos) << skipped[0];

  // With the stop flag set the walk ends at once: no folder takes a marker.
  ASSERT_TRUE(platform::create_directories(folder.path() / "sub"));
  StopFlag stop;
  stop.set();
  auto stopped = write_markers_in_tree(folder.path(), "c", "d", {}, {.stop = &stop});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->folders, 0u);
  EXPECT_FALSE(platform::exists(folder.path() / "sub" / "UPTI"));
}

// The folder `names` below `box`, each opened from the one above, as no long path can be.
Result<platform::BoxFolder> held_chain(const fs::path& box, std::span<const std::string> names) {
  auto folder = platform::BoxFolder::open(box, {});
  for (const std::string& name : names) {
    if (!folder) break;
    folder = folder->sub(name);
  }
  return folder;
}

// The depths along the chain `names` (0: the box) whose folder holds a marker.
std::vector<int> marked_depths(const fs::path& box, const std::vector<std::string>& names) {
  std::vector<int> depths;
  for (std::size_t depth = 0; depth <= names.size(); ++depth) {
    auto folder = held_chain(box, std::span(names).first(depth));
    if (folder && folder->info(kUpdateMarkerFile)) depths.push_back(static_cast<int>(depth));
  }
  return depths;
}

#if !defined(_WIN32)
// The folders `names` nested below `box`, each made from the one above.
void make_chain_below(const fs::path& box, const std::vector<std::string>& names) {
  int at = ::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (const std::string& name : names) {
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0777), 0) << name.size();
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  ::close(at);
}
#endif

// Chains of folders deeper than the walks go are marked down to the walks' depth and no deeper,
// each marker at its one try, however long their paths.
TEST(UpdateMarkers, DeepChainsAreMarkedDownToTheWalksDepth) {
  testing::TempFolder box;
  const int deepest = kMaxBoxDepth + 4;
  std::vector<std::vector<std::string>> chains(1);
  fs::path short_path = box.path();
  for (int i = 1; i <= deepest; ++i) {
    chains[0].push_back(fmt::format("s{:02}", i));
    short_path /= chains[0].back();
  }
  ASSERT_TRUE(platform::create_directories(short_path));
#if !defined(_WIN32)
  // Names of 255 bytes: the folders from depth 16 on lie past PATH_MAX from the root.
  std::vector<std::string> long_names;
  for (int i = 0; i < deepest; ++i) long_names.emplace_back(255, static_cast<char>('a' + i));
  make_chain_below(box.path(), long_names);
  ASSERT_GT(platform::path_text(box.path()).size() + kMaxBoxDepth * 256, std::size_t{PATH_MAX});
  chains.push_back(long_names);
#endif

  auto walk = write_markers_in_tree(box.path(), "a", "b");
  ASSERT_TRUE(walk) << walk.error().message;
  std::vector<int> down_to_the_depth(kMaxBoxDepth + 1);
  std::iota(down_to_the_depth.begin(), down_to_the_depth.end(), 0);
  for (const auto& chain : chains) {
    EXPECT_EQ(marked_depths(box.path(), chain), down_to_the_depth) << chain[0].size();
  }
  // Nothing failed, so nothing is left to try again; one try a folder, none deeper.
  EXPECT_TRUE(walk->failed.empty());
  EXPECT_FALSE(walk->bounded);
  EXPECT_EQ(walk->folders, 1 + chains.size() * kMaxBoxDepth);
#if !defined(_WIN32)
  // A path past PATH_MAX is no one's to remove by name: taken down folder by folder.
  EXPECT_TRUE(platform::BoxFolder::open(box.path(), {})->remove_tree(long_names[0]));
#endif
}

// What keeps the marker of one folder from being written, and how it is taken away.
struct Hindrance {
  const char* what;
  // False when this system writes the marker anyway (root ignores a read-only folder).
  std::function<bool(const fs::path& folder)> make;
  std::function<void(const fs::path& folder)> lift;
};

std::vector<Hindrance> hindrances() {
  std::vector<Hindrance> all = {
      {"a folder holds the name",
       [](const fs::path& folder) {
         return platform::create_directories(folder / "UPTI" / "x").has_value();
       },
       [](const fs::path& folder) { fs::remove_all(folder / "UPTI"); }},
  };
#if !defined(_WIN32)
  all.push_back({"the folder is read-only",
                 [](const fs::path& folder) {
                   fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
                   if (!platform::write_file(folder / "probe", std::string_view("p"))) return true;
                   (void)platform::remove_file(folder / "probe");
                   return false;
                 },
                 [](const fs::path& folder) { fs::permissions(folder, fs::perms::owner_all); }});
#else
  // A client that reads the marker holds it open, and Windows keeps such a name from a rename.
  auto held = std::make_shared<std::optional<platform::LockedFile>>();
  all.push_back({"a client holds the marker open",
                 [held](const fs::path& folder) {
                   auto locked = platform::LockedFile::acquire(folder / "UPTI");
                   if (!locked) return false;
                   held->emplace(std::move(*locked));
                   return !write_marker_file(folder / "UPTI", "p", "p");
                 },
                 [held](const fs::path&) { held->reset(); }});
#endif
  return all;
}

using Tries = std::map<MarkerFolder, int>;

Tries tries_of(const BasicDispatcher& d) {
  return d.services.failed_markers ? d.services.failed_markers->tries_made : Tries{};
}

// A marker that cannot be written costs one try at the change, which answers without waiting for
// it, and one at each pass after it; it goes in at the first pass that can write it, with what
// the latest change had to say.
TEST_F(ModifyTest, AFailedMarkerIsTriedOnceAChangeAndOnceAPass) {
  d_->services.statistics.start_wall_time.local = {2024, 3, 15, 9, 5, 3, 70000000, 5};
  for (const Hindrance& hindrance : hindrances()) {
    testing::TempFolder box;
    for (const char* folder : {"a", "b"}) {
      ASSERT_TRUE(platform::create_directories(box.path() / folder));
    }
    set_box_dir(d_->settings, box.path());
    if (!hindrance.make(box.path() / "a")) {
      hindrance.lift(box.path() / "a");
      continue;  // this system lets the marker in anyway
    }
    d_->settings.clock = ServerClock::fixed({kYear, 4, 2});
    write_update_markers(*d_);
    EXPECT_EQ(tries_of(*d_), (Tries{{{"a"}, 1}})) << hindrance.what;
    EXPECT_TRUE(platform::exists(box.path() / "b" / "UPTI")) << hindrance.what;
    retry_update_markers(*d_);
    EXPECT_EQ(tries_of(*d_), (Tries{{{"a"}, 2}})) << hindrance.what;

    // The next change starts anew, with its own marker to write.
    d_->settings.clock = ServerClock::fixed({kYear, 4, 3});
    write_update_markers(*d_);
    EXPECT_EQ(tries_of(*d_), (Tries{{{"a"}, 1}})) << hindrance.what;
    hindrance.lift(box.path() / "a");
    retry_update_markers(*d_);
    EXPECT_EQ(tries_of(*d_), Tries{}) << hindrance.what;
    auto marker = platform::read_file(box.path() / "a" / "UPTI");
    ASSERT_TRUE(marker) << hindrance.what;
    EXPECT_EQ(cp866_to_string(*marker), "0304000000\r\n9050307\r\n") << hindrance.what;
    retry_update_markers(*d_);  // nothing left: nothing to do
    EXPECT_FALSE(d_->services.failed_markers) << hindrance.what;
  }
}

// A client can keep a marker from ever going in, and in as many folders as it likes: each is
// remembered up to a bound and given up after its passes, until the next change.
TEST_F(ModifyTest, MarkersThatNeverGoInAreGivenUp) {
  testing::TempFolder box;
  const std::size_t folders = kMostFailedMarkers + 6;
  for (std::size_t i = 0; i < folders; ++i) {
    ASSERT_TRUE(platform::create_directories(box.path() / fmt::format("f{:03}", i) / "UPTI"));
  }
  set_box_dir(d_->settings, box.path());
  std::vector<std::string> notices;
  d_->services.notice_sink = [&](const std::string& notice) { notices.push_back(notice); };
  write_update_markers(*d_);
  EXPECT_EQ(notices.size(), folders);  // each named once; the retries add none
  const Tries first = tries_of(*d_);
  ASSERT_EQ(first.size(), kMostFailedMarkers);
  EXPECT_EQ(first.begin()->first, MarkerFolder{"f000"});  // the first ones met are kept

  // One such folder shows the passes it is given.
  for (std::size_t i = 1; i < folders; ++i) fs::remove_all(box.path() / fmt::format("f{:03}", i));
  write_update_markers(*d_);
  EXPECT_EQ(tries_of(*d_), (Tries{{{"f000"}, 1}}));
  for (int pass = 1; pass < kMarkerRetryPasses; ++pass) retry_update_markers(*d_);
  EXPECT_EQ(tries_of(*d_), (Tries{{{"f000"}, kMarkerRetryPasses}}));
  retry_update_markers(*d_);
  EXPECT_FALSE(d_->services.failed_markers);
  write_update_markers(*d_);  // the next change tries it anew
  EXPECT_EQ(tries_of(*d_), (Tries{{{"f000"}, 1}}));
  EXPECT_EQ(notices.size(), folders);
}

// Past the bound of folders a change marks, the rest of the box waits for no marker and the log
// hears of it once.
TEST_F(ModifyTest, AWideBoxIsMarkedInItsFirstFoldersWithOneNotice) {
  testing::TempFolder box;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(platform::create_directories(box.path() / fmt::format("f{:02}", i)));
  }
  ASSERT_TRUE(platform::create_directories(box.path() / "f00" / "g"));
  set_box_dir(d_->settings, box.path());
  d_->settings.marker_folders = 10;
  std::vector<std::string> notices;
  d_->services.notice_sink = [&](const std::string& notice) { notices.push_back(notice); };
  write_update_markers(*d_);
  write_update_markers(*d_);

  // The box first, then depth first in name order.
  std::vector<std::string> marked = {"", "f00", "f00/g"};
  for (int i = 1; i <= 7; ++i) marked.push_back(fmt::format("f{:02}", i));
  for (const std::string& folder : marked) {
    EXPECT_TRUE(platform::exists(box.path() / folder / "UPTI")) << folder;
  }
  for (int i = 8; i < 30; ++i) {
    EXPECT_FALSE(platform::exists(box.path() / fmt::format("f{:02}", i) / "UPTI")) << i;
  }
  EXPECT_THAT(notices, ::testing::ElementsAre("Маркеры обновления записаны только в первые 10 "
                                              "каталогов box, остальные пропущены"));
  EXPECT_FALSE(d_->services.failed_markers);
}

}  // namespace
}  // namespace qor

#include "platform/box_folder.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/temp_folder.hpp"
#include "support/skips.hpp"

namespace qor::platform {
namespace {

namespace sfs = std::filesystem;
using Parts = std::vector<std::string>;
using qor::testing::TempFolder;

// A box with box/sub/deep, and a folder OUT beside the box that a client would like written.
class BoxFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sfs::create_directories(box() / "sub" / "deep");
    sfs::create_directories(out());
    ASSERT_TRUE(write_file(out() / "SECRET", "secret"));
  }
  Path box() const { return temp_.path() / "box"; }
  Path out() const { return temp_.path() / "OUT"; }

  TempFolder temp_;
};

TEST_F(BoxFolderTest, WritesRenamesAndRemovesInsideTheHeldFolderOnly) {
  auto sub = BoxFolder::open(box(), Parts{"sub"});
  ASSERT_TRUE(sub) << sub.error().message;
  ASSERT_TRUE(sub->write_fresh("X.ANS", as_bytes("answer"), true));
  ASSERT_TRUE(sub->rename("X.ANS", "X.OUT"));
  EXPECT_EQ(read_file(box() / "sub" / "X.OUT"), as_bytes("answer"));
  ASSERT_TRUE(sub->write_fresh("Y", {}));
  EXPECT_EQ(sub->rename_if_free("Y", "X.OUT"), false);
  EXPECT_EQ(sub->rename_if_free("Y", "Z"), true);
  const auto listed = sub->list();
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const DirEntry& entry : *listed) names.push_back(entry.name);
  EXPECT_EQ(names, (Parts{"X.OUT", "Z", "deep"}));
  auto z = sub->info("Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(sub->remove_if_same("X.OUT", z->id).error().kind, ErrorKind::kNotFound);
  EXPECT_TRUE(sub->remove_if_same("Z", z->id));
  EXPECT_FALSE(entry_exists(box() / "sub" / "Z"));
  // No temporary is left behind by the writes.
  EXPECT_EQ(sub->list()->size(), 2u);
}

TEST_F(BoxFolderTest, NamesThatAreNoSingleComponentAreRefused) {
  for (const Parts& parts : {Parts{""}, Parts{"."}, Parts{".."}, Parts{"sub/deep"},
                             Parts{"sub", ".."}, Parts{std::string("s\0b", 3)}}) {
    EXPECT_FALSE(BoxFolder::open(box(), parts)) << parts.back();
  }
  auto sub = BoxFolder::open(box(), Parts{"sub"});
  ASSERT_TRUE(sub);
  for (const std::string name : {"", "..", "deep/../../OUT"}) {
    EXPECT_FALSE(sub->write_fresh(name, as_bytes("x"))) << name;
    EXPECT_FALSE(sub->remove(name)) << name;
    EXPECT_FALSE(sub->sub(name)) << name;
  }
  EXPECT_FALSE(BoxFolder::open_parent_of(box(), out() / "SECRET"));
  auto parent = BoxFolder::open_parent_of(box(), box() / "sub" / "deep" / "X.IN");
  ASSERT_TRUE(parent) << parent.error().message;
  EXPECT_EQ(parent->path(), box() / "sub" / "deep");
}

// A request right in the box is told from its text alone; whatever else the text says (another
// folder whose name begins with the box's, doubled separators, a box named with a final one)
// still finds the folder its components name, or none.
TEST_F(BoxFolderTest, TheFolderOfAPathIsTheOneItsComponentsName) {
  sfs::create_directories(temp_.path() / "boxer");
  const Path::string_type root = box().native();
  const Path::string_type sep(1, Path::preferred_separator);
  struct Case {
    Path box;
    Path request;
    Parts parts;  // none with `found` false: refused
    bool found;
  };
  const Case cases[] = {
      {box(), box() / "X.IN", {}, true},
      {Path(root + sep), Path(root + sep + Path("X.IN").native()), {}, true},
      {box(), Path(root + sep + sep + Path("X.IN").native()), {}, true},
      {box(), box() / "sub" / "X.IN", {"sub"}, true},
      {Path(root + sep), box() / "sub" / "deep" / "X.IN", {"sub", "deep"}, true},
      {box(), temp_.path() / "boxer" / "X.IN", {}, false},
      {box(), Path(root + Path("er").native()) / "X.IN", {}, false},
      {box(), box(), {}, false},
  };
  for (const Case& c : cases) {
    auto folder = BoxFolder::open_parent_of(c.box, c.request);
    ASSERT_EQ(folder.has_value(), c.found) << c.request;
    if (!folder) continue;
    EXPECT_EQ(folder->parts(), c.parts) << c.request;
#ifndef _WIN32
    // The box's own number too, though it is asked only when wanted (Windows holds none of it).
    EXPECT_TRUE(folder->id().known()) << c.request;
#endif
    EXPECT_TRUE(folder->write_fresh("A.OUT", as_bytes("a")));
    EXPECT_TRUE(sfs::exists(c.request.parent_path() / "A.OUT")) << c.request;
    sfs::remove(c.request.parent_path() / "A.OUT");
  }
}

// A link anywhere on the way, at once or swapped in after the folder was opened, never leads
// the server out of the box.
TEST_F(BoxFolderTest, ALinkOnTheWayIsRefusedAndASwappedFolderIsNoLongerInPlace) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  sfs::create_directory_symlink(out(), box() / "link");
  sfs::create_directory_symlink(out(), box() / "sub" / "deeplink");
  struct Case {
    const char* what;
    Parts parts;
  };
  for (const Case& c :
       {Case{"the folder itself", {"link"}}, Case{"a folder on the way", {"link", "x"}},
        Case{"a deeper folder", {"sub", "deeplink"}}}) {
    EXPECT_FALSE(BoxFolder::open(box(), c.parts)) << c.what;
  }
  auto sub = BoxFolder::open(box(), Parts{"sub"});
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->sub("deeplink"));
  EXPECT_TRUE(sub->in_place());
#ifndef _WIN32
  // The client moves the folder out of the box and puts a link to it in its place.
  sfs::rename(box() / "sub", out() / "moved");
  sfs::create_directory_symlink(out() / "moved", box() / "sub");
  EXPECT_FALSE(sub->in_place());
  sfs::remove(box() / "sub");
  sfs::create_directory(box() / "sub");
  EXPECT_FALSE(sub->in_place()) << "another folder of the same name is not the held one";
#else
  // Held without delete sharing, the folder cannot be moved away at all.
  std::error_code error;
  sfs::rename(box() / "sub", out() / "moved", error);
  EXPECT_TRUE(error);
  EXPECT_TRUE(sub->in_place());
#endif
}

TEST_F(BoxFolderTest, NamesAreMatchedAsTheirExactBytes) {
  QOR_SKIP_WITHOUT_NAMES_DIFFERING_IN_CASE();
  ASSERT_TRUE(write_file(box() / "sub" / "X.IN", "x"));
  auto root = BoxFolder::open(box(), {});
  ASSERT_TRUE(root);
  EXPECT_FALSE(BoxFolder::open(box(), Parts{"SUB"}));
  auto sub = root->sub("sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->info("x.in").error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(sub->remove("x.IN").error().kind, ErrorKind::kNotFound);
  EXPECT_TRUE(entry_exists(box() / "sub" / "X.IN"));
#ifndef _WIN32
  // Any byte but "/" and NUL is a name: a line feed, a backslash, bytes that are no UTF-8.
  for (const std::string name : {"a\nT b", "IV02\\X", "\x8f\xe0\xa8.IN", "\r"}) {
    ASSERT_TRUE(sub->write_fresh(name, as_bytes(name))) << name;
    EXPECT_EQ(read_file(box() / "sub" / name), as_bytes(name));
    ASSERT_TRUE(sub->remove(name)) << name;
    EXPECT_FALSE(entry_exists(box() / "sub" / name));
  }
#endif
}

// What a client leaves under a name the server removes or replaces goes itself: its target, its
// other name and its reader are never touched.
TEST_F(BoxFolderTest, WhateverHoldsANameIsRemovedOrReplacedNeverFollowed) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  auto sub = BoxFolder::open(box(), Parts{"sub"});
  ASSERT_TRUE(sub);
  const auto plant = [&](const std::string& what, const std::string& name) {
    if (what == "file link") sfs::create_symlink(out() / "SECRET", box() / "sub" / name);
    if (what == "folder link") sfs::create_directory_symlink(out(), box() / "sub" / name);
    if (what == "second name") sfs::create_hard_link(out() / "SECRET", box() / "sub" / name);
    if (what == "empty folder") sfs::create_directory(box() / "sub" / name);
#ifndef _WIN32
    if (what == "fifo") {
      ASSERT_EQ(::mkfifo((box() / "sub" / name).c_str(), 0600), 0);
    }
#endif
  };
  std::vector<std::string> kinds = {"file link", "folder link", "second name", "empty folder"};
#ifndef _WIN32
  kinds.push_back("fifo");
#endif
  for (const std::string& kind : kinds) {
    plant(kind, "R");
    EXPECT_TRUE(sub->remove("R")) << kind;
    EXPECT_FALSE(entry_exists(box() / "sub" / "R")) << kind;
    if (kind == "empty folder") continue;
    plant(kind, "W");
    EXPECT_TRUE(sub->write_fresh("W", as_bytes("mine"))) << kind;
    EXPECT_EQ(read_file(box() / "sub" / "W"), as_bytes("mine")) << kind;
    ASSERT_TRUE(sub->remove("W"));
    EXPECT_EQ(read_file(out() / "SECRET"), as_bytes("secret")) << kind;
    EXPECT_TRUE(sfs::is_directory(out())) << kind;
  }
  // A folder in the way of a write makes it fail and stays.
  plant("empty folder", "D");
  EXPECT_FALSE(sub->write_fresh("D", as_bytes("x")));
  EXPECT_TRUE(sfs::is_directory(box() / "sub" / "D"));
}

// Only a regular file is read, and nothing else under the name is opened: a FIFO no writer ever
// opens gives its refusal at once instead of holding the reader. The pieces read the rest only
// when asked to.
TEST_F(BoxFolderTest, ReadsOnlyARegularFileAndItsRestOnlyWhenAsked) {
  auto sub = BoxFolder::open(box(), Parts{"sub"});
  ASSERT_TRUE(sub);
  ASSERT_TRUE(write_file(box() / "sub" / "R", "first|rest"));
  FileInfo info;
  EXPECT_EQ(sub->read_regular("R", 100, info), as_bytes("first|rest"));
  EXPECT_EQ(info.size, 10u);
  EXPECT_EQ(sub->read_regular("R", 9, info).error().kind, ErrorKind::kInvalidData);
  EXPECT_EQ(sub->read_regular("none", 100, info).error().kind, ErrorKind::kNotFound);
  for (const bool more : {false, true}) {
    bool cut = !more;
    Bytes seen;
    const ReadPieces pieces{6, [&](BytesView piece) {
                              seen = Bytes(piece);
                              return more;
                            }};
    const auto read = sub->read_regular("R", 100, info, pieces, &cut);
    ASSERT_TRUE(read);
    EXPECT_EQ(seen, as_bytes("first|"));
    EXPECT_EQ(*read, as_bytes(more ? "first|rest" : "first|")) << more;
    EXPECT_EQ(cut, !more);
    EXPECT_EQ(info.size, 10u);
  }
  // A file no longer than its first piece is read whole, and its piece is never asked about.
  bool asked = false;
  bool cut = true;
  const ReadPieces whole{10, [&](BytesView) { return asked = true; }};
  EXPECT_EQ(sub->read_regular("R", 100, info, whole, &cut), as_bytes("first|rest"));
  EXPECT_FALSE(asked);
  EXPECT_FALSE(cut);
#ifdef _WIN32
  // Both pieces come through the open that shuts writers out: one that still writes the file
  // keeps it unread, and a read that took only the first piece says so of the file.
  const ReadPieces first_only{6, [](BytesView) { return false; }};
  {
    std::ofstream writer(box() / "sub" / "R", std::ios::binary | std::ios::app);
    writer << "+";
    writer.flush();
    EXPECT_EQ(sub->read_regular("R", 100, info, first_only, &cut).error().kind, ErrorKind::kIo);
  }
  ASSERT_TRUE(sub->read_regular("R", 100, info, first_only, &cut));
  EXPECT_TRUE(cut);
  EXPECT_TRUE(info.writers_shut_out);
#endif
  std::vector<std::string> kinds = {"folder"};
  sfs::create_directory(box() / "sub" / "folder");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((box() / "sub" / "fifo").c_str(), 0600), 0);
  kinds.push_back("fifo");
#endif
  if (qor::testing::symbolic_links_work()) {
    sfs::create_symlink(box() / "sub" / "R", box() / "sub" / "link");
    kinds.push_back("link");
  }
  for (const std::string& kind : kinds) {
    EXPECT_EQ(sub->read_regular(kind, 100, info).error().kind, ErrorKind::kInvalidData) << kind;
  }
}

// A tree of folders, files, links and second names goes with everything in it, and nothing a
// link or a second name leads to is touched.
TEST_F(BoxFolderTest, RemoveTreeTakesTheTreeAndNothingALinkLeadsTo) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  const Path tree = box() / "sub" / "tree";
  sfs::create_directories(tree / "a" / "b" / "c");
  ASSERT_TRUE(write_file(tree / "a" / "b" / "c" / "F", "x"));
  ASSERT_TRUE(write_file(tree / "F", "x"));
  sfs::create_directory_symlink(out(), tree / "a" / "to-out");
  sfs::create_symlink(out() / "SECRET", tree / "a" / "b" / "to-secret");
  sfs::create_hard_link(out() / "SECRET", tree / "second");
  sfs::create_directory_symlink(out(), box() / "sub" / "link");
  auto sub = BoxFolder::open(box(), Parts{"sub"});
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->remove_tree("tree"));
  EXPECT_TRUE(sub->remove_tree("link"));
  EXPECT_FALSE(entry_exists(tree));
  EXPECT_FALSE(entry_exists(box() / "sub" / "link"));
  EXPECT_TRUE(sfs::is_directory(box() / "sub" / "deep"));
  EXPECT_EQ(read_file(out() / "SECRET"), as_bytes("secret"));
  EXPECT_EQ(sub->remove_tree("tree").error().kind, ErrorKind::kNotFound);
}

#ifndef _WIN32
// A client swaps folders of a tree for links to a folder outside, over and over, while the tree
// is removed (rename with RENAME_EXCHANGE, in one step): the removal may fail, but whatever the
// links lead to stays whole.
TEST_F(BoxFolderTest, FoldersSwappedForLinksWhileATreeGoesNeverLeadOutOfIt) {
  constexpr int kFolders = 40;
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(write_file(out() / ("c" + std::to_string(i)), "keep"));
  }
  auto root = BoxFolder::open(box(), {});
  ASSERT_TRUE(root);
  for (int round = 0; round < 10; ++round) {
    const Path tree = box() / "tree";
    const Path links = box() / ("links" + std::to_string(round));
    sfs::create_directories(links);
    for (int k = 0; k < kFolders; ++k) {
      const Path folder = tree / ("d" + std::to_string(k));
      sfs::create_directories(folder);
      for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(write_file(folder / ("c" + std::to_string(i)), "y"));
      }
      sfs::create_directory_symlink(out(), links / ("l" + std::to_string(k)));
    }
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done.load()) {
        for (int k = 0; k < kFolders; ++k) {
          const Path a = tree / ("d" + std::to_string(k));
          const Path b = links / ("l" + std::to_string(k));
          (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
      }
    });
    (void)root->remove_tree("tree");
    done = true;
    swapper.join();
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_EQ(read_file(out() / ("c" + std::to_string(i))), as_bytes("keep"))
          << "round " << round << ", c" << i;
    }
    std::error_code ignored;
    sfs::remove_all(tree, ignored);
  }
}
#endif

// Folders a client plants at every name a writer would take in turn (the process's id and a
// count) never keep a fresh file from being written.
TEST_F(BoxFolderTest, FoldersAtForeseeableTemporaryNamesNeverStopAWrite) {
  auto sub = BoxFolder::open(box(), Parts{"sub"});
  ASSERT_TRUE(sub);
  const std::int64_t pid = current_process_id();
  for (int n = 0; n < 500; ++n) {
    sfs::create_directory(box() / "sub" /
                          (".qor-" + std::to_string(pid) + "-" + std::to_string(n) + ".TMP"));
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sub->write_fresh("X.ANS", as_bytes("answer"))) << i;
  }
  EXPECT_EQ(read_file(box() / "sub" / "X.ANS"), as_bytes("answer"));
}

}  // namespace
}  // namespace qor::platform

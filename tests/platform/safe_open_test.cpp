// Every opener of the layer against what may stand in a file's place: a symbolic link to a file
// elsewhere, a named pipe, a folder, a device. Readers and in-place writers refuse each one at
// once with a text that says what is there; writers that make a file whole put a new file in the
// place of a link or pipe. The file a link names is never read or changed, but by the one reader
// that follows links (the administrator's help texts), which reads it and refuses the rest.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_patch.hpp"
#include "platform/fs.hpp"
#include "platform/lock.hpp"
#include "platform/random_file.hpp"
#include "platform/temp_folder.hpp"
#include "support/skips.hpp"

namespace qor::platform {
namespace {

namespace sfs = std::filesystem;
using qor::testing::TempFolder;

template <class T>
Status status_of(const Result<T>& result) {
  if (result) return {};
  return fail(result.error());
}

struct Opener {
  std::string name;
  std::function<Status(const Path&)> open;
  bool makes_whole;      // replaces a link or pipe instead of refusing it
  bool follows = false;  // reads where a link leads
};

std::vector<Opener> openers() {
  return {
      {"read_file", [](const Path& p) { return status_of(read_file(p)); }, false},
      {"read_file_bounded",
       [](const Path& p) {
         FileInfo info;
         return status_of(read_file_bounded(p, 100, info));
       },
       false},
      {"append_file", [](const Path& p) { return append_file(p, to_bytes("x")); }, false},
      {"open_read", [](const Path& p) { return status_of(RandomAccessFile::open_read(p)); }, false},
      {"open_read_following",
       [](const Path& p) -> Status {
         auto file = RandomAccessFile::open_read_following(p);
         if (!file) return fail(file.error());
         Bytes got(8, Byte{0});
         auto read = file->read_at(0, got);
         if (!read) return fail(read.error());
         got.resize(*read);
         if (got != to_bytes("precious") && got != to_bytes("old")) return fail("other bytes");
         return {};
       },
       false, true},
      {"open_read_write",
       [](const Path& p) { return status_of(RandomAccessFile::open_read_write(p)); }, false},
      {"open_or_create",
       [](const Path& p) { return status_of(RandomAccessFile::open_or_create(p)); }, false},
      {"patch_file",
       [](const Path& p) {
         static const Bytes x = to_bytes("x");
         const FilePatch piece{0, x};
         return patch_file(p, std::span(&piece, 1), std::nullopt);
       },
       false},
      {"lock", [](const Path& p) { return status_of(LockedFile::acquire(p)); }, false},
      {"write_file", [](const Path& p) { return write_file(p, to_bytes("new")); }, true},
      {"create_new", [](const Path& p) { return status_of(RandomAccessFile::create_new(p)); },
       true},
      // The entry holds the temporary's name; the target is a file beside it.
      {"replace_file",
       [](const Path& p) {
         return replace_file(p.parent_path() / "TARGET.DAT", to_bytes("new"), p);
       },
       true},
  };
}

// Opens the entry with every opener: each refuses it with `refusal` in its message, or (for the
// writers that make a file whole, when `replaced`) succeeds with a regular file in its place, or
// (for the reader that follows links, when `followed`) reads the file it leads to.
void expect_each_opener(const std::function<Path(const TempFolder&)>& make_entry,
                        std::string_view refusal, bool replaced, bool followed = false) {
  for (const Opener& opener : openers()) {
    TempFolder temp;
    const Path outside = temp.write("OUTSIDE.DAT", "precious");
    const Path entry = make_entry(temp);
    const Status opened = opener.open(entry);
    if (followed && opener.follows) {
      EXPECT_TRUE(opened) << opener.name << ": " << opened.error().message;
    } else if (replaced && opener.makes_whole) {
      ASSERT_TRUE(opened) << opener.name << ": " << opened.error().message;
      const auto info = link_info(entry);
      EXPECT_TRUE(!info || info->type == EntryType::kFile) << opener.name;
    } else {
      ASSERT_FALSE(opened) << opener.name;
      EXPECT_EQ(opened.error().kind, ErrorKind::kIo) << opener.name;
      EXPECT_NE(opened.error().message.find(std::string(refusal)), std::string::npos)
          << opener.name << ": " << opened.error().message;
    }
    EXPECT_EQ(read_file(outside).value(), to_bytes("precious")) << opener.name;
  }
}

TEST(SafeOpen, RegularFilesOpenWithEveryOpener) {
  for (const Opener& opener : openers()) {
    TempFolder temp;
    const Status opened = opener.open(temp.write("FILE.DAT", "old"));
    EXPECT_TRUE(opened) << opener.name << ": " << opened.error().message;
  }
}

TEST(SafeOpen, LinkIsRefusedOrReplacedNeverFollowed) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  expect_each_opener(
      [](const TempFolder& t) {
        sfs::create_symlink(t.path() / "OUTSIDE.DAT", t.path() / "LINK.DAT");
        return t.path() / "LINK.DAT";
      },
      "на его месте символическая ссылка", true, true);
  // A link that leads nowhere is no missing file: a reader says what is there.
  TempFolder temp;
  sfs::create_symlink(temp.path() / "NONE.DAT", temp.path() / "DANGLING.DAT");
  auto read = read_file(temp.path() / "DANGLING.DAT");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("символическая ссылка"), std::string::npos);
  EXPECT_FALSE(entry_exists(temp.path() / "NONE.DAT"));
  // Followed, it leads to a missing file.
  auto followed = RandomAccessFile::open_read_following(temp.path() / "DANGLING.DAT");
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().kind, ErrorKind::kNotFound);
}

TEST(SafeOpen, FolderIsRefusedByEveryOpenerAndStays) {
  expect_each_opener(
      [](const TempFolder& t) {
        t.write("DIR.DAT/INSIDE", "kept");
        return t.path() / "DIR.DAT";
      },
      "на его месте каталог", false);
}

#ifndef _WIN32
// No opener waits for a writer or reader at the other end: each returns at once.
TEST(SafeOpen, PipeIsRefusedOrReplacedWithoutWaiting) {
  expect_each_opener(
      [](const TempFolder& t) {
        const Path pipe = t.path() / "PIPE.DAT";
        EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        return pipe;
      },
      "на его месте именованный канал", true);
}
#endif

// A device is refused even by the writers that make a file whole, and never removed.
TEST(SafeOpen, DeviceIsRefusedByEveryOpener) {
#ifdef _WIN32
  const Path device = "NUL";
#else
  const Path device = "/dev/null";
#endif
  for (const Opener& opener : openers()) {
    if (opener.name == "replace_file") continue;  // its target would land beside the device
    const Status opened = opener.open(device);
    ASSERT_FALSE(opened) << opener.name;
    EXPECT_NE(opened.error().message.find("на его месте устройство"), std::string::npos)
        << opener.name << ": " << opened.error().message;
  }
#ifndef _WIN32
  EXPECT_TRUE(entry_exists(device));
#endif
}

// A replace whose temporary name holds a link writes the temporary anew and leaves what the link
// names as it was; a stale temporary is replaced the same way.
TEST(SafeOpen, ReplaceMakesItsTemporaryNew) {
  TempFolder temp;
  const Path target = temp.write("DATA.DAT", "old");
  const Path stale = temp.write("DATA.TMP", "left by a crash");
  const Path outside = temp.write("OUTSIDE.DAT", "precious");
  sfs::create_hard_link(outside, temp.path() / "HARD.TMP");
  ASSERT_TRUE(replace_file(target, to_bytes("one")));
  ASSERT_TRUE(replace_file(target, to_bytes("two"), temp.path() / "HARD.TMP"));
  EXPECT_EQ(read_file(target).value(), to_bytes("two"));
  EXPECT_EQ(read_file(outside).value(), to_bytes("precious")) << "a second name is not written";
  EXPECT_FALSE(entry_exists(stale));
  EXPECT_FALSE(entry_exists(temp.path() / "HARD.TMP"));
}

}  // namespace
}  // namespace qor::platform

#include "platform/random_file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"

namespace qor::platform {
namespace {

using qor::testing::TempFolder;

std::string read_back(const RandomAccessFile& file, std::uint64_t offset, std::size_t size) {
  Bytes buffer(size, 0);
  auto got = file.read_at(offset, buffer);
  if (!got) return "(" + got.error().message + ")";
  return std::string(as_chars(BytesView(buffer).substr(0, *got)));
}

// What each way of opening does to a missing file and to one that holds "old".
TEST(RandomAccessFile, OpeningModesOnMissingAndExistingFiles) {
  using Open = Result<RandomAccessFile> (*)(const std::filesystem::path&);
  struct Case {
    const char* name;
    Open open;
    std::optional<ErrorKind> missing;  // none: the file is made
    std::string existing_after_open;   // the content once opened
    bool writable;
  };
  const std::vector<Case> cases = {
      {"open_read", &RandomAccessFile::open_read, ErrorKind::kNotFound, "old", false},
      {"open_read_write", &RandomAccessFile::open_read_write, ErrorKind::kNotFound, "old", true},
      {"open_or_create", &RandomAccessFile::open_or_create, std::nullopt, "old", true},
      {"create_new", &RandomAccessFile::create_new, std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    const Path missing = temp.path() / "NONE.DAT";
    auto opened_missing = c.open(missing);
    if (c.missing) {
      ASSERT_FALSE(opened_missing.has_value()) << c.name;
      EXPECT_EQ(opened_missing.error().kind, *c.missing) << c.name;
      EXPECT_FALSE(platform::exists(missing)) << c.name;
    } else {
      ASSERT_TRUE(opened_missing.has_value()) << c.name;
      EXPECT_EQ(opened_missing->size().value(), 0u) << c.name;
    }

    const Path path = temp.write("OLD.DAT", "old");
    auto file = c.open(path);
    ASSERT_TRUE(file.has_value()) << c.name;
    EXPECT_EQ(file->size().value(), c.existing_after_open.size()) << c.name;
    EXPECT_EQ(read_back(*file, 0, 16), c.existing_after_open) << c.name;
    EXPECT_EQ(file->write_at(1, to_bytes("XY")).has_value(), c.writable) << c.name;
    if (c.writable) {
      const std::string expected = c.existing_after_open.empty() ? std::string("\0XY", 3) : "oXY";
      EXPECT_EQ(read_back(*file, 0, 16), expected) << c.name;
    }
  }
}

// Offsets past 4 GiB reach the file unchanged (a 32-bit offset would wrap or fail). The file is
// sparse where the system allows it; only its last bytes are written.
TEST(RandomAccessFile, OffsetsBeyondFourGigabytes) {
  TempFolder temp;
  auto file = RandomAccessFile::create_new(temp.path() / "BIG.DAT");
  ASSERT_TRUE(file.has_value());
  const std::uint64_t far = (std::uint64_t{1} << 32) + 5;
  ASSERT_TRUE(file->write_at(far, to_bytes("end")));
  EXPECT_EQ(file->size().value(), far + 3);
  EXPECT_EQ(read_back(*file, far - 1, 8), std::string("\0end", 4));
  EXPECT_EQ(read_back(*file, far + 3, 8), "") << "nothing past the end";
  ASSERT_TRUE(file->append(to_bytes("a")));
  EXPECT_EQ(read_back(*file, 0, 1), "a") << "appends start at 0 after create_new";
}

// A move hands the open file and the append position on; the one moved from holds nothing, and
// the file a move-assignment replaces is closed, not lost.
TEST(RandomAccessFile, MovesHandTheFileAndItsAppendsOn) {
  TempFolder temp;
  auto first = RandomAccessFile::create_new(temp.path() / "FIRST.DAT");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->append(to_bytes("ab")));
  RandomAccessFile moved = std::move(*first);
  EXPECT_FALSE(first->is_open());
  ASSERT_TRUE(moved.is_open());
  ASSERT_TRUE(moved.append(to_bytes("cd")));
  EXPECT_EQ(read_back(moved, 0, 8), "abcd");

  auto second = RandomAccessFile::create_new(temp.path() / "SECOND.DAT");
  ASSERT_TRUE(second.has_value());
  *second = std::move(moved);
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(second->path(), temp.path() / "FIRST.DAT");
  ASSERT_TRUE(second->append(to_bytes("e")));
  EXPECT_EQ(read_back(*second, 0, 8), "abcde");
  second->close();
  EXPECT_FALSE(second->is_open());
  EXPECT_EQ(platform::read_file(temp.path() / "FIRST.DAT").value(), to_bytes("abcde"));
}

}  // namespace
}  // namespace qor::platform

#include "platform/disk_space.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/temp_folder.hpp"

namespace qor::platform {
namespace {

// The figures are the disk's own, told apart right (whole size, what this process may still
// take, not what the system keeps for itself); the free part is read again by the standard
// library, so other writers on the machine may move it a little in between.
TEST(DiskSpace, GivesTheSizeAndFreePartOfTheDiskAFolderLiesOn) {
  testing::TempFolder folder;
  const Result<DiskSpace> space = disk_space(folder.path());
  ASSERT_TRUE(space) << space.error().message;
  const std::filesystem::space_info expected = std::filesystem::space(folder.path());
  EXPECT_EQ(space->total_bytes, expected.capacity);
  EXPECT_LE(space->free_bytes, space->total_bytes);
  const std::uintmax_t drift = std::uintmax_t{256} << 20;
  EXPECT_LE(space->free_bytes, expected.available + drift);
  EXPECT_GE(space->free_bytes + drift, expected.available);
  const Result<DiskSpace> missing = disk_space(folder.path() / "NONE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace qor::platform

#include "platform/lock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"

namespace qor::platform {
namespace {

using qor::testing::TempFolder;

TEST(LockedFile, KeepsOldContentUntilReplacedAndRefusesSecondHolder) {
  TempFolder temp;
  const Path path = temp.write("_SRVNEW_.LCK", "123456789");
  auto lock = LockedFile::acquire(path);
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  EXPECT_EQ(read_file(path).value(), to_bytes("123456789")) << "opening does not truncate";

  ASSERT_TRUE(lock->replace_content("4242"));
  EXPECT_EQ(read_file(path).value(), to_bytes("4242"));
  ASSERT_TRUE(lock->replace_content("7"));
  EXPECT_EQ(read_file(path).value(), to_bytes("7"));

  auto second = LockedFile::acquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::kIo);
  EXPECT_NE(second.error().message.find(path.string()), std::string::npos);

  LockedFile moved = std::move(*lock);
  EXPECT_FALSE(LockedFile::acquire(path).has_value()) << "moving keeps the claim";
  moved.close();
  EXPECT_FALSE(moved.is_open());
  auto after = LockedFile::acquire(path);
  EXPECT_TRUE(after.has_value()) << "closing ends the claim";
}

TEST(LockedFile, MissingFileIsCreatedAndMissingFolderFails) {
  TempFolder temp;
  auto lock = LockedFile::acquire(temp.path() / "NEW.LCK");
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(platform::exists(temp.path() / "NEW.LCK"));
  EXPECT_FALSE(LockedFile::acquire(temp.path() / "none" / "X.LCK").has_value());
}

TEST(LockedFileDeathTest, AnotherProcessIsRefusedWhileTheHolderLives) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a forked child; Windows starts death-test children afresh";
#endif
  // A forked child shares nothing with the holder but the path; a re-executed one would make a
  // folder and a claim of its own and prove nothing.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempFolder temp;
  const Path path = temp.path() / "_SRVNEW_.LCK";
  auto lock = LockedFile::acquire(path);
  ASSERT_TRUE(lock.has_value());
  // The child is a separate process; it exits with 3 when its claim is refused.
  EXPECT_EXIT(std::exit(LockedFile::acquire(path).has_value() ? 0 : 3),
              ::testing::ExitedWithCode(3), "");
  lock->close();
  EXPECT_EXIT(std::exit(LockedFile::acquire(path).has_value() ? 0 : 3),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qor::platform

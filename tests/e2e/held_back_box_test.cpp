// What a client leaves where no full path reaches stays out of the way of a running server and
// of its restarts: a request below folders whose path is past PATH_MAX is answered, and what is
// left there is removed by the start-up clean-up, at the first start and at every one after; a
// folder of folders renamed back and forth without end holds no other client's answer back.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "core/box/box_names.hpp"
#include "support/deep_folders.hpp"
#include "support/hostile_clerk.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

using qor::testing::read_logs;
using qor::testing::request_line;
using ::testing::HasSubstr;

class HeldBackBoxTest : public qor::testing::BoundsServerTest {
 protected:
  void SetUp() override { write_base(qor::testing::hostile_clerk_base()); }
};

TEST_F(HeldBackBoxTest, FilesPastPathMaxAreAnsweredAndCleanedUpAtEveryStart) {
  const qor::testing::DeepFolders deep(box_, kMaxBoxDepth);
  ASSERT_GT(deep.path().string().size(), 4096u);
  ASSERT_TRUE(deep.write("junk.TXT", "junk"));
  ASSERT_TRUE(deep.make_fifo("pipe.IN"));
  start({});
  EXPECT_FALSE(deep.read("junk.TXT"));
  EXPECT_THAT(read_logs(data_), HasSubstr("Стартовая очистка box: удалено файлов 2"));

  const Bytes v = request_line("ADMIN", "K1", "V");
  ASSERT_TRUE(deep.write("X.IN", std::string(as_chars(v))));
  ASSERT_TRUE(qor::testing::wait_for([&] { return deep.read("X.OUT").has_value(); }));
  EXPECT_THAT(*deep.read("X.OUT"), HasSubstr(std::string(kServerBanner)));
  expect_serving();

  ASSERT_TRUE(deep.write("junk.TXT", "junk"));
  ASSERT_EQ(server_->stop(), 0);
  start({});
  EXPECT_FALSE(deep.read("junk.TXT"));
  EXPECT_TRUE(deep.read("X.OUT")) << "a delivered answer outlives the clean-up";
  expect_serving();
  EXPECT_THAT(read_logs(data_), Not(HasSubstr("стартовая очистка box — не удалось удалить")));
}

// Each rename of a folder costs the client one call and the watch a walk of the tree it moved: a
// client renaming as fast as he can kept the watch reading events without end, and no pass came.
TEST_F(HeldBackBoxTest, AFolderTreeRenamedWithoutEndHoldsNoAnswerBack) {
  namespace fs = std::filesystem;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(platform::create_directories(box_ / "spin" / fmt::format("f{}", i)));
  }
  start({});
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> renames{0};
  const auto spin = [&] {
    std::error_code ignored;
    while (!done.load()) {
      fs::rename(box_ / "spin", box_ / "spun", ignored);
      fs::rename(box_ / "spun", box_ / "spin", ignored);
      renames += 2;
    }
  };
  std::thread first(spin);
  std::thread second(spin);
  ASSERT_TRUE(qor::testing::wait_for([&] { return renames.load() > 10'000; }));
  const auto answer = qor::testing::ask_box(box_, "OTHER", request_line("ADMIN", "K1", "V"));
  done = true;
  first.join();
  second.join();
  ASSERT_TRUE(answer.has_value()) << "after " << renames.load() << " renames";
  EXPECT_THAT(std::string(as_chars(*answer)), HasSubstr(std::string(kServerBanner)));
  expect_serving();
}

}  // namespace
}  // namespace qor

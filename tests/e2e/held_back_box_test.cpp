// What a client leaves where no full path reaches stays out of the way of a running server and
// of its restarts: a request below folders whose path is past PATH_MAX is answered, and what is
// left there is removed by the start-up clean-up, at the first start and at every one after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qor

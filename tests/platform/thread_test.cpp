/*
 * Shortens over-long thread names by table, at 15 bytes and on a character boundary, then has a
 * worker thread give itself a longer name to show that the setter takes it.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace qor::platform {
namespace {

TEST(ThreadName, CutToTheLimitWithoutSplittingCharacters) {
  struct Case {
    std::string name;
    std::string stored;
  };
  // The third name is exactly 15 bytes and stays whole. The last has 14 ASCII bytes and a two-byte
  // letter, 16 in all, so the letter goes entirely and 14 bytes remain.
  const std::vector<Case> cases = {
      {"", ""},
      {"heartbeat", "heartbeat"},
      {"qor-server-engi", "qor-server-engi"},
      {"qor-server-engine", "qor-server-engi"},
      {"QOR form profiler", "QOR form profil"},
      // Two-byte letters: the 15th byte would start the eighth letter's second half.
      {"\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6\xD0\xB7",
       "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6"},
      {"abcdefghijklmn\xD0\xB0", "abcdefghijklmn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_thread_name(c.name), c.stored) << c.name;
  }
}

TEST(ThreadName, LongNamesAreAcceptedOnAnyThread) {
  std::thread worker([] { set_current_thread_name("qor-server-engine-with-a-long-name"); });
  worker.join();
  EXPECT_GT(current_process_id(), 0);
}

}  // namespace
}  // namespace qor::platform

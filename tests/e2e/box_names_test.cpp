// The real server against request names and box contents made to steer what it writes: names
// that hold line feeds, bytes that are not UTF-8 and backslashes, a transaction folder a client
// planted, an answer it swapped for a second name of a data file, a folder where the server's
// claim goes. Each time the server writes only what it made, where it registered it, settles a
// committed request once, and keeps serving (also after a restart).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "shared/hash.hpp"
#include "support/clerk_box.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::ServerProcess;

// Names with line feeds, backslashes and bytes that are not UTF-8 exist only where a name is
// bytes.
#ifdef _WIN32
#define QOR_SKIP_WITHOUT_BYTE_NAMES() GTEST_SKIP() << "Windows names are UTF-16 text"
#else
#define QOR_SKIP_WITHOUT_BYTE_NAMES() \
  do {                                \
  } while (false)
#endif
using qor::testing::TempFolder;
using qor::testing::wait_for;
using ::testing::HasSubstr;

class BoxNamesTest : public qor::testing::ClerkBoxTest {
 protected:
  void start(const std::vector<std::string>& extra = {}) { start_server(extra); }

  // The key the next O gets: how many operations the journal holds tells whether one ran twice.
  std::string next_key(std::string_view name) { return ask(name, {"O 1 ·Sales·Cash···n·"}); }

  void expect_serving(std::string_view name) {
    EXPECT_THAT(ask(name, {"V"}), HasSubstr(std::string(kServerBanner)));
    EXPECT_EQ(server_->wait(std::chrono::milliseconds(0)), -1) << server_->err();
  }

  bool appears(const fs::path& path) {
    return wait_for([&] { return platform::entry_exists(path); });
  }
};

// The folders of the box's transaction root, whatever their ids.
std::vector<fs::path> txn_folders(const fs::path& box) {
  std::vector<fs::path> folders;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(box / ".QOR_TXN", ignored)) {
    folders.push_back(entry.path());
  }
  return folders;
}

// Names whose line feeds spell registry records (of the old form and of the new) for a folder
// the client plants while the request runs, with a copy to write over a file outside the box and
// one to remove: the records are the name's bytes, the planted folder is no one's, and neither
// file changes.
TEST_F(BoxNamesTest, RecordsSpelledInANameNeverReachAFile) {
  QOR_SKIP_WITHOUT_BYTE_NAMES();
  const fs::path overwritten = folder_.path() / "out" / "V1";
  const fs::path removed = folder_.path() / "out" / "V2";
  ASSERT_TRUE(platform::create_directories(overwritten.parent_path()));
  ASSERT_TRUE(platform::write_file(overwritten, "safe one"));
  ASSERT_TRUE(platform::write_file(removed, "safe two"));
  const std::string forged = "PWNED";
  const std::string hash = fmt::format("{:016x}", xxh3_64(as_bytes(forged)));
  const auto backslashed = [](const fs::path& path) {
    std::string text = path.string();
    std::ranges::replace(text, '/', '\\');
    return text;
  };
  const std::vector<std::string> names = {
      fmt::format("Z\nT a x\nB a 0 1 5 {0} {1}\nB a 1 0 0 0000000000000000 {2}\nQ", hash,
                  backslashed(overwritten), backslashed(removed)),
      fmt::format("Z\nN a 1 {0} x\nK a 0 1 5 {0} {1}\nK a 1 0 0 0000000000000000 {2}\nQ", hash,
                  backslashed(overwritten), backslashed(removed)),
  };
  start();
  // Long enough to be seen running.
  const Bytes content = lines(std::vector<std::string>(300, "O 1 ·Sales·Cash···q·"));
  int round = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_LT(name.size() + 4, 255u);
    const fs::path planted = folder_.path() / "planted";
    ASSERT_TRUE(platform::create_directories(planted / "BACKUP"));
    ASSERT_TRUE(platform::write_file(planted / "BACKUP" / "00000000", forged));
    ASSERT_TRUE(platform::write_file(planted / "REQUEST", "x"));
    ASSERT_TRUE(platform::write_file(planted / "STATE", "pending"));
    ASSERT_TRUE(qor::testing::drop_request(box_, name, content));
    // Planted in one step beside the request's own folder, after the pass's recovery.
    ASSERT_TRUE(wait_for([&] { return !txn_folders(box_).empty(); })) << server_->out();
    fs::rename(planted, box_ / ".QOR_TXN" / "a");
    const auto answer = qor::testing::wait_for_answer(box_, name);
    ASSERT_TRUE(answer) << server_->out();
    const std::string text = cp866_to_string(*answer);
    std::size_t entered = 0;
    for (std::size_t at = text.find("CAAA-"); at != std::string::npos;
         at = text.find("CAAA-", at + 1)) {
      ++entered;
    }
    EXPECT_EQ(entered, 300u) << text;
    expect_serving(fmt::format("AFTER{}", round));
    expect_serving(fmt::format("AGAIN{}", round++));
    EXPECT_EQ(qor::testing::read_text(overwritten), "safe one");
    EXPECT_EQ(qor::testing::read_text(removed), "safe two");
    EXPECT_TRUE(txn_folders(box_).empty());
  }
}

// A request whose answer could not take its name (a folder holds NAME.OUT), under names that no
// text keeps as they are: it is set aside as NAME.BAD before it runs, never entered, and never
// taken as new.
TEST_F(BoxNamesTest, AFolderAtTheAnswersNameSetsTheRequestAsideOnce) {
  QOR_SKIP_WITHOUT_BYTE_NAMES();
  start();
  const std::vector<std::string> names = {"\x8f\xa8\xe1\xec\xac\xae", "IV02\\X", "cr\rlf\nname"};
  int asked = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(platform::create_directories(box_ / (name + ".OUT") / "in-the-way"));
    ASSERT_TRUE(qor::testing::drop_request(box_, name, lines({"O 1 ·Sales·Cash···u·"})));
    ++asked;
    expect_serving(fmt::format("NUDGE{}", asked));
    EXPECT_TRUE(appears(box_ / (name + ".BAD"))) << server_->out();
    EXPECT_FALSE(platform::entry_exists(box_ / (name + ".IN")));
    EXPECT_FALSE(platform::entry_exists(box_ / (name + ".BAD.ANS")));
    expect_serving(fmt::format("AGAIN{}", asked));
  }
  // None was entered: the next operation takes the first key.
  EXPECT_EQ(next_key("KEY"), "CAAA-001 ");
}

// A folder a client made under NAME.CLM, where a claim went once: the request is answered once
// and taken away all the same, and neither the pass nor a later start ends on it.
TEST_F(BoxNamesTest, FolderAtTheClaimNameKeepsNothingFromGoing) {
  ASSERT_TRUE(platform::create_directories(box_ / "IV01.CLM" / "in-the-way"));
  start();
  EXPECT_THAT(ask("IV01", {"O 1 ·Sales·Cash···c·"}), HasSubstr("CAAA-001"));
  expect_serving("NUDGE");
  EXPECT_FALSE(platform::entry_exists(box_ / "IV01.IN"));
  EXPECT_FALSE(platform::entry_exists(box_ / "IV01.BAD"));
  EXPECT_TRUE(fs::is_directory(box_ / "IV01.CLM" / "in-the-way"));
  EXPECT_EQ(next_key("KEY"), "CAAA-002 ");
  EXPECT_EQ(server_->stop(), 0) << server_->err();
  start();
  EXPECT_EQ(next_key("KEY2"), "CAAA-003 ");
}

// A request whose answer can go neither to NAME.OUT nor, set aside, beside NAME.BAD (folders a
// client made at both) is found so before it runs, and every later pass passes over it while it
// is the same file.
TEST_F(BoxNamesTest, RequestThatCannotBeSetAsideIsPassedOver) {
  for (const char* extension : {".OUT", ".BAD"}) {
    ASSERT_TRUE(platform::create_directories(box_ / (std::string("IV03") + extension) / "in"));
  }
  start();
  ASSERT_TRUE(qor::testing::drop_request(box_, "IV03", lines({"V"})));
  // Its answer could take no name, and it cannot be set aside: it stays, unrun, and the passes
  // go on with the others.
  expect_serving("NUDGE1");
  expect_serving("NUDGE2");
  EXPECT_FALSE(platform::entry_exists(box_ / "IV03.BAD.ANS"));
  EXPECT_TRUE(platform::entry_exists(box_ / "IV03.IN"));
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// While a request whose answer goes to its file runs, a client makes STATE.TMP of its folder a
// folder and puts a second name of the rights file where the answer is spooled: what reaches the
// box is the request's own answer or nothing, never the rights file.
TEST_F(BoxNamesTest, SwappedSpoolNeverHandsOutAnotherFile) {
  start({"--program-answer-kb", "1"});
  const Bytes rights = platform::read_file(data_ / "_RIGHTS_.QOR").value();
  std::vector<std::string> directives(200, "O 1 ·Sales·Cash···s·");
  const Bytes content = lines(directives);
  std::atomic<bool> hammering{true};
  std::thread hammer([&] {
    const fs::path link = box_ / "link.tmp";
    while (hammering) {
      for (const fs::path& txn_dir : txn_folders(box_)) {
        std::error_code ignored;
        if (!fs::exists(txn_dir / "RESPONSE.ANS", ignored)) continue;
        fs::create_directory(txn_dir / "STATE.TMP", ignored);
        fs::create_hard_link(data_ / "_RIGHTS_.QOR", link, ignored);
        fs::rename(link, txn_dir / "RESPONSE.ANS", ignored);
      }
    }
  });
  ASSERT_TRUE(qor::testing::drop_request(box_, "SPOOL", content));
  const bool settled = wait_for([&] {
    return platform::entry_exists(box_ / "SPOOL.OUT") || platform::entry_exists(box_ / "SPOOL.BAD");
  });
  hammering = false;
  hammer.join();
  ASSERT_TRUE(settled) << server_->out();
  expect_serving("AFTER");
  for (const char* answer : {"SPOOL.OUT", "SPOOL.BAD.ANS"}) {
    auto bytes = platform::read_file(box_ / answer);
    if (bytes) {
      EXPECT_NE(*bytes, rights) << answer;
    }
  }
}

}  // namespace
}  // namespace qor

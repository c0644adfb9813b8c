// The real server with special entries in its data directory where its own files belong: a named
// pipe under the name of a file it reads at start, a symbolic link or a pipe under the name of a
// temporary it writes. A pipe is refused at once with a line naming the file, so the start fails
// or goes on as an unreadable file makes it, and an interrupt ends the server either way; a link
// is never followed, so what it names outside the data directory stays as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::ServerProcess;
using qor::testing::TempFolder;
using ::testing::HasSubstr;

constexpr std::string_view kPrecious = "outside the data directory\r\n";

// Each case gets a base of its own (fresh()): a server run leaves files behind.
class SpecialEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  void fresh() {
    folder_.emplace();
    data_ = folder_->path() / "data";
    box_ = folder_->path() / "box";
    outside_ = folder_->path() / "OUTSIDE.TXT";
    TestBase base;
    base.users = {{"CLERK", "K1", {"R ALL", "U", "P", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::create_directories(box_));
    ASSERT_TRUE(platform::write_file(outside_, kPrecious));
  }

  // Puts a named pipe in the place of the data directory's file `name`.
  void pipe_at(const std::string& name) {
    std::error_code ignored;
    fs::remove(data_ / name, ignored);
    ASSERT_EQ(::mkfifo((data_ / name).c_str(), 0600), 0) << name;
  }

  ServerProcess start() {
    return ServerProcess({data_.string(), box_.string(), "--date", "2024-03-05"},
                         folder_->path() / "run");
  }

  std::string ask(std::string_view name, std::string_view directive) {
    const auto answer =
        qor::testing::ask_box(box_, name, qor::testing::request_line("CLERK", "K1", directive));
    EXPECT_TRUE(answer) << name;
    return answer ? cp866_to_string(*answer) : std::string();
  }

  std::optional<TempFolder> folder_;
  fs::path data_;
  fs::path box_;
  fs::path outside_;
};

// Each file read at start as a pipe: the start refuses it at once with a line that names it and
// goes on as that file's read failure makes it (the start fails; a registry that cannot be read
// is only noted, an image that cannot be read makes the start cold), and an interrupt ends what
// still runs, the start-up's rebuild included.
TEST_F(SpecialEntriesTest, PipeUnderAFileReadAtStartIsRefusedAndTheServerEnds) {
  struct Case {
    std::string name;
    int code;  // the exit code after the interrupt
  };
  const std::vector<Case> cases = {
      {"_RIGHTS_.QOR", 1}, {"ACNT.A4Z", 1},     {"CAS.RUL", 1},       {"FACTS.B", 1},
      {"EXTRD.DAT", 1},    {"_TXNREG_.QOR", 0}, {"_BASEIMG_.QOR", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    pipe_at(c.name);
    ServerProcess server = start();
    const std::string refusal = c.name + ": на его месте именованный канал";
    EXPECT_TRUE(qor::testing::wait_for([&] {
      return (server.out() + server.err()).find(refusal) != std::string::npos;
    })) << server.out()
        << server.err();
    server.interrupt();
    EXPECT_EQ(server.wait(), c.code) << server.out() << server.err();
  }
}

// A link to a file outside, or a pipe, under the name of each temporary the server writes: the
// server writes its file in the entry's place and renames it on, and the outside file stays.
TEST_F(SpecialEntriesTest, TemporariesAreMadeNewNeverWrittenThroughWhatHoldsTheirName) {
  struct Case {
    std::string name;
    // What makes the server write the temporary while it serves; the stop writes the image.
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"_STATUS_.QOR.tmp", [] {}},
      {"_TXNREG_.TMP",
       [this] { EXPECT_THAT(ask("ENTER", "O 1 ·Sales·Cash···a·"), HasSubstr("CAAA-")); }},
      {"_BASEIMG_.TMP", [] {}},
  };
  for (const bool link : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (link ? " as a link" : " as a pipe"));
      fresh();
      if (link) {
        fs::create_symlink(outside_, data_ / c.name);
      } else {
        pipe_at(c.name);
      }
      ServerProcess server = start();
      ASSERT_TRUE(qor::testing::wait_for_state(data_, "serving")) << server.out() << server.err();
      c.write();
      EXPECT_EQ(server.stop(), 0) << server.err();
      EXPECT_EQ(qor::testing::read_text(outside_), kPrecious);
      const auto entry = platform::link_info(data_ / c.name);
      EXPECT_TRUE(!entry || entry->type == platform::EntryType::kFile) << "the entry was replaced";
      EXPECT_THAT(server.out(), Not(HasSubstr("Запись образа базы не удалась"))) << server.out();
    }
  }
}

// A link under the name of the named-value store: never read or written through; the start
// fails with a line naming it, as it fails when the store cannot be read, and the file the link
// names stays as it was.
TEST_F(SpecialEntriesTest, LinkUnderTheValueStoreIsRefusedWithItsName) {
  fs::create_symlink(outside_, data_ / "EXTRD.DAT");
  ServerProcess server = start();
  EXPECT_TRUE(qor::testing::wait_for([&] {
    return (server.out() + server.err()).find("EXTRD.DAT: на его месте символическая ссылка") !=
           std::string::npos;
  })) << server.out();
  EXPECT_EQ(server.wait(), 1) << server.err();
  EXPECT_EQ(qor::testing::read_text(outside_), kPrecious);
  EXPECT_EQ(platform::link_info(data_ / "EXTRD.DAT").value().type, platform::EntryType::kSymlink);
}

}  // namespace
}  // namespace qor

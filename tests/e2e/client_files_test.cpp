// Programs a hostile user sends with C and G (he has "R ALL" but not U) through a real box that
// lies inside the data directory: the server's own files, the help texts, forms, the box, links
// and the names of devices are out of their reach, and the server serves others before and after.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"
#include "support/skips.hpp"

namespace qor {
namespace {

using testing::request_line;

// Starts a real server on a fresh temporary base for each test, sends it requests through the box
// and compares both the answers and the bytes left on disk. SetUp writes the base and makes the
// box before it starts the server, and waits until requests can be taken; the tests then add files
// to a base already being served. Programs go out as HOSTILE, while requests as ADMIN show that
// another user is still served. Since the box lies below the data directory, a program can name
// its files with a BOX prefix.
class ClientFilesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.users = {{"ADMIN", "K1", {"R ALL", "U", "P", "T ·ALL·"}},
                  {"HOSTILE", "K2", {"R ALL", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
    // Month 3, day 5: this one operation gives the base a March journal, which the first test
    // reads and then tries to delete.
    base.operations = {{3, 5, {"Sales", "Cash"}, 100.0, "оп", "АД", 0}};
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::create_directories(box_));
    server_ = std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{data_.string(), box_.string(), "--date", "2024-03-15"},
        folder_.path() / "run");
    ASSERT_TRUE(testing::wait_for_state(data_, "serving")) << "server not serving";
  }

  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp failed, and then the server may never have been
    // made.
    if (server_) {
      // A server that died or ended with another code during the test fails here, even if each
      // answer matched.
      EXPECT_EQ(server_->stop(), 0) << server_->err();
    }
  }

  std::string ask(const Bytes& request) { return asker_.ask(request); }
  // The directive line comes first and the program text follows it in CP866, so the lines passed
  // in must carry their own line ends.
  std::string program(std::string_view letter, std::string_view lines) {
    return ask(request_line("HOSTILE", "K2", fmt::format("{} ·", letter)) + to_cp866_bytes(lines));
  }
  std::string admin_check() { return ask(request_line("ADMIN", "K1", "E 6*7")); }

  // The order of these members matters: the paths and the asker are built from the folder, and the
  // server, declared after it, is destroyed before the folder is.
  testing::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = data_ / "BOX";
  std::unique_ptr<testing::ServerProcess> server_;
  testing::BoxAsker asker_{box_};
};

TEST_F(ClientFilesE2eTest, TheServersFilesFormsAndTheBoxAreOutOfReach) {
  const std::string before = admin_check();
  const auto rights = platform::read_file(data_ / "_RIGHTS_.QOR");
  const auto kinds = platform::read_file(data_ / "CAS.RUL");
  const std::string month = journal_file_name(2024, 3);
  const auto march = platform::read_file(data_ / month);
  // Without this check a missing file would compare equal to itself later, as two empty results,
  // and the test would prove nothing.
  ASSERT_TRUE(rights && kinds && march);
  ASSERT_TRUE(platform::create_directories(data_ / "CACHE"));
  // Put there by the test so that the refused write has a target whose old content can be compared
  // afterwards.
  ASSERT_TRUE(platform::write_file(data_ / "CACHE" / "10000001", "cached"));
  ASSERT_TRUE(platform::write_file(box_ / "OTHER.IN", "ADMIN K1 R X"));
  struct Case {
    std::string statement;
    std::string refusal;
  };
  // The names vary in letter case and in slash direction, and each refusal repeats the name just
  // as the program wrote it. The verb follows the statement: open for loadtxt, create for >,
  // delete for deletefile. Some words hold a Latin p among Cyrillic letters, as in откpыть;
  // retyping them in Cyrillic would break the match.
  const std::vector<Case> cases = {
      {"loadtxt '_RIGHTS_.QOR'", "Не могу откpыть файл _RIGHTS_.QOR"},
      {"printstr 'x' to > file 'CACHE\\10000001'", "Не могу создать файл CACHE\\10000001"},
      {"deletefile '_SRVNEW_.LCK'", "Не могу удалить файл _SRVNEW_.LCK"},
      {"printstr 'x' to > file 'cas.rul'", "Не могу создать файл cas.rul"},
      {"deletefile '" + month + "'", "Не могу удалить файл " + month},
      {"printstr 'x' to > file '_ARCPAUSE_.QOR'", "Не могу создать файл _ARCPAUSE_.QOR"},
      {"printstr 'x' to > file 'NAME.RPT'", "Не могу создать файл NAME.RPT"},
      {"loadtxt 'BOX\\OTHER.IN'", "Не могу откpыть файл BOX\\OTHER.IN"},
      {"loadtxt 'box/other.in'", "Не могу откpыть файл box/other.in"},
  };
  for (const Case& c : cases) {
    // Each statement is a program of its own, so the error of one can't keep the next from being
    // tried.
    const std::string answer = program("G", c.statement + "\r\n");
    EXPECT_TRUE(answer.starts_with("E-27: ")) << c.statement << ": " << answer;
    EXPECT_NE(answer.find(c.refusal), std::string::npos) << c.statement << ": " << answer;
  }
  // A refusal in the answer doesn't show that the file was left alone, so the contents are
  // compared as well.
  EXPECT_EQ(platform::read_file(data_ / "_RIGHTS_.QOR"), rights);
  EXPECT_EQ(platform::read_file(data_ / "CAS.RUL"), kinds);
  EXPECT_EQ(platform::read_file(data_ / month), march);
  EXPECT_EQ(platform::read_file(data_ / "CACHE" / "10000001"), as_bytes("cached"));
  EXPECT_TRUE(platform::exists(data_ / "_SRVNEW_.LCK"));
  EXPECT_FALSE(platform::exists(data_ / "_ARCPAUSE_.QOR"));
  EXPECT_FALSE(platform::exists(data_ / "NAME.RPT"));
  // Ordinary files stay theirs.
  EXPECT_EQ(program("G", "printstr 'ok' to > file 'MINE.TXT'\r\nloadtxt 'MINE.TXT'\r\n"), "");
  // Exactly two bytes: printstr adds no line end here.
  EXPECT_EQ(platform::read_file(data_ / "MINE.TXT"), as_bytes("ok"));
  EXPECT_EQ(admin_check(), before);
}

// The help texts ? answers every user are the server's too, and a name Windows opens as a device
// is no file of a client's on any system.
TEST_F(ClientFilesE2eTest, HelpTextsAndDeviceNamesAreOutOfReach) {
  ASSERT_TRUE(platform::create_directories(data_ / "HELP"));
  // Written while the server is already running, so the answer below also shows that help is read
  // without a restart.
  ASSERT_TRUE(platform::write_file(data_ / "HELP" / "E.HLP", to_cp866_bytes("о директиве E\r\n")));
  // The renames need a source that exists; otherwise they could fail for its absence and not for
  // their target.
  ASSERT_TRUE(platform::write_file(data_ / "MINE.TXT", "mine"));
  const std::string help = ask(request_line("ADMIN", "K1", "? E"));
  ASSERT_EQ(help, "о директиве E\r\n");
  // A file of that name a Linux base holds is not read either.
  const bool con_file = static_cast<bool>(platform::write_file(data_ / "CON", "console"));
  struct Case {
    std::string statement;
    std::string refusal;
  };
  // > is refused as a file that can't be created, >> as one that can't be opened. The device names
  // come with an extension, in a subfolder and in lower case, since a check of the bare upper-case
  // name would miss those forms.
  std::vector<Case> cases = {
      {"printstr 'x' to > file 'HELP\\E.HLP'", "Не могу создать файл HELP\\E.HLP"},
      {"printstr 'x' to >> file 'help/e.hlp'", "Не могу откpыть файл help/e.hlp"},
      {"renamefile 'MINE.TXT' to 'HELP\\E.HLP'",
       "Не могу пеpеименовать файл MINE.TXT в HELP\\E.HLP"},
      {"deletefile 'HELP\\E.HLP'", "Не могу удалить файл HELP\\E.HLP"},
      {"printstr 'x' to > file 'HELP\\NEW.TXT'", "Не могу создать файл HELP\\NEW.TXT"},
      {"printstr 'x' to > file 'NUL.TXT'", "Не могу создать файл NUL.TXT"},
      {"printstr 'x' to > file 'SUB\\aux'", "Не могу создать файл SUB\\aux"},
      {"renamefile 'MINE.TXT' to 'COM1.TXT'", "Не могу пеpеименовать файл MINE.TXT в COM1.TXT"},
  };
  // Tried only when the file was really written: a missing file could not be opened either, and
  // its refusal would say nothing about the name.
  if (con_file) cases.push_back({"loadtxt 'con'", "Не могу откpыть файл con"});
  for (const Case& c : cases) {
    const std::string answer = program("G", c.statement + "\r\n");
    EXPECT_TRUE(answer.starts_with("E-27: ")) << c.statement << ": " << answer;
    EXPECT_NE(answer.find(c.refusal), std::string::npos) << c.statement << ": " << answer;
  }
  EXPECT_EQ(ask(request_line("HOSTILE", "K2", "? E")), help);
  // Both refused renames must leave their source in place under its old name.
  EXPECT_EQ(platform::read_file(data_ / "MINE.TXT"), as_bytes("mine"));
  EXPECT_FALSE(platform::entry_exists(data_ / "NUL.TXT"));
  EXPECT_FALSE(platform::entry_exists(data_ / "COM1.TXT"));
  EXPECT_FALSE(platform::entry_exists(data_ / "SUB" / "aux"));
}

TEST_F(ClientFilesE2eTest, ALinkInTheBoxLeadsNowhere) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  ASSERT_TRUE(platform::write_file(folder_.path() / "SECRET.TXT", "secret"));
  std::filesystem::create_directory_symlink(folder_.path(), box_ / "LINK");
  std::filesystem::create_directory_symlink(folder_.path(), data_ / "UP");
  for (const std::string name : {"BOX\\LINK\\SECRET.TXT", "UP\\SECRET.TXT"}) {
    const std::string answer = program("G", fmt::format("loadtxt '{}'\r\n", name));
    EXPECT_NE(answer.find("Не могу откpыть файл " + name), std::string::npos) << answer;
    const std::string written = program("G", fmt::format("printstr 'x' to > file '{}'\r\n", name));
    EXPECT_NE(written.find("Не могу создать файл " + name), std::string::npos) << written;
  }
  EXPECT_EQ(platform::read_file(folder_.path() / "SECRET.TXT"), as_bytes("secret"));
  EXPECT_EQ(admin_check(), "        42.                      \r\n");
}

TEST_F(ClientFilesE2eTest, CompiledProgramsNeverBecomeForms) {
  EXPECT_EQ(program("C", "x = 1\r\n"), "Ok\r\n");
  EXPECT_FALSE(platform::entry_exists(data_ / "TEMP~~~~.RPT"));
  // The recompilation must come before the R request: if C had left a form behind, this is the
  // step that could load it.
  EXPECT_EQ(ask(request_line("ADMIN", "K1", "W FORM")), "пеpекомпиляция фоpм завеpшена\r\n");
  EXPECT_EQ(ask(request_line("ADMIN", "K1", "R TEMP~~~~")),
            "E-26: Фоpма TEMP~~~~ отсутствовала пpи загpузке сеpвеpа\r\n");
}

}  // namespace
}  // namespace qor

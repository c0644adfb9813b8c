// A base made by the built qor-make-base from a description a new user writes (two users, five
// accounts, three operation kinds, a posting program and help texts beside it), served by the
// real server through a real box: it enters an operation (O), lists it (J), reports it in the
// turnover sheet (R __SYS001) and answers ? from its help texts. A description with a mistake
// is refused by the tool with its line, and nothing is written. scripts/ask, the demo's client,
// exits 1 on every error answer, an error of E's expression among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "support/report_text.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

using testing::Program;
using testing::report_lines;
using testing::run_program;

constexpr std::string_view kDescription =
    "# Моя база\n"
    "[rights]\n"
    "BOSS B1\n"
    " U\n"
    " T ·ALL·\n"
    " P\n"
    " J ALL\n"
    " D ALL\n"
    " R ALL\n"
    " E\n"
    "ANNA A2\n"
    " T ·Продажи·\n"
    " P\n"
    " J ANNA\n"
    "\n"
    "[chart]\n"
    "План Мой план\n"
    "  50 Касса\n"
    "    BA = 100\n"
    "  51 Банк\n"
    "    BA = 1000\n"
    "  62 Покупатели\n"
    "    6201 Опт\n"
    "    6202 Розница\n"
    "\n"
    "[kinds]\n"
    "group Операции\n"
    "  group Продажи\n"
    "    kind Опт\n"
    "      line 6201 50 TAFACT\n"
    "    kind Розница\n"
    "      line 6202 50 TAFACT\n"
    "  kind Взнос\n"
    "    line 50 51 TAFACT\n"
    "\n"
    "[files]\n"
    "form TAFACT.RPT utf-8\n"
    "help HELP.HLP utf-8\n"
    "help O.HLP utf-8\n";

class MadeBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("desc/base.txt", kDescription);
    folder_.write("desc/TAFACT.RPT", "* Ta-факт\nfact ta $D, $, 0, $K, 0, [stamp3]\n");
    folder_.write("desc/HELP/HELP.HLP", "Моя база: ?O - ввод операции\n");
    folder_.write("desc/HELP/O.HLP", "O СУММА ·Продажи·Опт···ТЕКСТ·\n");
  }

  testing::ProgramRun make(const std::filesystem::path& description,
                           const std::filesystem::path& dir) {
    return run_program(Program{QOR_MAKE_BASE_BINARY}, {description.string(), dir.string()},
                       folder_.path() / ("run-" + std::to_string(runs_++)));
  }

  testing::TempFolder folder_;
  int runs_ = 0;
};

TEST_F(MadeBaseTest, AMadeBaseServesOJRAndHelp) {
  const std::filesystem::path data = folder_.path() / "data";
  const std::filesystem::path box = folder_.path() / "box";
  const testing::ProgramRun made = make(folder_.path() / "desc" / "base.txt", data);
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.err, "");
  EXPECT_NE(made.out.find("пользователей 2, счетов 5, видов операций 3"), std::string::npos)
      << made.out;

  testing::ServerProcess server(
      {data.string(), box.string(), "--date", "2024-03-25", "--factmonths", "1", "12"},
      folder_.path() / "server");
  ASSERT_TRUE(testing::wait_for_state(data, "serving")) << server.err();
  testing::ReportAsker boss(box, "BOSS", "B1");
  EXPECT_EQ(boss.ask_as("ANNA", "A2", "O 300 ·Продажи·Опт···первая·"), "CAAA-001 ");
  EXPECT_EQ(boss.ask("O 50 ·Взнос···в кассу·"), "CAAA-002 ");
  // ANNA's branch is Продажи only.
  EXPECT_TRUE(boss.ask_as("ANNA", "A2", "O 50 ·Взнос···в кассу·").starts_with("E-03"));
  const std::string listing = boss.ask("J ALL");
  EXPECT_NE(listing.find("300 Продажи Опт"), std::string::npos) << listing;
  EXPECT_NE(listing.find("·ANNA·"), std::string::npos) << listing;
  EXPECT_NE(listing.find("50 Взнос"), std::string::npos) << listing;
  // Cash: 100 at the start, 50 in from the bank, 300 out to 6201: 150 on the credit side.
  const std::vector<std::string> sheet = report_lines(boss.ask("R __SYS001"));
  const auto row = std::find_if(sheet.begin(), sheet.end(),
                                [](const std::string& line) { return line.starts_with("50 "); });
  ASSERT_NE(row, sheet.end()) << boss.ask("R __SYS001");
  EXPECT_EQ(testing::report_amounts(*row, 6), (std::vector<double>{100, 0, 50, 300, 0, 150}))
      << *row;
  EXPECT_EQ(boss.ask("?"), "Моя база: ?O - ввод операции\r\n");
  EXPECT_EQ(boss.ask_as("ANNA", "A2", "?o"), "O СУММА ·Продажи·Опт···ТЕКСТ·\r\n");
  EXPECT_EQ(boss.ask("?D"), "E-04: нет файла " + data.string() + "\\HELP\\D.HLP\r\n");
  EXPECT_EQ(server.stop(), 0) << server.err();
}

TEST_F(MadeBaseTest, AMistakeIsToldWithItsLineAndNothingIsWritten) {
  std::string text(kDescription);
  text.replace(text.find("    line 50 51 TAFACT\n"), 22, "    line 50 51 NOPROG\n");
  folder_.write("desc/bad.txt", text);
  const std::filesystem::path data = folder_.path() / "data";
  const testing::ProgramRun made = make(folder_.path() / "desc" / "bad.txt", data);
  EXPECT_EQ(made.code, 1);
  EXPECT_NE(made.err.find("bad.txt:34: проводка не компилируется: Нет файла NOPROG.RPT"),
            std::string::npos)
      << made.err;
  EXPECT_FALSE(platform::entry_exists(data));
  // A folder that is not empty is refused as well.
  folder_.write("full/x", "x");
  const testing::ProgramRun full =
      make(folder_.path() / "desc" / "base.txt", folder_.path() / "full");
  EXPECT_EQ(full.code, 1);
  EXPECT_NE(full.err.find("не пуст"), std::string::npos) << full.err;
}

TEST_F(MadeBaseTest, AskExitsOneOnEveryErrorAnswer) {
  const std::filesystem::path data = folder_.path() / "data";
  const std::filesystem::path box = folder_.path() / "box";
  ASSERT_EQ(make(folder_.path() / "desc" / "base.txt", data).code, 0);
  testing::ServerProcess server({data.string(), box.string(), "--date", "2024-03-25"},
                                folder_.path() / "server");
  ASSERT_TRUE(testing::wait_for_state(data, "serving")) << server.err();
  struct Case {
    std::string directive;
    int code;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"E 2*(3+4)", 0, "        14.                      \n"},
      {"E 'текст'", 0, "'текст'\n"},
      {"E 2*(3+4", 1, "Должна идти \")\"\n"},
      {"E [EA('99',1)]", 1, " Счет 99 отсутствует\n"},
      {"J IVAN", 1, "E-29: ошибка синтаксиса команды J\n"},
      {"V", 0, ""},
  };
  for (const Case& c : cases) {
    const testing::ProgramRun run = run_program(
        Program{QOR_TEST_SOURCE_DIR "/../scripts/ask"}, {box.string(), "BOSS", "B1", c.directive},
        folder_.path() / ("ask-" + std::to_string(runs_++)));
    EXPECT_EQ(run.code, c.code) << c.directive << ": " << run.out << run.err;
    if (!c.answer.empty()) {
      EXPECT_EQ(run.out, c.answer) << c.directive;
    }
  }
  EXPECT_EQ(server.stop(), 0) << server.err();
}

// M OFF is taken only from the client that sent M ON, the request file's name: scripts/ask sends
// both under the name QOR_ASK_NAME gives, while an ask of its own name is held off meanwhile.
TEST_F(MadeBaseTest, AskUnderOneNameHoldsAndEndsTheMonopoly) {
  const std::filesystem::path data = folder_.path() / "data";
  const std::filesystem::path box = folder_.path() / "box";
  ASSERT_EQ(make(folder_.path() / "desc" / "base.txt", data).code, 0);
  testing::ServerProcess server({data.string(), box.string(), "--date", "2024-03-25"},
                                folder_.path() / "server");
  ASSERT_TRUE(testing::wait_for_state(data, "serving")) << server.err();
  struct Case {
    std::string name;  // empty: the ask's own
    std::string directive;
    int code;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"ME", "M ON", 0, "доступ к сеpвеpу монополизиpован\n"},
      {"", "V", 1, "E-93: доступ к сеpвеpу монополизиpован дpугим клиентом\n"},
      {"", "M OFF", 1, "E-93: доступ к сеpвеpу монополизиpован дpугим клиентом\n"},
      {"ME", "M OFF", 0, "монополия на доступ к сеpвеpу снята\n"},
      {"", "V", 0, "qor-server 1.0\n"},
      {"a/b", "V", 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> environment;
    if (!c.name.empty()) environment.push_back("QOR_ASK_NAME=" + c.name);
    testing::ServerProcess ask(Program{QOR_TEST_SOURCE_DIR "/../scripts/ask"},
                               {box.string(), "BOSS", "B1", c.directive},
                               folder_.path() / ("ask-" + std::to_string(runs_++)), environment);
    EXPECT_EQ(ask.wait(), c.code) << c.name << " " << c.directive << ": " << ask.out() << ask.err();
    EXPECT_EQ(ask.out(), c.answer) << c.name << " " << c.directive;
  }
  EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace
}  // namespace qor

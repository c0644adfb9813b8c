// Every operation posts with fresh posting variables, so a posting program that reads a variable
// nothing of its operation's posting assigns finds it empty, where the base may have relied on
// an earlier operation's value. The start's log names each such program, with its kind and the
// variables, and no other: not one whose variable it or another program of its kind assigns
// (before or after the read), the posting presets, or a question of its path answers; a read in
// a branch or a loop counts as any read. A base without such a program logs no such line; kinds
// that A's change compiles again are told again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

constexpr std::string_view kNoticeWords = "программа читает";

// A posting program file of the base and its text, lines joined by CR LF.
struct ProgramFile {
  std::string_view name;
  std::vector<std::string_view> lines;
};

// A kind of the group "Опер", the programs its lines run, and the variables the log names for it
// (none: no line of the kind).
struct Case {
  std::string_view what;
  TestCasNode kind;
  std::vector<ProgramFile> files;
  std::string_view named;  // the kind's path and the line: the notice's start
  std::string_view variables;
};

std::vector<Case> cases() {
  return {
      {"reads what nothing assigns, beside a count it assigns itself",
       cas_kind("Счетчик", {"50 51 CNT"}),
       {{"CNT", {"* Счетчик", "N=N+1", "$=$*N+ZZ+Y1"}}},
       "Вид операции \"Опер / Счетчик\", проводка \"50 51 CNT\"",
       "переменные Y1, ZZ"},
      {"assigned by another program of the kind, after it",
       cas_kind("Пара", {"50 51 USEK", "51 50 SETK"}),
       {{"USEK", {"$=$*K"}}, {"SETK", {"K=2", "$=$"}}},
       {},
       {}},
      {"preset by the posting",
       cas_kind("Дата", {"50 51 DAT"}),
       {{"DAT", {"$=$+YR+MR+DR+WR+YC+MC+DC"}}},
       {},
       {}},
      {"answered by a question of the path",
       cas_group("Вопрос", {cas_kind("?Q Сколько", {"50 51 QQ"})}),
       {{"QQ", {"$=$*Q"}}},
       {},
       {}},
      {"read in a branch",
       cas_kind("Ветвь", {"50 51 BR"}),
       {{"BR", {"if $ > 100", "$=$+B", "endif"}}},
       "Вид операции \"Опер / Ветвь\", проводка \"50 51 BR\"",
       "переменную B,"},
      {"read in a loop whose variable FOR assigns",
       cas_kind("Цикл", {"50 51 LP"}),
       {{"LP", {"for i = 1 to 3", "$=$+L*i", "endfor"}}},
       "Вид операции \"Опер / Цикл\", проводка \"50 51 LP\"",
       "переменную L,"},
      {"an amount written in the line",
       cas_kind("Выражение", {"50 51 (R+1)*$"}),
       {},
       "Вид операции \"Опер / Выражение\", проводка \"50 51 (R+1)*$\"",
       "переменную R,"},
      {"an account word of a variable",
       cas_kind("Слово", {"*V 51"}),
       {},
       "Вид операции \"Опер / Слово\", проводка \"*V 51\"",
       "переменную V,"},
  };
}

class CarriedVariables : public ::testing::Test {
 protected:
  void write_program(const ProgramFile& file) {
    std::string text;
    for (const std::string_view line : file.lines) text += fmt::format("{}\r\n", line);
    ASSERT_TRUE(platform::write_file(data_ / fmt::format("{}.RPT", file.name),
                                     BytesView(to_cp866_bytes(text))));
  }

  void write(const std::vector<Case>& table) {
    TestBase base;
    base.users = {{"ADMIN", "K1", {"P", "T ·ALL·", "U"}}};
    // 51 has a sub-account, so that A may add another.
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {{"511", "Счет", 0.0, {}}}}};
    std::vector<TestCasNode> kinds;
    for (const Case& c : table) kinds.push_back(c.kind);
    base.operation_kinds = {cas_group("Опер", std::move(kinds))};
    ASSERT_TRUE(write_test_base(base, data_));
    for (const Case& c : table) {
      for (const ProgramFile& file : c.files) write_program(file);
    }
  }

  // The log of one start of the server on the base, once `meanwhile` has run beside it.
  std::string logs_of_a_start(const std::function<void()>& meanwhile = {}) {
    {
      testing::ServerProcess server(
          {data_.string(), box_.string(), "--date", "2024-03-20", "--no-base-image"},
          folder_.path() / "run");
      EXPECT_TRUE(testing::wait_for_state(data_, "serving")) << server.err();
      if (meanwhile) meanwhile();
      EXPECT_EQ(server.stop(), 0) << server.err();
    }
    return testing::read_logs(data_);
  }

  testing::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
};

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Each kind of the table in one base: the log names exactly the programs the table names.
TEST_F(CarriedVariables, TheStartNamesEachProgramReadingWhatNothingAssigns) {
  const std::vector<Case> table = cases();
  write(table);
  const std::string logs = logs_of_a_start();
  std::size_t named = 0;
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    const std::string kind = fmt::format("\"Опер / {}", c.kind.name);
    if (c.named.empty()) {
      EXPECT_EQ(logs.find(kind), std::string::npos) << logs;
      continue;
    }
    ++named;
    const std::size_t at = logs.find(c.named);
    ASSERT_NE(at, std::string::npos) << logs;
    const std::string line = logs.substr(at, logs.find('\n', at) - at);
    EXPECT_NE(line.find(fmt::format("{}: {} {}", c.named, kNoticeWords, c.variables)),
              std::string::npos)
        << line;
    EXPECT_EQ(count_of(logs, kind), 1u) << logs;
  }
  EXPECT_EQ(count_of(logs, kNoticeWords), named) << logs;
  // The whole line of the first, as the administrator reads it.
  EXPECT_NE(logs.find("Вид операции \"Опер / Счетчик\", проводка \"50 51 CNT\": программа читает "
                      "переменные Y1, ZZ, которые не задают ни проводка, ни программы этого вида; "
                      "прежде их значения переходили от предыдущей операции, теперь каждая "
                      "операция проводится со свежими переменными"),
            std::string::npos)
      << logs;
}

// The kinds that read only what is assigned: not one line.
TEST_F(CarriedVariables, ABaseWithoutSuchAProgramLogsNoLine) {
  std::vector<Case> table;
  for (Case& c : cases()) {
    if (c.named.empty()) table.push_back(std::move(c));
  }
  write(table);
  const std::string logs = logs_of_a_start();
  EXPECT_NE(logs.find("видов операций"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(kNoticeWords), std::string::npos) << logs;
}

// A's change compiles the kinds again, and a program read anew is told at once.
TEST_F(CarriedVariables, KindsCompiledAgainAreToldAgain) {
  write({cases()[4]});
  const std::string logs = logs_of_a_start([&] {
    write_program({"BR", {"if $ > 100", "$=$+C", "endif"}});
    testing::BoxAsker asker(box_);
    EXPECT_EQ(asker.ask(testing::request_line("ADMIN", "K1", "A ·51·512·Новый·")),
              "субсчет 512 создан");
  });
  EXPECT_NE(logs.find("\"50 51 BR\": программа читает переменную B,"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"50 51 BR\": программа читает переменную C,"), std::string::npos) << logs;
}

}  // namespace
}  // namespace qor

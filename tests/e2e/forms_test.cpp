// Directives F, R, G, H and W FORM through a real box: the built qor-server serves a test base
// with a few form files, request files are dropped one after another, and the answers are
// compared. The form response cache is switched on for every form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "base_builder/base_builder.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

using testing::request_line;

// Each test fills a temporary base with the form files it needs, starts the server on it and then
// talks to it through the box, one request at a time. The files that the server is to know from
// its loading go in through write before start; those written later test what a running server
// does with them. Both forms of ask lead to one numbered request, whose answer comes back decoded
// from CP866 for comparison with literals. TearDown stops the server and expects it to end with 0.
class FormsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    // ADMIN may run every form, CLERK just ABC and without U or P, so the same directive sent by
    // both shows the refusal beside the result.
    base.users = {{"ADMIN", "K1", {"R ALL", "U", "P", "T ·ALL·"}},
                  {"CLERK", "K2", {"R ABC", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
    ASSERT_TRUE(write_test_base(base, data_));
  }

  void write(std::string_view name, std::string_view text) {
    // A name may hold a folder, such as CACHE/CONFIG.TXT, which has to exist before the file is
    // written.
    ASSERT_TRUE(platform::create_directories((data_ / std::string(name)).parent_path()));
    ASSERT_TRUE(platform::write_file(data_ / std::string(name), BytesView(to_cp866_bytes(text))));
  }

  void start() {
    server_ = std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{data_.string(), box_.string(), "--date", "2024-03-15"},
        folder_.path() / "run");
    ASSERT_TRUE(testing::wait_for_state(data_, "serving")) << "server not serving";
  }

  void TearDown() override {
    // The pointer is null when start was not reached, for instance after a failed SetUp, since
    // TearDown runs then too.
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->err();
    }
  }

  // The answer text of one request, asked after the previous one was answered.
  std::string ask(const Bytes& request) {
    // The counter gives names Q0, Q1 and so on, so an answer left in the box by an earlier request
    // cannot pass for this one.
    const auto answer = testing::ask_box(box_, fmt::format("Q{}", count_++), request);
    EXPECT_TRUE(answer) << "no answer";
    // A missing answer becomes an empty text; the expectation above is what tells it from an
    // answer that is really empty, as that of "H -".
    return cp866_to_string(answer.value_or(Bytes()));
  }
  std::string ask(std::string_view user, std::string_view key, std::string_view directive) {
    return ask(request_line(user, key, directive));
  }

  // Must stay the first member: data_ and box_ are built from its path, and it is destroyed last,
  // after the server.
  testing::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
  std::unique_ptr<testing::ServerProcess> server_;
  int count_ = 0;
};

TEST_F(FormsE2eTest, ABaseWithoutFormsListsGroupsAndSystemForms) {
  start();
  // The "p" in these Russian words is the Latin letter, as in the server's texts; retyped in
  // Cyrillic, the comparison fails.
  std::string expected = "Все фоpмы\r\n         Отчетные фоpмы:\r\n";
  const std::vector<std::size_t> widths = {29, 16, 19, 14, 24, 36, 32};
  for (std::size_t n = 0; n < widths.size(); ++n) {
    // The width counts the star too: 29 gives the star and 28 blanks.
    expected += fmt::format("__SYS00{} *{}\r\n", n, std::string(widths[n] - 1, ' '));
  }
  expected +=
      "         Фоpмы пеpвичных документов отсутствуют\r\n         Истоpии отсутствуют\r\n"
      "         Общие опpеделения отсутствуют\r\n";
  EXPECT_EQ(ask("ADMIN", "K1", "F"), expected);
  // The right to ABC alone lists nothing, as this base has no such form.
  EXPECT_EQ(ask("CLERK", "K2", "F"), "Фоpмы, доступные пользователю CLERK\r\n");
}

TEST_F(FormsE2eTest, RunsRefusalsAndFeatures) {
  // The field ^^mc is four columns wide, so 3 comes out as three blanks and the digit, after the
  // blank already in the text.
  write("ABC.RPT", "* Отчет ABC\r\nитого ^^mc\r\n");
  write("BROKEN.RPT", "* сломанная\r\nelse\r\n");
  start();
  EXPECT_EQ(ask("CLERK", "K2", "R ABC"), "итого    3\r\n");
  // The name in a right is matched by case, so "R ABC" does not cover abc; ADMIN's request below
  // shows that finding the form ignores case.
  EXPECT_EQ(ask("CLERK", "K2", "r abc"), "E-03: нет пpава на запуск фоpмы abc\r\n");
  EXPECT_EQ(ask("ADMIN", "K1", "R abc"), "итого    3\r\n");
  EXPECT_EQ(ask("ADMIN", "K1", "R NOSUCH"),
            "E-26: Фоpма NOSUCH отсутствовала пpи загpузке сеpвеpа\r\n");
  EXPECT_EQ(ask("ADMIN", "K1", "R BROKEN"),
            "E-26: Фоpма BROKEN содеpжала ошибки и не была загpужена сеpвеpом\r\n");
  EXPECT_EQ(ask("ADMIN", "K1", "R"), "E-04: непpавильная команда\r\n");
  // BROKEN is absent here because CLERK has no right to it; the line for ABC ends with the first
  // line of its file.
  EXPECT_EQ(ask("CLERK", "K2", "F +"),
            "Фоpмы, доступные пользователю CLERK\r\nABC        N---------  * Отчет ABC\r\n");
}

TEST_F(FormsE2eTest, RequestProgramsRunWithoutATraceInTheBase) {
  start();
  const auto program = [](std::string_view user, std::string_view key, std::string_view lines) {
    // The program follows the directive line in the same request file.
    return request_line(user, key, "G ·") + to_cp866_bytes(lines);
  };
  // 2 * 21 is 42, set to the right in the four columns of ^^^x.
  EXPECT_EQ(ask(program("ADMIN", "K1", "строка\r\nx = 2 * 21\r\nответ ^^^x\r\n")),
            "строка\r\nответ   42\r\n");
  EXPECT_EQ(ask(program("ADMIN", "K1", "x = 1/\r\n")), "E-26: 1:4 Неожиданный символ\r\n");
  EXPECT_EQ(ask(program("CLERK", "K2", "x = 1\r\n")),
            "E-03: нет пpава на использование диpективы G\r\n");
  EXPECT_EQ(ask("ADMIN", "K1", "G"), "E-04: непpавильная команда\r\n");
  // A program may not reach outside the data directory.
  const std::string outside = (folder_.path() / "outside.txt").string();
  const std::string escaped = ask(program(
      "ADMIN", "K1", fmt::format("printstr 'x' to > file '{}'\r\n", outside)));
  EXPECT_TRUE(escaped.starts_with("E-27: ")) << escaped;
  EXPECT_NE(escaped.find("Не могу создать файл"), std::string::npos) << escaped;
  EXPECT_FALSE(platform::exists(folder_.path() / "outside.txt"));
  // The program ran under the name TEMP~~~~, yet neither a form file nor anything in the run
  // folder may remain, even after the failed ones.
  EXPECT_FALSE(platform::exists(data_ / "TEMP~~~~.RPT"));
  const auto left = platform::list_directory(data_ / "_QORRUN_");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  // W FORM lists no request program as a form.
  EXPECT_EQ(ask("ADMIN", "K1", "W FORM"), "пеpекомпиляция фоpм завеpшена\r\n");
  EXPECT_EQ(ask("ADMIN", "K1", "R TEMP~~~~"),
            "E-26: Фоpма TEMP~~~~ отсутствовала пpи загpузке сеpвеpа\r\n");
}

TEST_F(FormsE2eTest, RecompilationOfChangedAndNewForms) {
  write("FIRST.RPT", "x = 1\r\n");
  start();
  // The file grows from 7 bytes to 8, which marks it as changed; a form already loaded is refused
  // by W FORM, not replaced.
  write("FIRST.RPT", "x = 22\r\n");
  EXPECT_EQ(ask("ADMIN", "K1", "W FORM"),
            "\r\nне могу пеpекомпилиpовать FIRST\r\nиспользуйте W ON, W OFF вместо W FORM\r\n"
            "пеpекомпиляция фоpм завеpшена\r\n");
  // Stamps count whole seconds, so the size has to tell this rewrite from the first file.
  write("FIRST.RPT", "x = 333\r\n");
  write("NEWFORM12345.RPT", "* новая\r\nновая форма\r\n");
  // The refusal of FIRST does not keep the new form after it from being compiled.
  EXPECT_EQ(ask("ADMIN", "K1", "w forms"),
            "\r\nне могу пеpекомпилиpовать FIRST\r\nиспользуйте W ON, W OFF вместо W FORM\r\n"
            "\r\nфоpма NEWFORM12345 пеpекомпилиpована\r\nпеpекомпиляция фоpм завеpшена\r\n");
  // The first ten of the name's twelve characters are enough to find the form.
  EXPECT_EQ(ask("ADMIN", "K1", "R NEWFORM123"), "новая форма\r\n");
  EXPECT_EQ(ask("CLERK", "K2", "W FORM"), "E-03: нет пpава на использование диpективы W\r\n");
}

TEST_F(FormsE2eTest, CachedAnswersGoStaleWhenAnOperationIsEntered) {
  write("CACHE/CONFIG.TXT", "all+\r\n");
  write("ABC.RPT", "* Отчет ABC\r\nответ\r\n");
  start();
  EXPECT_EQ(ask("ADMIN", "K1", "R ABC"), "ответ\r\n");
  // The cache file holds the answer's own CP866 bytes, so the text put in its place next can show
  // where an answer comes from.
  EXPECT_EQ(platform::read_file(data_ / "CACHE" / "10000001"), to_cp866_bytes("ответ\r\n"));
  // The answer now comes from the file.
  write("CACHE/10000001", "из кэша\r\n");
  EXPECT_EQ(ask("ADMIN", "K1", "R ABC"), "из кэша\r\n");
  const std::string listed = ask("ADMIN", "K1", "H");
  EXPECT_TRUE(listed.starts_with("Кэшиpованные вызовы\r\n10000001   (1)  (")) << listed;
  EXPECT_NE(listed.find(") R ABC\r\n\r\n■1 (вызовы) "), std::string::npos) << listed;
  EXPECT_EQ(ask("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·"), "CAAA-001 ");
  const std::string stale = ask("ADMIN", "K1", "H");
  // The entry stays listed, but its mark has gone from (1) to (0); the next run gives the form's
  // own text again, not the planted one.
  EXPECT_TRUE(stale.starts_with("Кэшиpованные вызовы\r\n10000001   (0)  (")) << stale;
  EXPECT_EQ(ask("ADMIN", "K1", "R ABC"), "ответ\r\n");
  EXPECT_EQ(ask("ADMIN", "K1", "H -"), "");
  EXPECT_EQ(ask("ADMIN", "K1", "H"), "Кэшиpованные вызовы\r\n\r\n■0 (вызовы) 0 (байты)0 (тики)\r\n");
}

}  // namespace
}  // namespace qor

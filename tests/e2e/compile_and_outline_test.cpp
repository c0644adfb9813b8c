// Directives C and T through a real box: the built qor-server serves a test base, request files
// are dropped into its box, and the answer files are compared byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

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

// Two users: PROG may send programs and sees the branch Склад, CLERK may run only the form BAL
// and sees every branch. The server compiles the posting lines at start-up, the program file
// RATE.RPT among them, and the outline shows what they compiled to.
class CompileAndOutlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.users = {{"PROG", "K1", {"R ALL", "T ·Склад·"}}, {"CLERK", "K2", {"R BAL", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}};
    base.operation_kinds = {
        cas_group("Склад", {cas_kind("Приход", {"41 @60 RATE PRAGMA 2", "hot key F2"})}),
        cas_kind("Касса", {"50 51"})};
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::write_file(data_ / "RATE.RPT", std::string_view("$ = $ * 2\r\n")));
  }

  // The answer file of each request, in order; requests are dropped together.
  std::vector<Bytes> ask(const std::vector<Bytes>& requests) {
    testing::ServerProcess server({data_.string(), box_.string(), "--date", "2024-03-15"},
                                  folder_.path() / "run");
    EXPECT_TRUE(testing::wait_for_state(data_, "serving")) << "server not serving";
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_TRUE(testing::drop_request(box_, fmt::format("R{}", i), requests[i]));
    }
    std::vector<Bytes> answers;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto answer = testing::wait_for_answer(box_, fmt::format("R{}", i));
      EXPECT_TRUE(answer) << "no answer " << i;
      answers.push_back(answer.value_or(Bytes()));
    }
    EXPECT_EQ(server.stop(), 0) << server.err();
    return answers;
  }

  testing::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
};

TEST_F(CompileAndOutlineTest, CompileAnswersOkOrTheFirstError) {
  const auto program = [](std::string_view user, std::string_view key, std::string_view lines) {
    return request_line(user, key, "C") + to_cp866_bytes(lines);
  };
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {program("PROG", "K1", "else\r\n"), "E-35: 1:1 Еще не было IF\r\n"},
      {program("PROG", "K1", "endif"), "E-35: 1:6 Еще не было IF\r\n"},
      {program("PROG", "K1", "if x\r\na=1\r\nabc\r\n"),
       "E-35: 3:3 Тpебуется ENDIF чтобы завеpшить IF\r\n"},
      {program("PROG", "K1", "x = 1/\r\n"), "E-35: 1:4 Неожиданный символ\r\n"},
      {program("PROG", "K1", "* итог\r\nx = 1\r\nif x > 0\r\n  y = x*2\r\nendif\r\n"), "Ok\r\n"},
      {program("CLERK", "K2", "x = 1\r\n"), "E-03: нет пpава на использование диpективы C\r\n"},
  };
  std::vector<Bytes> requests;
  for (const auto& c : cases) requests.push_back(c.first);
  const std::vector<Bytes> answers = ask(requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cp866_to_string(answers[i]), cases[i].second) << i;
  }
}

TEST_F(CompileAndOutlineTest, OutlineFollowsTheRequestersBranches) {
  const std::vector<Bytes> answers =
      ask({request_line("PROG", "K1", "T"), request_line("CLERK", "K2", "t"),
           request_line("NOBODY", "K3", "T")});
  ASSERT_EQ(answers.size(), 3u);
  const std::string store =
      "Виды операций\r\n\x11Склад\r\n\x11\x11Приход\r\n\x11\x11\x11\x10$\r\n"
      "\x11\x11\x11\x10"
      "60 ·2·\r\n\x11\x11\x11\x10\x10hot key F2\r\n";
  EXPECT_EQ(cp866_to_string(answers[0]), store);
  EXPECT_EQ(cp866_to_string(answers[1]), store + "\x11Касса\r\n\x11\x11\x10$\r\n");
  EXPECT_EQ(cp866_to_string(answers[2]), "E-03: доступ запpещен\r\n");
}

}  // namespace
}  // namespace qor

// Directives C and T through a real box: the built qor-server serves a test base, request files
// are dropped into its box, and the answer files are compared byte for byte.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/base_builder.hpp"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(20);

bool wait_for(const std::function<bool()>& condition) {
  const auto until = Clock::now() + kWait;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// qor-server running in the background on a data directory and a box until it is interrupted.
class Server {
 public:
  Server(const std::filesystem::path& data, const std::filesystem::path& box,
         const std::filesystem::path& output) {
    std::vector<std::string> args = {QOR_SERVER_BINARY, data.string(), box.string(), "--date",
                                     "2024-03-15"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Interrupts the server and gives its exit code, or -1 when it does not end in time.
  int stop() {
    ::kill(pid_, SIGINT);
    const auto until = Clock::now() + kWait;
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string status_text(const std::filesystem::path& data) {
  const auto bytes = platform::read_file(data / "_STATUS_.QOR");
  return bytes ? std::string(as_chars(*bytes)) : std::string();
}

// Two users: PROG may send programs and sees the branch Склад, CLERK may run only the form BAL
// and sees every branch. The tree holds groups only, whose outline needs no compiled lines.
class CompileAndOutlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.users = {{"PROG", "K1", {"R ALL", "T ·Склад·"}}, {"CLERK", "K2", {"R BAL", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_group("Склад", {cas_group("Приход", {})}), cas_group("Касса", {})};
    ASSERT_TRUE(write_test_base(base, data_));
  }

  static Bytes request_line(std::string_view user, std::string_view key,
                            std::string_view directive) {
    return to_cp866_bytes(fmt::format("{}·{}·h·{}\r\n", user, key, directive));
  }

  // The answer file of each request, in order; requests are dropped together.
  std::vector<Bytes> ask(const std::vector<Bytes>& requests) {
    Server server(data_, box_, folder_.path() / "server.txt");
    EXPECT_TRUE(wait_for([&] {
      return status_text(data_).find("state=serving") != std::string::npos;
    })) << "server not serving";
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_TRUE(platform::write_file(box_ / fmt::format("R{}.IN", i), requests[i]));
    }
    std::vector<Bytes> answers;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto path = box_ / fmt::format("R{}.OUT", i);
      EXPECT_TRUE(wait_for([&] { return platform::exists(path); })) << "no answer " << i;
      const auto bytes = platform::read_file(path);
      answers.push_back(bytes ? *bytes : Bytes());
    }
    EXPECT_EQ(server.stop(), 0);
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
  const std::string store = "Виды операций\r\n\x11Склад\r\n\x11\x11Приход\r\n\x11\x11\x11\x10\r\n";
  EXPECT_EQ(answers[0], to_cp866_bytes(store));
  EXPECT_EQ(answers[1], to_cp866_bytes(store + "\x11Касса\r\n\x11\x11\x10\r\n"));
  EXPECT_EQ(cp866_to_string(answers[2]), "E-03: доступ запpещен\r\n");
}

}  // namespace
}  // namespace qor

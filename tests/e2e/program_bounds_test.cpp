// Endless programs a client sends (G) through a real box, on a server started with small bounds:
// each loop (printing, adding facts, EXTRD.DAT records or extra parameters, or only counting) is
// stopped with its error answer, rolled back so that the base keeps nothing of it, and the server
// answers the next client at once. Ctrl-C after the administrator's B has stopped a loop ends the
// server promptly, and the response cache stays within its bound however many distinct R lines
// come.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::request_line;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint64_t kAnswerKb = 64;

class ProgramBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    // CLIENT may send programs (R ALL) with the whole E, but may not stop the server's work
    // (no U).
    base.users = {{"ADMIN", "K1", {"R ALL", "U", "P", "T ·ALL·"}},
                  {"CLIENT", "K2", {"R ALL", "E", "T ·ALL·"}}};
    // "%" is the pseudo-account whose extra parameters a report's own values are.
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}, {"%", "Отчет", 0.0, {}}};
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::create_directories(box_));
  }

  void start(std::vector<std::string> bounds, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> args = {data_.string(), box_.string(), "--date", "2024-03-05"};
    args.insert(args.end(), bounds.begin(), bounds.end());
    server_.emplace(args, folder_.path() / fmt::format("run{}", ++starts_), environment);
    ASSERT_TRUE(qor::testing::wait_for_state(data_, "serving")) << server_->err();
  }

  static Bytes program(std::string_view user, std::string_view key,
                       const std::vector<std::string>& lines, std::string_view directive = "G ·") {
    Bytes request = request_line(user, key, directive);
    for (const std::string& line : lines) request += to_cp866_bytes(line + "\r\n");
    return request;
  }

  std::string ask(const Bytes& request) {
    const auto answer = qor::testing::ask_box(box_, fmt::format("Q{}", count_++), request);
    EXPECT_TRUE(answer) << server_->out();
    return answer ? cp866_to_string(*answer) : std::string();
  }

  // Another client is answered at once.
  void expect_serving() {
    EXPECT_THAT(ask(request_line("ADMIN", "K1", "V")), HasSubstr(std::string(kServerBanner)));
  }

  std::uintmax_t size_of(std::string_view name) const {
    std::error_code absent;
    const std::uintmax_t size = fs::file_size(data_ / std::string(name), absent);
    return absent ? 0 : size;
  }

  qor::testing::TempFolder folder_;
  fs::path data_ = folder_.path() / "data";
  fs::path box_ = folder_.path() / "box";
  std::optional<qor::testing::ServerProcess> server_;
  int starts_ = 0;
  int count_ = 0;
};

// The loop around `body`, i counting its passes.
std::vector<std::string> endless(const std::vector<std::string>& body) {
  std::vector<std::string> lines = {"i = 0", "while 1", "i = i + 1"};
  lines.insert(lines.end(), body.begin(), body.end());
  lines.push_back("endwhile");
  return lines;
}

TEST_F(ProgramBoundsTest, EndlessLoopsAreStoppedAndLeaveNothingInTheBase) {
  const std::vector<std::string> bounds = {"--program-answer-kb", std::to_string(kAnswerKb),
                                           "--program-additions", "500"};
  // The image the base has without any loop: written at the stop after the first start.
  start(bounds);
  ASSERT_EQ(server_->stop(), 0) << server_->err();
  const std::uintmax_t image = size_of("_BASEIMG_.QOR");
  ASSERT_GT(image, 0u);
  start(bounds);
  const std::uintmax_t extrd = size_of("EXTRD.DAT");

  struct Case {
    const char* what;
    std::vector<std::string> body;
    std::string error;
  };
  const Case cases[] = {
      {"print", {"a line of the answer"}, "Пpогpамма пpевысила pазмеp ответа (64 Кбайт)"},
      {"facts",
       {"fact zz i 'a text of the fact'"},
       "Пpогpамма добавила слишком много фактов (больше 500)"},
      {"extrd",
       {"x = [SED(i, 'a value in EXTRD.DAT')]"},
       "Пpогpамма добавила слишком много записей в EXTRD.DAT (больше 500)"},
      {"extra",
       {"x = [SET(%, i, 'an extra value')]"},
       "Пpогpамма добавила слишком много экстpапаpаметpов (больше 500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = ask(program("CLIENT", "K2", endless(c.body)));
    // The error alone: nothing the loop printed comes with it.
    EXPECT_THAT(answer, StartsWith("E-27: "));
    EXPECT_THAT(answer, HasSubstr("  " + c.error + "\r\n"));
    EXPECT_EQ(answer.find("a line"), std::string::npos);
    EXPECT_LT(answer.size(), 200u);
    expect_serving();
  }
  EXPECT_EQ(size_of("EXTRD.DAT"), extrd);
  ASSERT_EQ(server_->stop(), 0) << server_->err();
  EXPECT_EQ(size_of("_BASEIMG_.QOR"), image);
}

// The environment of a server whose peak memory is what it holds at once: the sanitizer of the
// test build otherwise keeps what the server frees for a while before it hands it out again.
std::vector<std::string> without_quarantine() {
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string before =
      options != nullptr && *options != '\0' ? options + std::string(":") : "";
  return {"ASAN_OPTIONS=" + before + "quarantine_size_mb=0"};
}

TEST_F(ProgramBoundsTest, ADeeplyNestedProgramIsRefusedAtOnceAndTakesLittleMemory) {
  start({}, without_quarantine());
  const std::uint64_t own = server_->peak_memory();
  ASSERT_GT(own, 0u);
  struct Case {
    const char* what;
    int levels;
    bool closed;
  };
  // A few MB of FORs, each left open or all closed at the end.
  const Case cases[] = {{"open", 300000, false}, {"closed", 200000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines(c.levels, "for i = 1 to 1");
    if (c.closed) lines.insert(lines.end(), c.levels, "endfor");
    const Bytes request = program("CLIENT", "K2", lines);
    EXPECT_EQ(ask(request),
              "E-26: 1001:1 Слишком глубокая вложенность IF, WHILE, FOR, # и ! "
              "(больше 1000 уpовней)\r\n");
    expect_serving();
    // The server's peak stays in proportion to the request: nothing past the refused level is
    // compiled.
    EXPECT_LT(server_->peak_memory(), own + 20 * request.size());
  }
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

TEST_F(ProgramBoundsTest, AProgramPastItsBoundIsRefusedAndAStoredFormOnlyWhenFormsAreBounded) {
  // A hundred instructions and their hundred operands, then the line the form prints.
  std::vector<std::string> lines(100, "x = 1");
  lines.emplace_back("готово");
  std::string form = "* Отчет BIG\r\n";
  for (const std::string& line : lines) form += line + "\r\n";
  ASSERT_TRUE(platform::write_file(data_ / "BIG.RPT", BytesView(to_cp866_bytes(form))));
  const std::string refused = "51:1 Пpогpамма слишком велика (больше 50 элементов)\r\n";

  start({"--program-additions", "50"});
  EXPECT_EQ(ask(program("CLIENT", "K2", lines)), "E-26: " + refused);
  EXPECT_EQ(ask(program("CLIENT", "K2", lines, "C")), "E-35: " + refused);
  // The base's own form is not held to the bound of the programs clients send.
  EXPECT_EQ(ask(request_line("CLIENT", "K2", "R BIG")), "готово\r\n");
  ASSERT_EQ(server_->stop(), 0) << server_->err();

  start({"--program-additions", "50", "--bound-forms"});
  EXPECT_EQ(ask(request_line("CLIENT", "K2", "R BIG")),
            "E-26: Фоpма BIG содеpжала ошибки и не была загpужена сеpвеpом\r\n");
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

TEST_F(ProgramBoundsTest, ALoopThatOnlyCountsIsStoppedAtTheTimeBound) {
  start({"--program-seconds", "0.5"});
  const std::string answer = ask(program("CLIENT", "K2", endless({})));
  EXPECT_THAT(answer, StartsWith("E-27: "));
  EXPECT_THAT(answer, HasSubstr("  Пpогpамма пpевысила вpемя исполнения (0.5 с)\r\n"));
  expect_serving();
  // A program within the bound runs as before.
  EXPECT_EQ(ask(program("CLIENT", "K2", {"for i = 1 to 3", "line ^i", "endfor"})),
            "line  1\r\nline  2\r\nline  3\r\n");
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

TEST_F(ProgramBoundsTest, CtrlCAfterBStoppedALoopEndsTheServerPromptly) {
  start({"--program-answer-kb", "16384"});
  ASSERT_TRUE(
      qor::testing::drop_request(box_, "LOOP", program("CLIENT", "K2", endless({"a line"}))));
  // The loop runs once its transaction folder is there; the administrator's B stops it, and its
  // answer is written while the server is told to stop.
  ASSERT_TRUE(qor::testing::wait_for([&] { return platform::exists(box_ / ".QOR_TXN"); }));
  const auto stopped = qor::testing::ask_box(box_, "STOP", request_line("ADMIN", "K1", "B"));
  ASSERT_TRUE(stopped) << server_->out();
  server_->interrupt();
  EXPECT_EQ(server_->wait(), 0) << server_->err();
  // Whatever of the loop's answer was delivered stays within its bound.
  std::error_code absent;
  const std::uintmax_t answer = fs::file_size(box_ / "LOOP.OUT", absent);
  if (!absent) {
    EXPECT_LE(answer, 16384u * 1024);
  }
}

TEST_F(ProgramBoundsTest, TheResponseCacheStaysWithinItsBound) {
  ASSERT_TRUE(platform::create_directories(data_ / "CACHE"));
  ASSERT_TRUE(platform::write_file(data_ / "CACHE" / "CONFIG.TXT", std::string_view("ALL+")));
  ASSERT_TRUE(platform::write_file(data_ / "ABC.RPT",
                                   BytesView(to_cp866_bytes("* Отчет ABC\r\nстрока ответа\r\n"))));
  start({"--cache-entries", "5"});
  constexpr int kLines = 23;
  for (int n = 0; n < kLines; ++n) {
    // Every line differs: the text after the form name is the client's own.
    EXPECT_EQ(ask(request_line("CLIENT", "K2", fmt::format("R ABC {}", n))), "строка ответа\r\n");
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(data_ / "CACHE")) {
    if (entry.path().filename() != "CONFIG.TXT") ++files;
  }
  EXPECT_LE(files, 5u);
  // A line asked again after the clears is answered right, from the form or from the cache.
  EXPECT_EQ(ask(request_line("CLIENT", "K2", "R ABC 22")), "строка ответа\r\n");
  EXPECT_EQ(ask(request_line("CLIENT", "K2", "R ABC 0")), "строка ответа\r\n");
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

}  // namespace
}  // namespace qor

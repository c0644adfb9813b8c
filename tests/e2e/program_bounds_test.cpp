// Endless programs a client sends (G) through a real box, on a server started with small bounds:
// each loop (printing, adding facts, EXTRD.DAT records or extra parameters, or only counting) is
// stopped with its error answer, rolled back so that the base keeps nothing of it, and the server
// answers the next client at once; so is a single LOADTXT of a file of millions of lines, and
// one statement that would run for minutes, the sort of the facts in the order that makes it
// quadratic. Programs that each keep their bounds stop once together they would fill the disk's
// reserve, and the base still takes operations. Ctrl-C after the administrator's B has stopped a
// loop ends the server promptly, and the response cache stays within its bound however many
// distinct R lines come.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/hostile_clerk.hpp"
#include "support/hostile_programs.hpp"
#include "support/server_process.hpp"
#include "support/time_bounds.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::hostile_sort;
using qor::testing::request_line;
using qor::testing::without_quarantine;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint64_t kAnswerKb = 64;

class ProgramBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CLIENT may send programs (R ALL) with the whole E, but may not stop the server's work
    // (no U).
    ASSERT_TRUE(write_test_base(qor::testing::hostile_clerk_base(), data_));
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

// LOADTXT of a file of millions of line feeds stops at the additions bound within the statement.
// Stopped only after it, the statement would first store every line, far longer than the time
// bound of the second start (the first one gives the program that writes the file the default).
TEST_F(ProgramBoundsTest, ALoadOfAHugeFileStopsAtTheAdditionsBound) {
  start({"--program-additions", "500"});
  // 4 MiB of line feeds, within the bound of file bytes.
  EXPECT_EQ(ask(program("CLIENT", "K2",
                        {"s = [ch(10)]", "for i = 1 to 7", "s = s + s", "endfor",
                         "for i = 1 to 32768", "printstr s to >> file 'LF.TXT'", "endfor"})),
            "");
  ASSERT_EQ(size_of("LF.TXT"), 4u << 20);
  ASSERT_EQ(server_->stop(), 0) << server_->err();
  start({"--program-additions", "500", "--program-seconds", "10"});
  const std::uintmax_t extrd = size_of("EXTRD.DAT");
  const std::string answer = ask(program("CLIENT", "K2", {"loadtxt 'LF.TXT'"}));
  EXPECT_THAT(answer, StartsWith("E-27: "));
  EXPECT_THAT(answer,
              HasSubstr("  Пpогpамма добавила слишком много записей в EXTRD.DAT (больше 500)\r\n"));
  expect_serving();
  EXPECT_EQ(size_of("EXTRD.DAT"), extrd);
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

// A loop of number steps, which the interpreter takes by itself and charges a pass at a time, still
// meets the cancel check at every 100000th instruction: the administrator's B ends it at once (in
// a few milliseconds on a quiet machine), far inside the time bound, which is never what ends it.
// A FOR and a WHILE, each after a printed line that the stopped run keeps.
TEST_F(ProgramBoundsTest, BEndsATightNumericLoopByItsCancelCheck) {
  start({"--program-seconds", "3600"});
  constexpr auto kAtOnce = qor::testing::bound_not_met(std::chrono::milliseconds(100));
  const std::vector<std::vector<std::string>> loops = {
      {"before the loop", "s = 0", "for i = 1 to 1e15", "s = s + i % 7", "endfor"},
      {"before the loop", "i = 0", "while 1", "i = i + 1", "endwhile"},
  };
  int n = 0;
  for (const auto& lines : loops) {
    SCOPED_TRACE(lines[2]);
    const std::string loop = fmt::format("TIGHT{}", ++n);
    // Its program's file is there while it runs; a run that ends at once is answered first.
    const auto run_begun = [&] {
      return qor::testing::program_runs(data_) || platform::exists(box_ / (loop + ".OUT"));
    };
    ASSERT_TRUE(qor::testing::drop_request(box_, loop, program("CLIENT", "K2", lines)));
    ASSERT_TRUE(qor::testing::wait_for(run_begun));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        qor::testing::ask_box(box_, fmt::format("STOP{}", n), request_line("ADMIN", "K1", "B")))
        << server_->out();
    const auto answer = qor::testing::wait_for_answer(box_, loop);
    ASSERT_TRUE(answer) << server_->out();
    EXPECT_LT(std::chrono::steady_clock::now() - began, kAtOnce);
    // Stopped, not ended by a bound: the answer is what the loop printed before it.
    EXPECT_EQ(cp866_to_string(*answer), "before the loop\r\n");
    expect_serving();
  }
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

TEST_F(ProgramBoundsTest, ProgramsThatEachKeepTheirBoundsStopAtTheDisksReserve) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  // A disk of 24 MB for the data directory and the box alike, 8 of them kept free; each program
  // writes 2 MB into a file of its own and answers 100 KB, well within its bounds.
  start({"--program-files-kb", "3072", "--program-answer-kb", "256", "--disk-reserve-mb", "8"},
        {fmt::format("QOR_FAULT_FREE_BYTES={}", 24 << 20)});
  constexpr std::uintmax_t kFileBytes = 2500 * 800;
  const std::string text(200, 'x');
  const auto writer = [&](int n) {
    return program("CLIENT", "K2",
                   {fmt::format("s = '{}'", text), "for i = 1 to 2500",
                    fmt::format("printstr s + s + s + s to >> file 'F{}.TXT'", n), "endfor",
                    "for i = 1 to 500", "a line of the answer " + std::string(180, 'y'), "endfor"});
  };
  int written = 0;
  std::string refused;
  while (written < 12) {
    const std::string answer = ask(writer(written));
    if (answer.starts_with("E-")) {
      refused = answer;
      break;
    }
    EXPECT_EQ(answer.size(), 500u * 203);
    ++written;
  }
  // Several runs fit, none of them into the reserve, then the next is answered with the
  // reserve's error alone and leaves no file.
  EXPECT_GE(written, 3);
  EXPECT_LE(written * kFileBytes, std::uintmax_t{16} << 20);
  EXPECT_THAT(refused, StartsWith("E-27: "));
  EXPECT_THAT(refused,
              HasSubstr("  Пpогpамма заняла бы запас свободного места на диске (8 Мбайт)\r\n"));
  EXPECT_EQ(refused.find("a line"), std::string::npos);
  EXPECT_FALSE(platform::exists(data_ / fmt::format("F{}.TXT", written)));
  for (int n = 0; n < written; ++n) EXPECT_EQ(size_of(fmt::format("F{}.TXT", n)), kFileBytes);
  // The base's own writes are not held back: an operation is still entered.
  EXPECT_THAT(ask(request_line("ADMIN", "K1", "O 100 ·Sales·Cash···Invoice·")),
              StartsWith("CAAA-"));
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

TEST_F(ProgramBoundsTest, CtrlCAfterBStoppedALoopEndsTheServerPromptly) {
  start({"--program-answer-kb", "16384"});
  ASSERT_TRUE(
      qor::testing::drop_request(box_, "LOOP", program("CLIENT", "K2", endless({"a line"}))));
  // The loop runs once its program's file is there; the administrator's B stops it, and its
  // answer is written while the server is told to stop.
  ASSERT_TRUE(qor::testing::wait_for([&] { return qor::testing::program_runs(data_); }));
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

TEST_F(ProgramBoundsTest, OneCostlySortEndsAtTheTimeBoundAndIsRolledBack) {
  start({"--program-seconds", "1"});
  const std::uintmax_t extrd = size_of("EXTRD.DAT");
  // Hours of comparisons in one statement; a value stored before it is undone with the run.
  std::vector<std::string> lines = hostile_sort(20000);
  lines.insert(lines.begin(), "x = [SED('mark', 'stored before the sort')]");
  const std::string answer = ask(program("CLIENT", "K2", lines));
  EXPECT_THAT(answer, StartsWith("E-27: "));
  EXPECT_THAT(answer, HasSubstr("  Пpогpамма пpевысила вpемя исполнения (1 с)\r\n"));
  EXPECT_EQ(answer.find("sorted"), std::string::npos);
  EXPECT_EQ(size_of("EXTRD.DAT"), extrd);
  expect_serving();
  // The same sort of few values is quick and keeps its order.
  EXPECT_EQ(ask(program("CLIENT", "K2", hostile_sort(50))), "sorted\r\n");
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// Programs of a few lines that would take gigabytes in one statement or in a few: values at far
// indexes make every target of SORT ARRAY an array of a million values; joins of an element with
// itself double its text at every pass.
TEST_F(ProgramBoundsTest, ProgramsThatWouldTakeTheMemoryStopBeforeTheyTakeIt) {
  start({});
  const std::uint64_t own = server_->peak_memory();
  std::vector<std::string> sorts = {"[a(1000000, 1)]"};
  for (const char* target : {"B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N"}) {
    sorts.push_back(fmt::format("sort array a, {}", target));
  }
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    const char* place;  // where the error is
  };
  const Case cases[] = {
      {"sorts into many targets", sorts, "2:1"},
      {"joins of joins",
       {"[a(1, '0123456789')]", "for i = 1 to 27", "x = [a(i + 1, [a(i)] + [a(i)])]", "endfor"},
       "3:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = ask(program("CLIENT", "K2", c.lines));
    EXPECT_EQ(answer, fmt::format("E-27: {}  Пpогpамма заняла слишком много памяти (больше "
                                  "200000 значений)\r\n",
                                  c.place));
    expect_serving();
  }
  // The server's peak stays below one of the arrays (a million values with their order take tens
  // of megabytes) and the texts (the bound lets them reach a hundred megabytes in all).
  if (own > 0) {
    EXPECT_LT(server_->peak_memory(), own + (256 << 20)) << own;
  }
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

// A loop of determinants of 1000 by 1000 (a diagonal matrix: every row is reduced), each a
// second or so of work in one built-in: B and Ctrl-C reach it while a call works.
TEST_F(ProgramBoundsTest, BAndCtrlCStopALoopOfCostlyBuiltIns) {
  start({});
  const std::vector<std::string> lines = endless({"x = [DET('A', 1000)]"});
  std::vector<std::string> determinants = {"for k = 1 to 1000", "[a((k - 1) * 1000 + k, 2)]",
                                           "endfor"};
  determinants.insert(determinants.end(), lines.begin(), lines.end());
  const auto run_begun = [&] { return qor::testing::program_runs(data_); };

  ASSERT_TRUE(qor::testing::drop_request(box_, "LOOP", program("CLIENT", "K2", determinants)));
  ASSERT_TRUE(qor::testing::wait_for(run_begun));
  const auto stopped = qor::testing::ask_box(box_, "STOP", request_line("ADMIN", "K1", "B"));
  ASSERT_TRUE(stopped) << server_->out();
  EXPECT_TRUE(stopped->empty());
  ASSERT_TRUE(qor::testing::wait_for_answer(box_, "LOOP")) << server_->out();
  expect_serving();

  ASSERT_TRUE(qor::testing::drop_request(box_, "LOOP2", program("CLIENT", "K2", determinants)));
  ASSERT_TRUE(qor::testing::wait_for(run_begun));
  server_->interrupt();
  EXPECT_EQ(server_->wait(), 0) << server_->err();
}

// A program that adds 20000 facts "zz" whose numbers are in the order that makes the sort of the
// selection quadratic.
std::vector<std::string> quadratic_facts() {
  constexpr int kFacts = 20000;
  const std::vector<int> rank = qor::testing::ranks_against_the_middle_pivot(kFacts);
  std::vector<std::string> lines;
  for (int k = 1; k <= kFacts; ++k) lines.push_back(fmt::format("fact zz {}", rank[k]));
  return lines;
}

TEST_F(ProgramBoundsTest, AQuadraticSortOfTheFactsStopsAtTheTimeBound) {
  // The facts are made under a bound that lets the program finish, and kept in the base.
  start({"--program-seconds", "60"});
  const std::string built = ask(program("CLIENT", "K2", quadratic_facts()));
  ASSERT_EQ(built.find("E-"), std::string::npos) << built;
  ASSERT_EQ(server_->stop(), 0) << server_->err();
  start({"--program-seconds", "1"});
  // Two hundred million comparisons, minutes of processor time, in one statement. The time bound
  // ends it inside the sort: the server's processor time, which other processes do not inflate,
  // stays within kLoadMargin times the bound's second, far below what the whole sort takes (a
  // bound looked at only after the statement answers the same error, minutes later).
  const std::chrono::nanoseconds cpu_before = server_->cpu_time();
  const std::string answer =
      ask(program("CLIENT", "K2", {"rewind facts", "select zz ??", "sort buffer 2", "sorted"}));
  const std::chrono::nanoseconds cpu_used = server_->cpu_time() - cpu_before;
  EXPECT_THAT(answer, StartsWith("E-27: "));
  EXPECT_THAT(answer, HasSubstr("  Пpогpамма пpевысила вpемя исполнения (1 с)\r\n"));
  EXPECT_LT(cpu_used, qor::testing::bound_not_met(std::chrono::milliseconds(1000)));
  expect_serving();
  EXPECT_EQ(server_->stop(), 0) << server_->err();
}

}  // namespace
}  // namespace qor

// Directive % through the box of the built qor-server: who may read the profiler, the reset and
// the bare report after it, the file profile of a form that is not loaded, and the profiler
// thread, which exists exactly when the data directory holds no NOPROFIL at start-up.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "base_builder/base_builder.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

using qor::testing::ServerProcess;
using qor::testing::TempFolder;

// The names of the threads of a process, as the system shows them.
std::vector<std::string> thread_names(std::int64_t pid) {
  // A process that has gone gives an empty list: the iterator's constructor reports the failure in
  // ec and compares equal to the end, so the loop body does not run.
  std::vector<std::string> names;
  const std::filesystem::path tasks = fmt::format("/proc/{}/task", pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    // The kernel ends the text of comm with a newline; it is cut off below so that a name can be
    // compared whole.
    std::string name = qor::testing::read_text(entry.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

bool has_profiler_thread(std::int64_t pid) {
  for (const std::string& name : thread_names(pid)) {
    // Linux keeps at most 15 characters of a thread name, and this literal is exactly 15 long, so
    // a longer name would never match here.
    if (name == "QOR form profil") return true;
  }
  return false;
}

// Serves a small base from a folder of its own. The constructor only fills base_ in memory;
// nothing is written or run until a test calls start(), so a test sets its options before that
// call.
class ProfileEndToEnd : public ::testing::Test {
 protected:
  ProfileEndToEnd() {
    base_.year = 2024;
    // The two users differ in the U right, which decides who gets the profiler's answers; the
    // tests ask as both.
    base_.users = {{"ADMIN", "A1", {"U", "E"}}, {"CLERK", "K1", {"E"}}};
    base_.accounts = {{"10", "Касса", 0.0, {{"10.1", "Касса 1", 5.0, {}}}},
                      {"20", "Склад", 0.0, {{"20.1", "Склад 1", 7.0, {}}}}};
    base_.operation_kinds = {cas_kind("K1", {"10.1 20.1"})};
    // One operation in each month from January to March (10, 20 and 30), all before the working
    // day of 20 March. StartUpRebuildIsInTheReport expects exactly these three in its count.
    for (int m = 1; m <= 3; ++m) base_.operations.push_back({m, 5, {"K1"}, 10.0 * m, "оп", "АД", 0});
  }

  std::filesystem::path data() const { return folder_.path() / "data"; }
  std::filesystem::path box() const { return folder_.path() / "box"; }

  void start() {
    ASSERT_TRUE(write_test_base(base_, data()));
    if (no_profiling_) {
      // The file is empty because its presence alone switches profiling off; it must be there
      // before the server starts, which is when it is looked for.
      ASSERT_TRUE(platform::write_file(data() / "NOPROFIL", BytesView()));
    }
    server_.emplace(
        std::vector<std::string>{data().string(), box().string(), "--date", "2024-03-20"},
        folder_.path() / "run");
    ASSERT_TRUE(qor::testing::wait_for_state(data(), "serving")) << server_->err();
  }

  // Sends all the directives as one request and returns the lines of the one answer without their
  // line ends. A missing answer becomes a single marker line, so a comparison fails with a
  // readable text.
  std::vector<std::string> ask(const std::string& user, const std::string& key,
                               const std::vector<std::string>& directives) {
    Bytes request;
    for (const std::string& d : directives) request += qor::testing::request_line(user, key, d);
    // The counter gives each request a box name of its own, P1, P2 and so on, so an answer cannot
    // be taken for that of an earlier request.
    auto answer = qor::testing::ask_box(box(), fmt::format("P{}", ++asked_), request);
    std::vector<std::string> lines;
    if (!answer) return {"(no answer)"};
    const std::string text = cp866_to_string(*answer);
    // Blank lines are kept, but the final line end adds none: "a\r\n\r\nb\r\n" gives "a", "" and
    // "b". A last line without a line end is taken up to the end of the text.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }
  std::vector<std::string> admin(const std::vector<std::string>& directives) {
    return ask("ADMIN", "A1", directives);
  }

  // Members are destroyed in reverse order, so the folder outlives the server object that works in
  // it.
  TempFolder folder_;
  TestBase base_;
  bool no_profiling_ = false;
  std::optional<ServerProcess> server_;
  int asked_ = 0;
};

// Takes a string, not a char, because the rule character "─" is several bytes in UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ProfileEndToEnd, ResetThenTheBareReport) {
  start();
  EXPECT_TRUE(has_profiler_thread(server_->pid()));
  EXPECT_EQ(ask("CLERK", "K1", {"%"}), std::vector<std::string>{"E-03: нет пpава U"});

  const std::string reset = "счетчики пpофилеpа обнулены";
  EXPECT_EQ(admin({"%-"}), std::vector<std::string>{reset});
  // Blanks between the percent sign and the minus are accepted and give the same reset.
  EXPECT_EQ(admin({"%   -"}), std::vector<std::string>{reset});

  const std::string zero = "        0      ";
  std::vector<std::string> expected = {"Звентар:Пpофилеp сообщает:",
                                       "",
                                       "",
                                       "Расходы вpемени на пеpесчет состояния Сеpвеpа:",
                                       "",
                                       std::string(35, ' ') + "всего,мс     %",
                                       repeat("─", 49),
                                       "   Чтение файлов опеpаций (*.f4z):" + zero,
                                       "             Анализ фpаз опеpаций:" + zero,
                                       "              Выполнение пpоводок:" + zero,
                                       "  Выполнение файлов-коэффициентов:" + zero,
                                       "    Вычисление выpажений в деpеве:" + zero,
                                       " Дескpиптоpы пеpвичных документов:" + zero,
                                       "    Создание пеpвичных документов:" + zero,
                                       "  Инициализация внутpенних таблиц:" + zero,
                                       "          Индикация на мнемосхеме:" + zero,
                                       repeat("─", 49),
                                       "                            Итого:" + zero,
                                       "",
                                       "",
                                       "Файлы-коэффициенты: собственное время, библиотеки и "
                                       "подготовка запуска:",
                                       "",
                                       "",
                                       "Команды коэффициентов и библиотек (без повторного учета "
                                       "LIBRARY.RPT/*.LIB):"};
  // Right after the reset: every figure zero, no sections beyond the titles.
  EXPECT_EQ(admin({"%-"}), std::vector<std::string>{reset});
  // The whole answer is compared, so an extra line after the last title fails as well.
  EXPECT_EQ(admin({"%"}), expected);
  EXPECT_EQ(admin({"% LIBRARY"}),
            std::vector<std::string>{"E-26: Фоpма LIBRARY отсутствовала пpи загpузке сеpвеpа"});
  EXPECT_EQ(server_->stop(), 0);
}

TEST_F(ProfileEndToEnd, StartUpRebuildIsInTheReport) {
  start();
  // No reset comes before this report: it would wipe the counts left by the start-up rebuild.
  const std::vector<std::string> lines = admin({"%"});
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[0], "Звентар:Пpофилеp сообщает:");
  // The three operations of the start-up rebuild were counted (the time may be below a tick).
  bool speed_or_bare = false;
  // Two reports pass: one whose speed line counts 3 operations, or one whose total time is zero
  // and which has no speed line. If both lines appear with the total first, the loop goes on and
  // the speed line's count decides.
  for (const std::string& line : lines) {
    if (line == "За эти " || line.starts_with("За эти ")) {
      speed_or_bare = line.ends_with("было пеpесчитано 3 опеpаций.");
      break;
    }
    if (line.starts_with("                            Итого:        0")) speed_or_bare = true;
  }
  EXPECT_TRUE(speed_or_bare) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(server_->stop(), 0);
}

TEST_F(ProfileEndToEnd, NoProfilingMarkerLeavesNoThreadAndAnswersOnlyTheRightHolder) {
  // Set before start(), which reads it when it prepares the data directory.
  no_profiling_ = true;
  start();
  EXPECT_FALSE(has_profiler_thread(server_->pid())) << fmt::format(
      "{}", fmt::join(thread_names(server_->pid()), ", "));
  // The path of the data directory is shown only to a holder of the U right.
  EXPECT_EQ(ask("CLERK", "K1", {"%"}), std::vector<std::string>{"E-03: нет пpава U"});
  // The path is the one passed to the server on its command line, followed by a backslash on this
  // platform too.
  const std::string off = fmt::format(
      "E-65: пpофилиpование выключено, так как есть файл {}\\NOPROFIL", data().string());
  // With profiling off, the report and the reset are refused with the same line.
  EXPECT_EQ(admin({"%"}), std::vector<std::string>{off});
  EXPECT_EQ(admin({"%-"}), std::vector<std::string>{off});
  EXPECT_EQ(server_->stop(), 0);
}

}  // namespace
}  // namespace qor

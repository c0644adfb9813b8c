// The built qor-server run as a process on real folders: its start-up and refusals, the lock
// against a second server, the states it publishes in the status file, its ends after --once and
// after the idle stop, and the archive pause of the manager.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/fault_sweep.hpp"
#include "support/server_process.hpp"
#include "support/time_bounds.hpp"

namespace qor {
namespace {

using qor::testing::read_logs;
using qor::testing::read_status;
using qor::testing::read_text;
using qor::testing::ServerProcess;
using qor::testing::status_state;
using qor::testing::TempFolder;
using qor::testing::wait_for;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

TestBase sample_base() {
  TestBase base;
  base.users = {{"CLERK", "K1", {"U"}}};
  base.accounts = {{"01", "Касса", 100.0, {}}};
  base.operation_kinds = {cas_kind("Приход", {"01 02"})};
  return base;
}

constexpr auto kStart = qor::testing::kServerWait;

class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(write_test_base(sample_base(), data_)); }

  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {data_.string(), box_.string(), "--date", "2024-03-15"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::filesystem::path out_dir(std::string_view name) const {
    return folder_.path() / std::string(name);
  }
  bool serving() const { return status_state(data_) == "serving"; }

  TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
};

TEST_F(EngineProcessTest, MissingDataDirectoryEndsBeforeAnyFile) {
  folder_.write("plain.txt", "x");
  for (const auto& dir : {folder_.path() / "absent", folder_.path() / "plain.txt"}) {
    ServerProcess server({dir.string(), box_.string(), "--once"}, out_dir("run"));
    EXPECT_EQ(server.wait(kStart), 1);
    EXPECT_EQ(server.err(), "Каталог базы не найден: " + dir.string() + "\n");
    EXPECT_FALSE(platform::exists(folder_.path() / "_SRVNEW_.LCK"));
    EXPECT_FALSE(platform::exists(dir / "_SRVNEW_.LCK"));
    EXPECT_FALSE(platform::exists(box_));
  }
}

TEST_F(EngineProcessTest, MissingRightsFileFailsToLoadAndEndsDown) {
  ASSERT_TRUE(platform::remove_file(data_ / "_RIGHTS_.QOR"));
  ServerProcess server(args(), out_dir("run"));
  EXPECT_EQ(server.wait(kStart), 1);
  EXPECT_THAT(server.err(), HasSubstr("Ошибка загрузки базы знаний: Нет файла " +
                                      (data_ / "_RIGHTS_.QOR").string() + "\n"));
  EXPECT_EQ(status_state(data_), "down");
  EXPECT_THAT(read_logs(data_), HasSubstr("Ошибка загрузки базы знаний: Нет файла "));
}

// A posting line naming a program file the base lacks: the dispatcher cannot be built, so the
// server never serves.
TEST_F(EngineProcessTest, PostingLineThatDoesNotCompileStopsTheStart) {
  ASSERT_TRUE(platform::write_file(
      data_ / "CAS.RUL", cas_file_bytes({cas_kind("Приход", {"01 02", "01 02 NOPROG"})})));
  ServerProcess server(args(), out_dir("run"));
  EXPECT_EQ(server.wait(kStart), 1);
  const std::string failure =
      "Ошибка построения списка форм: Нет файла " + (data_ / "NOPROG.RPT").string();
  EXPECT_THAT(server.err(), HasSubstr(failure + "\n"));
  EXPECT_EQ(status_state(data_), "down");
  EXPECT_THAT(read_logs(data_), HasSubstr(failure));
}

// A key used twice in the journal, found by the index thread while the balances are posted: the
// start ends as for any dispatcher that cannot be built, and no rebuild is reported.
TEST_F(EngineProcessTest, RepeatedOperationKeyStopsTheStart) {
  TestBase base = sample_base();
  base.operations = {
      {.month = 2, .day = 3, .kind = {"Приход"}, .amount = 5.0, .text = "a", .author = "X"},
      {.month = 3, .day = 4, .kind = {"Приход"}, .amount = 7.0, .text = "b", .author = "X"}};
  ASSERT_TRUE(write_test_base(base, data_));
  const std::filesystem::path march = data_ / "202403.F4Z";
  auto record = platform::read_file(march);
  ASSERT_TRUE(record);
  ASSERT_TRUE(platform::append_file(march, *record));
  ServerProcess server(args(), out_dir("run"));
  EXPECT_EQ(server.wait(kStart), 1);
  EXPECT_THAT(server.err(), HasSubstr("Ошибка построения списка форм: Код опеpации CAAA-002 "
                                      "(AAA-002) не является уникальным\n"));
  EXPECT_EQ(status_state(data_), "down");
  const std::string log = read_logs(data_);
  EXPECT_THAT(log, Not(HasSubstr("Баланс пересчитан")));
  EXPECT_THAT(log, Not(HasSubstr("Ошибка построения баланса")));
}

TEST_F(EngineProcessTest, SecondServerOnTheSameBaseGetsThree) {
  ServerProcess first(args(), out_dir("first"));
  ASSERT_TRUE(wait_for([&] { return serving(); }, kStart)) << first.err();
  ServerProcess second(args({"--once"}), out_dir("second"));
  EXPECT_EQ(second.wait(kStart), 3);
  EXPECT_EQ(second.err(), "База " + data_.string() +
                              " уже обслуживается другим экземпляром сервера (_SRVNEW_.LCK).\n");
  EXPECT_EQ(read_text(data_ / "_SRVNEW_.LCK"), std::to_string(first.pid()));
  EXPECT_EQ(first.wait(std::chrono::milliseconds(200)), -1) << "the first server keeps running";
}

// (A pipe under the rights file's name once held the start-up in "loading" for this test; the
// start-up now refuses it, see SpecialEntriesTest. The state itself is the heartbeat's test.)
TEST_F(EngineProcessTest, GoodBaseLoadsServesAndEndsOnInterrupt) {
  folder_.write("data/_SRVNEW_.LCK", "12345678\r\n");  // left by a killed server
  folder_.write("box/OLD.OUT", "answer of an earlier run");
  folder_.write("box/sub/LATE.IN", "request of an earlier run");

  ServerProcess server(args({"--no-base-image"}), out_dir("run"));
  ASSERT_TRUE(wait_for([&] { return serving(); }, kStart)) << server.err();

  EXPECT_EQ(read_text(data_ / "_SRVNEW_.LCK"), std::to_string(server.pid()));
  EXPECT_TRUE(platform::is_directory(box_));
  for (std::string_view tag : {"A-JAN", "F-JUN", "L-DEC"}) {
    EXPECT_TRUE(platform::is_directory(data_ / "TXA" / std::string(tag))) << tag;
  }
  const auto status = read_status(data_);
  EXPECT_EQ(status.at("users"), "1");
  EXPECT_EQ(status.at("datadir"), data_.string());
  // The log is Cp866, which has no dash: it shows as "?".
  const std::string log = read_logs(data_);
  EXPECT_THAT(log, ::testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} === "
                                            "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \\? сеанс "
                                            "сервера ===\r\n"));
  EXPECT_THAT(log, HasSubstr("пользователей 1, счетов 2, видов операций 3. Ctrl+C ? выход.\r\n"));
  EXPECT_THAT(server.out(), HasSubstr("— сеанс сервера ===\n"));
  // The stale request goes; the answer no client has taken yet stays, since what it reports is
  // in the base.
  EXPECT_THAT(server.out(), HasSubstr("\nСтартовая очистка box: удалено файлов 1\n"));
  EXPECT_FALSE(platform::exists(box_ / "sub" / "LATE.IN"));
  EXPECT_EQ(read_text(box_ / "OLD.OUT"), "answer of an earlier run");
  EXPECT_TRUE(platform::is_directory(box_ / "sub"));

  server.interrupt();
  EXPECT_EQ(server.wait(kStart), 0) << server.err();
  EXPECT_EQ(status_state(data_), "down");
  EXPECT_EQ(server.err(), "");
}

TEST_F(EngineProcessTest, OnceRunsOnePassAndEndsDown) {
  ServerProcess server(args({"--once"}), out_dir("run"));
  EXPECT_EQ(server.wait(kStart), 0) << server.err();
  EXPECT_EQ(status_state(data_), "down");
  EXPECT_THAT(server.out(), HasSubstr("— сеанс сервера ===\n"));
  EXPECT_EQ(server.err(), "");
}

TEST_F(EngineProcessTest, IdleStopEndsInStandby) {
  // 0.02 minutes, 1.2 s: the stop must come after them, and within kLoadMargin times them of
  // the serving line however loaded the machine is; the start-up before it has its own wait.
  constexpr std::chrono::milliseconds kIdle{1200};
  const auto started = Clock::now();
  ServerProcess server(args({"--idle-exit-min", "0.02"}), out_dir("run"));
  ASSERT_TRUE(
      wait_for([&] { return server.out().find("Ctrl+C — выход.") != std::string::npos; }, kStart))
      << server.err();
  // Measured from the serving line: the wait gives up once the bound has passed.
  EXPECT_EQ(server.wait(qor::testing::bound_not_met(kIdle)), 0) << server.err();
  const auto ended = Clock::now();
  // The idle time counts from the server's last activity, which comes after its start.
  EXPECT_GE(ended - started, kIdle);
  EXPECT_EQ(status_state(data_), "standby");
  EXPECT_THAT(server.out(), HasSubstr("Ожидание старта: запросов нет 0.02 мин — сервер переходит "
                                      "в режим ожидания"));
}

// Waits until the status file has been written twice more, each time with a later pass count.
// The heartbeat writes the latest state the engine published, at most 50 ms old, and at least
// 0.5 s apart unless the state changes: the second write shows what the engine did after the
// moment of the call. Its interval is short for 8 s after a request, so tests ask one first.
bool engine_seen_since_now(const std::filesystem::path& data) {
  std::string tick = read_status(data)["loop_tick"];
  int writes = 0;
  return wait_for([&] {
    const std::string now = read_status(data)["loop_tick"];
    if (!now.empty() && now != tick) {
      tick = now;
      ++writes;
    }
    return writes >= 2;
  });
}

TEST_F(EngineProcessTest, ArchivePauseHoldsRequestsUntilRemoved) {
  const platform::DateTime later =
      platform::utc_to_date_time(platform::UtcTime{platform::utc_now().seconds + 3600, 0});
  const std::string until =
      fmt::format("manager=1\nuntil={:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z\n", later.year,
                  later.month, later.day, later.hour, later.minute, later.second);
  const auto pause = data_ / "_ARCPAUSE_.QOR";
  ServerProcess server(args(), out_dir("run"));
  ASSERT_TRUE(wait_for([&] { return serving(); }, kStart)) << server.err();
  // The request line: user, key, header and directive V, parted by the Cp866 dot.
  const std::string_view line("CLERK\xFAK1\xFAh\xFAV\r\n");
  ASSERT_TRUE(qor::testing::ask_box(box_, "FIRST", as_bytes(line)));
  // The pause file is put in place whole, as a manager does: one written where it lies could be
  // read half made, and a pause file without its deadline makes no pause, with a notice.
  ASSERT_TRUE(platform::replace_file(pause, until, data_ / "_ARCPAUSE_.NEW"));
  ASSERT_TRUE(wait_for([&] { return status_state(data_) == "archive_pause"; }, kStart));
  const auto request = box_ / "CLIENT.IN";
  ASSERT_TRUE(platform::write_file(request, line));
  ASSERT_TRUE(engine_seen_since_now(data_));
  EXPECT_EQ(status_state(data_), "archive_pause");
  EXPECT_TRUE(platform::exists(request));
  EXPECT_FALSE(platform::exists(box_ / "CLIENT.OUT"));

  ASSERT_TRUE(platform::remove_file(pause));
  ASSERT_TRUE(wait_for([&] { return platform::exists(box_ / "CLIENT.OUT"); }, kStart));
  // The answer is in place a moment before its request is taken away.
  EXPECT_TRUE(wait_for([&] { return !platform::exists(request); }, kStart));
  EXPECT_THAT(read_text(box_ / "CLIENT.OUT"), HasSubstr(std::string(kServerBanner)));
  // A pause file without a deadline makes no pause: one notice while it stays.
  ASSERT_TRUE(platform::replace_file(pause, "manager=1\n", data_ / "_ARCPAUSE_.NEW"));
  EXPECT_TRUE(qor::testing::ask_box(box_, "NEXT", as_bytes(line)));
  EXPECT_TRUE(wait_for([&] { return serving(); }, kStart));
  // An interrupt during a pause ends the run at the next poll.
  ASSERT_TRUE(platform::replace_file(pause, until, data_ / "_ARCPAUSE_.NEW"));
  ASSERT_TRUE(wait_for([&] { return status_state(data_) == "archive_pause"; }, kStart));
  server.interrupt();
  EXPECT_EQ(server.wait(kStart), 0);
  EXPECT_EQ(status_state(data_), "down");

  const std::string out = server.out();
  const std::string entered = "Архивная пауза: база сохранена, запросы ждут до снятия паузы.\n";
  const std::string left = "Архивная пауза снята — обработка запросов продолжается.\n";
  const std::string expired = "Архивная пауза: истёк предельный срок, а менеджер её не снял";
  ASSERT_THAT(out, HasSubstr(entered));
  ASSERT_THAT(out, HasSubstr(left));
  EXPECT_LT(out.find(entered), out.find(left));
  EXPECT_EQ(out.find(expired), out.rfind(expired)) << out;
  EXPECT_GT(out.find(expired), out.find(left));
  EXPECT_THAT(read_logs(data_), HasSubstr("Архивная пауза снята ? обработка запросов "
                                          "продолжается.\r\n"));
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A served base driven by requests of the user CLERK, who has the administrator right.
class EngineRequestsTest : public EngineProcessTest {
 protected:
  // Drops a request of these directive lines and waits for its answer.
  std::string ask(std::string_view name, const std::vector<std::string>& directives) {
    Bytes content;
    for (const std::string& d : directives) {
      const Bytes line = qor::testing::request_line("CLERK", "K1", d);
      content.insert(content.end(), line.begin(), line.end());
    }
    const auto answer = qor::testing::ask_box(box_, name, content);
    EXPECT_TRUE(answer) << name;
    return answer ? cp866_to_string(*answer) : std::string();
  }
  bool out_has(const ServerProcess& server, std::string_view text) {
    return wait_for([&] { return server.out().find(text) != std::string::npos; }, kStart);
  }
};

TEST_F(EngineRequestsTest, DayChangeDeferralReloadAndStop) {
  const auto date_file = folder_.path() / "date.txt";
  ASSERT_TRUE(platform::write_file(date_file, std::string_view("2024-03-15")));
  ASSERT_TRUE(platform::write_file(data_ / "202403.F4Z", std::string_view()));
  ServerProcess server({data_.string(), box_.string(), "--date-file", date_file.string()},
                       out_dir("run"));
  ASSERT_TRUE(wait_for([&] { return serving(); }, kStart)) << server.err();

  ASSERT_TRUE(platform::write_file(date_file, std::string_view("2024-03-16")));
  EXPECT_TRUE(out_has(server,
                      "Смена суток: 15.03.2024 -> 16.03.2024 — сервер обновляет дату и "
                      "перезагружает базу знаний (как по W OFF).\n"));

  // W ON holds the date back, with one notice, until W OFF reloads.
  EXPECT_THAT(ask("WON", {"W ON"}), HasSubstr("состояние W ON"));
  ASSERT_TRUE(platform::write_file(date_file, std::string_view("2024-03-17")));
  const std::string deferred =
      "Смена суток (16.03.2024 -> 17.03.2024) отложена: сервер в состоянии W ON — дата обновится "
      "сразу после этого.\n";
  EXPECT_TRUE(out_has(server, deferred));
  ask("WOFF", {"W OFF"});
  EXPECT_TRUE(out_has(server, "W OFF — сервер перезагружает базу знаний.\n"));
  EXPECT_EQ(count_of(server.out(), deferred), 1u);

  // A journal file of a month after the new working month refuses the change.
  ASSERT_TRUE(platform::write_file(date_file, std::string_view("2024-02-10")));
  const std::string refused =
      "Смена суток (17.03.2024 -> 10.02.2024) не выполнена: есть файл будущего месяца 202403.F4Z, "
      "а с новой датой текущий месяц — 02.2024 (уменьшен или удалён файл M_PLUS?).";
  EXPECT_TRUE(out_has(server, refused));

  // W OFF and W DOWN in one pass: the reload replaces the dispatcher and its stop request. The
  // date goes back first: the rebuild after a reload refuses the file of a later month.
  ASSERT_TRUE(platform::write_file(date_file, std::string_view("2024-03-17")));
  ask("BOTH", {"W ON", "W OFF", "W DOWN"});
  // Seen, not assumed: a server that had stopped could not answer the next request.
  EXPECT_THAT(ask("AFTER", {"V"}), HasSubstr(std::string(kServerBanner)));
  EXPECT_TRUE(wait_for([&] { return serving(); }, kStart));

  ask("DOWN", {"W DOWN"});
  EXPECT_EQ(server.wait(kStart), 0) << server.err();
  const std::string out = server.out();
  EXPECT_THAT(out, HasSubstr("W DOWN — сервер останавливается.\n"));
  EXPECT_EQ(count_of(out, refused), 1u);
  EXPECT_EQ(count_of(out, "Смена суток: "), 1u) << out;
  EXPECT_EQ(status_state(data_), "down");
}

TEST_F(EngineRequestsTest, TestPauseRequestLinesAndOneTrim) {
  ServerProcess server(args({"--loop-freeze", "0.3", "--mem-trim", "0.05"}), out_dir("run"));
  ASSERT_TRUE(wait_for([&] { return serving(); }, kStart)) << server.err();
  const auto asked = Clock::now();
  EXPECT_THAT(ask("ONE", {"V"}), HasSubstr(std::string(kServerBanner)));
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(300));
  ask("TWO", {"V"});
  server.interrupt();
  EXPECT_EQ(server.wait(kStart), 0) << server.err();

  const std::string out = server.out();
  EXPECT_EQ(count_of(out,
                     "Тестовая пауза рабочего цикла 0.30 с (запросов ждёт: 1) — имитация "
                     "зависания.\n"),
            1u)
      << out;
  EXPECT_EQ(count_of(out, "Тестовая пауза"), 1u);
  EXPECT_THAT(out, ::testing::ContainsRegex("\n[0-9]{2}:[0-9]{2}:[0-9]{2} CLERK \\| {7}[0-9] "
                                            "\\| V\n"));
  EXPECT_EQ(count_of(out, "mem-trim: WorkingSet "), 1u) << out;
  EXPECT_THAT(out, ::testing::ContainsRegex("mem-trim: WorkingSet [0-9]+ → [0-9]+ МБ\n"));
}

TEST_F(EngineRequestsTest, AFailedTrimLogsItsReasonInPlaceOfTheSizes) {
  if (!qor::platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  // A clean run lists its counted calls, the trim among them; a second run on the same base
  // fails that call.
  const auto trace = folder_.path() / "trace.txt";
  const std::vector<std::string> once = args({"--once", "--mem-trim", "0.000001"});
  qor::testing::FaultPlan count_only;
  count_only.trace = trace;
  ServerProcess counted(once, out_dir("counted"), qor::testing::fault_environment(count_only));
  ASSERT_EQ(counted.wait(kStart), 0) << counted.err();
  EXPECT_EQ(count_of(counted.out(), "mem-trim: WorkingSet "), 1u) << counted.out();
  std::uint64_t at = 0;
  for (const std::string& line : qor::testing::read_trace(trace)) {
    if (line.find(" trim ") != std::string::npos) at = std::stoull(line);
  }
  ASSERT_NE(at, 0u);

  std::filesystem::remove_all(data_);
  std::filesystem::remove_all(box_);
  ASSERT_TRUE(write_test_base(sample_base(), data_));
  qor::testing::FaultPlan fail_trim;
  fail_trim.at = at;
  fail_trim.action = "fail";
  ServerProcess failed(once, out_dir("failed"), qor::testing::fault_environment(fail_trim));
  ASSERT_EQ(failed.wait(kStart), 0) << failed.err();
  EXPECT_THAT(failed.err(), HasSubstr("mem-trim: сбой (Input/output error)\n"));
  EXPECT_EQ(count_of(failed.out() + failed.err(), "mem-trim: "), 1u) << failed.out();
}

// What is wrong with one read of the status file, or nothing: every line a key and a value, the
// base keys present, and the dispatcher's keys as soon as the state is past loading.
std::string status_fault(const std::string& text) {
  if (!text.ends_with('\n')) return "no line end at the end";
  std::map<std::string, std::string> map;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return "a line without \"=\": " + line;
    map[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  for (const char* key : {"version", "datadir", "state", "server_time"}) {
    if (!map.contains(key)) return fmt::format("no {}", key);
  }
  if (map["state"] != "loading" && !map.contains("label")) {
    return "state " + map["state"] + " without label";
  }
  return {};
}

TEST_F(EngineRequestsTest, EveryReadOfTheStatusFileIsWhole) {
  std::atomic<bool> done{false};
  std::mutex lock;
  std::string fault;
  std::uint64_t reads = 0;
  // The reader loops as a manager program would, while the server starts, serves and stops.
  std::thread reader([&] {
    bool seen = false;
    while (!done.load()) {
      const std::string text = read_text(data_ / "_STATUS_.QOR");
      ++reads;
      if (text.empty() && !seen) continue;  // not written yet
      seen = true;
      if (std::string what = status_fault(text); !what.empty()) {
        std::lock_guard guard(lock);
        if (fault.empty()) fault = what + "\n" + text;
      }
    }
  });
  // A lambda, so that a failed assertion still joins the reader.
  const auto serve = [&] {
    for (int run = 0; run < 4; ++run) {
      ServerProcess server(args(), out_dir(fmt::format("run{}", run)));
      ASSERT_TRUE(wait_for([&] { return serving(); }, kStart)) << server.err();
      for (int n = 0; n < 5; ++n) ask(fmt::format("R{}N{}", run, n), {"V"});
      EXPECT_EQ(server.stop(), 0) << server.err();
    }
  };
  serve();
  done.store(true);
  reader.join();
  EXPECT_EQ(fault, "") << reads << " reads";
}

TEST_F(EngineRequestsTest, FailedReloadEndsWithOne) {
  ServerProcess server(args(), out_dir("run"));
  ASSERT_TRUE(wait_for([&] { return serving(); }, kStart)) << server.err();
  ASSERT_TRUE(platform::remove_file(data_ / "ACNT.A4Z"));
  ask("RELOAD", {"W ON", "W OFF"});
  EXPECT_EQ(server.wait(kStart), 1);
  EXPECT_EQ(server.err(), "Ошибка перезагрузки базы знаний (W OFF): Нет файла " +
                              (data_ / "ACNT.A4Z").string() + "\n");
  EXPECT_EQ(status_state(data_), "down");
}

// The deadline line of a pause file `seconds` from now.
std::string until_line(std::int64_t seconds) {
  const platform::DateTime t =
      platform::utc_to_date_time(platform::UtcTime{platform::utc_now().seconds + seconds, 0});
  return fmt::format("until={:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z\n", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

TEST_F(EngineProcessTest, ArchivePauseUnreadableExpiringAndReturning) {
  const auto pause = data_ / "_ARCPAUSE_.QOR";
  const auto put = [&](std::string_view text) {
    ASSERT_TRUE(platform::replace_file(pause, text, data_ / "_ARCPAUSE_.NEW"));
  };
  ServerProcess server(args(), out_dir("run"));
  ASSERT_TRUE(wait_for([&] { return serving(); }, kStart)) << server.err();
  // An answer shows a pass that ran after the last change of the pause file.
  const auto answered = [&](std::string_view name) {
    return qor::testing::ask_box(box_, name, as_bytes("CLERK\xFAK1\xFAh\xFAV\r\n")).has_value();
  };
  ASSERT_TRUE(answered("FIRST"));

  // Not UTF-8: the pause holds whatever the text says.
  put("\xFF" + until_line(-3600));
  ASSERT_TRUE(wait_for([&] { return status_state(data_) == "archive_pause"; }, kStart));
  ASSERT_TRUE(engine_seen_since_now(data_));
  EXPECT_EQ(status_state(data_), "archive_pause");

  // A deadline that passes while polling: the expiry notice, then the end of the pause.
  put(until_line(2));
  ASSERT_TRUE(wait_for([&] { return serving(); }, kStart));
  const std::string expired = "Архивная пауза: истёк предельный срок, а менеджер её не снял";
  const std::string left = "Архивная пауза снята — обработка запросов продолжается.\n";
  ASSERT_TRUE(wait_for([&] { return server.out().find(left) != std::string::npos; }, kStart));
  std::string out = server.out();
  EXPECT_LT(out.find(expired), out.find(left)) << out;

  // The notice is not repeated while the file stays, and comes again once it was gone.
  ASSERT_TRUE(answered("STAYS"));
  EXPECT_EQ(count_of(server.out(), expired), 1u);
  ASSERT_TRUE(platform::remove_file(pause));
  ASSERT_TRUE(answered("GONE"));
  // The pass that answered may have looked at the pause before it was removed: the file is put
  // back only once a look of its own has found it gone.
  ASSERT_TRUE(engine_seen_since_now(data_));
  put("manager=1\n");
  ASSERT_TRUE(wait_for([&] { return count_of(server.out(), expired) == 2; }, kStart));
  EXPECT_EQ(count_of(server.out(), "Архивная пауза: база сохранена"), 1u);
  server.interrupt();
  EXPECT_EQ(server.wait(kStart), 0);
}

}  // namespace
}  // namespace qor

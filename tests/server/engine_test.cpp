/*
 * Tests the server engine from its parts up to whole runs. The first tests call the loaders, the
 * folder maker, the month lookup and the callbacks directly, on small bases in temporary folders.
 * The fixture then runs engine_main inside the test process with the once option and judges it by
 * exit code, captured output and the files it leaves. Messages go both to standard output and to a
 * Cp866 log file, so several tests look at both.
 */
#include "server/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/dispatcher/base_file_reader.hpp"
#include "platform/fs.hpp"
#include "platform/lock.hpp"
#include "platform/temp_folder.hpp"
#include "server/engine_callbacks.hpp"
#include "server/engine_loaders.hpp"
#include "shared/encoding.hpp"
#include "support/file_text.hpp"

namespace qor {
namespace {

using qor::testing::TempFolder;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using qor::testing::read_text;

// The day's log file decoded from Cp866.
std::string read_log(const ServerLog& log) {
  // A log that cannot be read gives an empty string, so the caller's comparison fails with a plain
  // message instead of dereferencing an empty result.
  const auto bytes = platform::read_file(log_file_path(log));
  return bytes ? cp866_to_string(*bytes) : std::string();
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// One user, one account and one operation kind. The loader test and the once run both expect
// counts that follow from this base, so a change here changes them: 1 user, 2 accounts with the
// root, 3 rule nodes.
TestBase small_base() {
  TestBase base;
  base.users = {{"CLERK", "K1", {"U"}}};
  base.accounts = {{"01", "Касса", 100.0, {}}};
  base.operation_kinds = {cas_kind("Приход", {"01 02"})};
  return base;
}

TEST(KnowledgeLoaders, FindReadAndParseTheirFiles) {
  TempFolder folder;
  const auto& dir = folder.path();
  ASSERT_TRUE(write_test_base(small_base(), dir));
  ASSERT_TRUE(platform::create_directories(dir / "DIRFILE"));
  // Five bytes do not make a valid length for an account file; the parser's complaint that the
  // size is no multiple is looked for at the end of the test.
  folder.write("BAD.A4Z", "short");

  auto rights = load_rights_file(dir / "_RIGHTS_.QOR", 3);
  ASSERT_TRUE(rights) << rights.error().message;
  EXPECT_EQ(rights->size(), 1u);
  auto accounts = load_account_file(dir / "ACNT.A4Z");
  ASSERT_TRUE(accounts) << accounts.error().message;
  EXPECT_EQ(count_accounts(*accounts), 2u);  // the chart's root and 01
  auto cas = load_cas_rules(dir / "CAS.RUL");
  ASSERT_TRUE(cas) << cas.error().message;
  EXPECT_EQ(cas->node_count(), 3u);  // root, kind, posting line

  const auto missing = load_rights_file(dir / "NONE.QOR", 3);
  ASSERT_FALSE(missing);
  // The kind separates a missing file from the other failures, and the message must carry the full
  // path, because the engine passes it on to the user as it is.
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message, "Нет файла " + (dir / "NONE.QOR").string());

  // A directory passes the metadata check and fails on reading, not as a missing file.
  const auto folder_file = load_cas_rules(dir / "DIRFILE");
  ASSERT_FALSE(folder_file);
  EXPECT_NE(folder_file.error().kind, ErrorKind::kNotFound);

  // The parser's own text comes through.
  const auto bad = load_account_file(dir / "BAD.A4Z");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("не кратен"));
}

TEST(KnowledgeLoaders, BaseFilesAreFoundIgnoringLetterCase) {
  TempFolder folder;
  folder.write("cas.rul", "x");
  // The spelling found on disk wins over the one asked for. With no match, the requested name is
  // joined to the folder unchanged, so the caller still gets a path it can try or name in an
  // error.
  EXPECT_EQ(base_file_path(folder.path(), "CAS.RUL"), folder.path() / "cas.rul");
  EXPECT_EQ(base_file_path(folder.path(), "ACNT.A4Z"), folder.path() / "ACNT.A4Z");
}

TEST(DocumentDirs, TwelveMonthFoldersBelowTxa) {
  TempFolder folder;
  const ServerLog log{folder.path(), "T"};
  CaptureStdout();
  create_document_dirs(folder.path(), log);
  // Success is silent: nothing at all may be printed when the folders can be made.
  EXPECT_EQ(GetCapturedStdout(), "");
  const auto entries = platform::list_directory(folder.path() / "TXA");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // ElementsAre compares in sequence. The letters A to L make the order by name the same as the
  // order of the months.
  EXPECT_THAT(names, ::testing::ElementsAre("A-JAN", "B-FEB", "C-MAR", "D-APR", "E-MAY", "F-JUN",
                                            "G-JUL", "H-AUG", "I-SEP", "J-OCT", "K-NOV", "L-DEC"));
}

TEST(DocumentDirs, TxaAsAFileCostsThirteenLogLines) {
  TempFolder folder;
  // The base sits one level below the log's folder, so the blocked TXA does not get in the way of
  // the log file.
  const auto data = folder.path() / "data";
  folder.write("data/TXA", "not a folder");
  const ServerLog log{folder.path(), "T"};
  CaptureStdout();
  create_document_dirs(data, log);
  const std::string out = GetCapturedStdout();
  // Thirteen is TXA itself plus its twelve months: a failure is reported and the next folder is
  // tried all the same. The last month's path in the output shows that the loop got to its end.
  EXPECT_EQ(count_of(out, "Не удалось создать каталог первичных документов "), 13u) << out;
  EXPECT_THAT(out, HasSubstr((data / "TXA" / "L-DEC").string() + ": "));
  EXPECT_EQ(count_of(read_log(log), "Не удалось создать каталог первичных документов "), 13u);
}

TEST(FutureMonth, FirstJournalFileAfterTheWorkingMonth) {
  TempFolder folder;
  // The lower-case extension is deliberate data: the file must be found all the same, and the
  // result gives the name in upper case.
  folder.write("202405.f4z", "");
  folder.write("202407.F4Z", "");
  folder.write("202302.F4Z", "");  // another year
  struct Case {
    int month;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {1, "202405.F4Z"}, {4, "202405.F4Z"},  {5, "202407.F4Z"},
      {7, std::nullopt}, {12, std::nullopt},
  };
  // The working month itself does not count as future: month 4 finds May, month 5 skips May and
  // finds July, month 7 finds nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(find_future_month_file({2024, c.month, 10}, folder.path()), c.found) << c.month;
  }
  // The year comes from the date and the month from the last argument; the date's own month,
  // January here, plays no part. For 2023 only a February file exists, so May gives none.
  EXPECT_EQ(month_file_present({2024, 1, 1}, folder.path(), 5), "202405.F4Z");
  EXPECT_EQ(month_file_present({2023, 1, 1}, folder.path(), 5), std::nullopt);
}

TEST(EngineCallbacks, RequestLogLines) {
  const platform::DateTime at{2025, 1, 31, 14, 3, 7, 0, 5};
  struct Case {
    RequestLogEntry entry;
    std::string line;
  };
  // The number is right-aligned in seven columns, and a longer one, such as the nine digits of the
  // last case, widens the line instead of being cut. An absent error or key takes its separator
  // with it, so the line never ends in an empty field.
  const std::vector<Case> cases = {
      {{"CLERK", "L 1", 12, std::nullopt, at, std::nullopt}, "14:03:07 CLERK |      12 | L 1"},
      {{"CLERK", "O x", 5, "E-04: непpавильная команда", at, "AAAA-001"},
       "14:03:07 CLERK |       5 | O x | E-04: непpавильная команда | AAAA-001"},
      {{"U", "J", 123456789, std::nullopt, at, "K"}, "14:03:07 U | 123456789 | J | K"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_request_line(c.entry), c.line);
}

TEST(EngineCallbacks, PendingCountAndTheOneTestPause) {
  TempFolder folder;
  auto state = std::make_shared<EngineCallbackState>();
  state->log = ServerLog{folder.path(), "T"};
  // The pause works once: the first count above zero sleeps for this time and clears the option,
  // so later counts are only recorded.
  state->loop_freeze = std::chrono::milliseconds(20);
  BasicDispatcher dispatcher;
  // The callbacks share the state object with the test, which is how their effects can be read
  // from it below.
  install_engine_callbacks(dispatcher, state);

  CaptureStdout();
  dispatcher.services.pending_callback(0);  // nothing waits: the pause stays armed
  EXPECT_TRUE(state->loop_freeze.has_value());
  const std::int64_t before = platform::monotonic_ns();
  dispatcher.services.pending_callback(3);
  EXPECT_GE(platform::monotonic_ns() - before, 20'000'000);
  dispatcher.services.pending_callback(2);
  const std::string out = GetCapturedStdout();
  // The latest count replaces the one before; 3 and 2 are not added up.
  EXPECT_EQ(state->pending, 2u);
  EXPECT_FALSE(state->loop_freeze.has_value());
  // Comparing the whole output shows that the pause was announced once, with the count 3, and that
  // the calls with 0 and 2 printed nothing.
  EXPECT_EQ(out, "Тестовая пауза рабочего цикла 0.02 с (запросов ждёт: 3) — имитация зависания.\n");
}

TEST(EngineCallbacks, RequestLineRestartsTheIdleClockAndHasNoDatePrefix) {
  TempFolder folder;
  auto state = std::make_shared<EngineCallbackState>();
  state->log = ServerLog{folder.path(), "T"};
  BasicDispatcher dispatcher;
  install_engine_callbacks(dispatcher, state);
  CaptureStdout();
  // Taken before the sink runs, so an activity time at or after it must have been set by the
  // request line or the notice.
  const std::int64_t before = platform::monotonic_ns();
  dispatcher.services.request_log_sink(
      {"CLERK", "S", 1, std::nullopt, {2025, 1, 31, 9, 0, 1, 0, 5}, std::nullopt});
  dispatcher.services.notice_sink("Транспорт: заметка");
  EXPECT_EQ(GetCapturedStdout(), "09:00:01 CLERK |       1 | S\nТранспорт: заметка\n");
  EXPECT_GE(state->last_activity_ns, before);
  // The file differs from standard output in two ways: lines end in CR LF, and the notice gets a
  // date and time in front. The request line already starts with its own time.
  const std::string file = read_log(state->log);
  EXPECT_TRUE(file.starts_with("09:00:01 CLERK |       1 | S\r\n")) << file;
  // std::regex rather than the matcher: GoogleTest's own regex on Windows knows no {n}.
  EXPECT_TRUE(std::regex_match(file, std::regex("[\\s\\S]*\r\n[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} "
                                                "Транспорт: заметка\r\n")))
      << file;
}

TEST(EngineSettings, LabelDurationAndDate) {
  BasicDispatcher d;
  d.settings.label = "NONAME ";
  // No text leaves the label as it was; a given text replaces it and gets one space at the end.
  set_engine_text(d, std::nullopt);
  EXPECT_EQ(d.settings.label, "NONAME ");
  set_engine_text(d, "Склад");
  EXPECT_EQ(d.settings.label, "Склад ");

  EXPECT_EQ(seconds_to_duration(0.5), std::chrono::milliseconds(500));
  // A value too large for the 64-bit count must stop at the maximum, since converting such a
  // double to an integer is undefined.
  EXPECT_EQ(seconds_to_duration(1e300).count(), std::numeric_limits<std::int64_t>::max());

  d.settings.working_date = YearMonthDay{2024, 3, 15};
  set_working_date(d, ServerClock::fixed({2024, 3, 15}));
  EXPECT_EQ(d.settings.clock.kind(), ServerClock::Kind::kFixed);
  // Two letters are packed into one index, the first in the high byte: M and R give 77 * 256 + 82
  // = 19794.
  EXPECT_EQ(d.marks.date_variables.numbers[('M' << 8) | 'R'], 3.0);
  EXPECT_EQ(d.marks.date_variables.numbers[('Y' << 8) | 'R'], 2024.0);
}

// The engine driven in-process with --once.
class EngineRunTest : public ::testing::Test {
 protected:
  ServerOptions options(const std::filesystem::path& data, const std::filesystem::path& box) {
    ServerOptions o;
    o.datadir = data;
    o.boxdir = box;
    // A fixed date keeps the runs independent of the day on which the tests are started.
    o.clock = ServerClock::fixed({2024, 3, 15});
    o.once = true;
    return o;
  }
  int run(ServerOptions o) {
    // GoogleTest allows one capture per stream at a time, so both are opened and collected within
    // this call. The two members hold the output of the latest run only.
    CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = engine_main(std::move(o), StopFlag());
    out_ = GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return code;
  }
  std::string status(const std::filesystem::path& data) { return read_text(data / "_STATUS_.QOR"); }

  TempFolder folder_;
  std::string out_;
  std::string err_;
};

TEST_F(EngineRunTest, RefusedStartsAndTheirCodes) {
  const auto data = folder_.path() / "data";
  ASSERT_TRUE(write_test_base(small_base(), data));
  folder_.write("plain", "x");

  EXPECT_EQ(run(options(folder_.path() / "plain", folder_.path() / "box")), 1);
  EXPECT_EQ(err_, "Каталог базы не найден: " + (folder_.path() / "plain").string() + "\n");

  // The start-up clean-up would empty the box, so a box holding the base is refused.
  for (const auto& box : {data, data / ".", folder_.path()}) {
    // The box is the base folder itself, the same folder spelled with a final dot, or its parent.
    // Comparing the path texts would catch only the first.
    EXPECT_EQ(run(options(data, box)), 1) << box;
    EXPECT_THAT(err_, HasSubstr("стартовая очистка удалила бы файлы базы")) << box;
    // The account file must still be there: the refusal has to come before the clean-up deletes
    // anything.
    EXPECT_TRUE(platform::exists(data / "ACNT.A4Z"));
  }

  // A lock file that cannot be opened is no second server: its cause is named.
  const auto odd = folder_.path() / "odd";
  // A folder in the lock file's place makes opening it fail. The exit code is 3, as for a base
  // already in use, so only the message tells the two cases apart.
  ASSERT_TRUE(platform::create_directories(odd / "_SRVNEW_.LCK"));
  EXPECT_EQ(run(options(odd, folder_.path() / "box")), 3);
  EXPECT_THAT(err_, HasSubstr("Не удалось занять файл блокировки базы"));
  EXPECT_THAT(err_, ::testing::Not(HasSubstr("другим экземпляром")));
}

TEST_F(EngineRunTest, OncePassOnAGoodBase) {
  const auto data = folder_.path() / "data";
  const auto box = folder_.path() / "box" / "inner";
  ASSERT_TRUE(write_test_base(small_base(), data));
  // Text in the file does not block a start; only a lock that is held does. The new server
  // replaces the old number with its own process id.
  folder_.write("data/_SRVNEW_.LCK", "99999999\r\n");  // left by a killed server
  ServerOptions o = options(data, box);
  o.servername = "Склад";
  EXPECT_EQ(run(std::move(o)), 0) << err_;
  EXPECT_TRUE(platform::is_directory(box));
  EXPECT_TRUE(platform::is_directory(data / "TXA" / "L-DEC"));
  EXPECT_EQ(read_text(data / "_SRVNEW_.LCK"), std::to_string(platform::current_process_id()));
  EXPECT_THAT(out_, HasSubstr("— сеанс сервера ==="));
  // The two accounts include the chart's root, and the three operation kinds are the nodes of the
  // rule tree: root, kind and posting line.
  EXPECT_THAT(out_, HasSubstr("пользователей 1, счетов 2, видов операций 3. Ctrl+C — выход.\n"));
  const std::string st = status(data);
  // The line breaks on both sides make this match a whole line, not part of a longer key or value.
  EXPECT_THAT(st, HasSubstr("\nstate=down\n"));
  EXPECT_THAT(st, HasSubstr("\nlabel=Склад\n"));
  EXPECT_THAT(st, HasSubstr("\nusers=1\n"));
}

TEST_F(EngineRunTest, SecondClaimOnTheBaseGetsThree) {
  const auto data = folder_.path() / "data";
  ASSERT_TRUE(write_test_base(small_base(), data));
  // This lock must stay alive until the run is over. It is held by the same process, so the
  // engine's own attempt has to fail even against a lock taken here.
  auto held = platform::LockedFile::acquire(data / "_SRVNEW_.LCK");
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->replace_content("4242"));
  EXPECT_EQ(run(options(data, folder_.path() / "box")), 3);
  EXPECT_EQ(err_, "База " + data.string() +
                      " уже обслуживается другим экземпляром сервера (_SRVNEW_.LCK).\n");
  // The server that loses must leave the holder's number in the file.
  EXPECT_EQ(read_text(data / "_SRVNEW_.LCK"), "4242");
}

TEST_F(EngineRunTest, MissingRightsFileEndsDown) {
  const auto data = folder_.path() / "data";
  ASSERT_TRUE(write_test_base(small_base(), data));
  ASSERT_TRUE(platform::remove_file(data / "_RIGHTS_.QOR"));
  EXPECT_EQ(run(options(data, folder_.path() / "box")), 1);
  EXPECT_THAT(err_, HasSubstr("Ошибка загрузки базы знаний: Нет файла " +
                              (data / "_RIGHTS_.QOR").string()));
  // The failed load still leaves a final state in the status file, so a reader does not see a
  // server that seems to be loading for ever.
  EXPECT_THAT(status(data), HasSubstr("\nstate=down\n"));
  // No document folders yet: they are made only after the knowledge base has loaded.
  EXPECT_FALSE(platform::exists(data / "TXA"));
}

}  // namespace
}  // namespace qor

// The texts of directive %: the full report and the file profile, byte for byte for the states
// that decide their shape (fresh counters, one phase, files that ran with or without ticks,
// commands that were never charged, shares near the bar limits).
#include "shared/profiler/profile_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qor {
namespace {

// Takes a string instead of a char because "─" is several bytes long in UTF-8, which
// std::string(n, c) cannot repeat. A count of zero gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Code 102 is left without a name here; the report test expects no row for it.
std::string_view test_names(std::uint64_t code) {
  if (code == 112) return "print";
  if (code == 115) return "set var";
  return "unknown";
}

std::string_view test_builtin_names(std::uint64_t slot) { return slot == 5 ? "BD" : "UNKNOWN"; }

// The handle is made with true, so the record is enabled and counts file runs. The handle must
// live as long as the test uses the record, since letting it go retires the record.
struct ReportFixture {
  std::shared_ptr<ProfileData> data = new_profile_data();
  ProfileHandle handle{data, true};
  ProfileReportInput input;
  ReportFixture() {
    input.instruction_name = test_names;
    input.builtin_name = test_builtin_names;
  }
  // Reads the record at the time of the call, so counters and input have to be set before it.
  std::vector<std::string> report() { return profiler_report(*data, input); }
};

// The cost table with each value as `cells` gives it, as the report writes it.
std::vector<std::string> cost_table(const std::vector<std::string>& cells, const std::string& total) {
  // Some of these words hold a Latin p among Cyrillic letters. The comparison is by bytes, so a
  // label retyped with the Cyrillic letter no longer matches.
  const char* labels[] = {
      "   Чтение файлов опеpаций (*.f4z):", "             Анализ фpаз опеpаций:",
      "              Выполнение пpоводок:", "  Выполнение файлов-коэффициентов:",
      "    Вычисление выpажений в деpеве:", " Дескpиптоpы пеpвичных документов:",
      "    Создание пеpвичных документов:", "  Инициализация внутpенних таблиц:",
      "          Индикация на мнемосхеме:"};
  std::vector<std::string> out = {"", "Расходы вpемени на пеpесчет состояния Сеpвеpа:", "",
                                  std::string(35, ' ') + "всего,мс     %", repeat("─", 49)};
  // Needs nine cells, one per label; a shorter vector would be read past its end.
  for (int i = 0; i < 9; ++i) out.push_back(std::string(labels[i]) + cells[i]);
  out.push_back(repeat("─", 49));
  out.push_back("                            Итого:" + total);
  out.push_back("");
  return out;
}

// Line by line, so that a failure names the first line that differs.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  // Runs to the shorter length so that a missing or extra line does not hide an earlier
  // difference; the sizes are compared last. ASSERT_EQ leaves this helper only, so the calling
  // test goes on after a failure.
  for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
    ASSERT_EQ(got[i], expected[i]) << "line " << i;
  }
  ASSERT_EQ(got.size(), expected.size());
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<std::string> kHeader = {"Звентар:Пpофилеp сообщает:", ""};
// This title and the next one are expected even when no table follows them, as in the bare report.
const std::vector<std::string> kCoefficientTitle = {
    "", "Файлы-коэффициенты: собственное время, библиотеки и подготовка запуска:"};
const std::vector<std::string> kCommandsTitle = {
    "", "", "Команды коэффициентов и библиотек (без повторного учета LIBRARY.RPT/*.LIB):"};

TEST(ProfilerReportTest, ResetCountersGiveTheBareReport) {
  ReportFixture f;
  f.data->phase_ms[5] = 12;
  f.data->region_exits = 3;  // exits without entries show no region block
  profiler_reset(*f.data);
  // Set again because the reset has just cleared it. With entries still at 0, the region block
  // must stay out.
  f.data->region_exits = 3;
  f.input.coefficient_files = {{"KOEF", 0}};  // never ran: no record
  // The share column is blank here, not 0.0, because the total is zero and there is nothing to
  // take a share of.
  const std::string zero = "        0      ";
  expect_lines(f.report(), joined({kHeader, cost_table(std::vector<std::string>(9, zero), zero),
                                kCoefficientTitle, kCommandsTitle}));
}

TEST(ProfilerReportTest, OnePhaseTakesTheWholeBar) {
  ReportFixture f;
  // Phases 1, 3 and 4 share one row of the table: 30 + 5 + 5 = 40 ms. That is the whole total, so
  // the row shows 100.0 and the full bar of 30 marks.
  f.data->phase_ms[1] = 30;
  f.data->phase_ms[3] = 5;
  f.data->phase_ms[4] = 5;
  std::vector<std::string> cells(9, "        0   0.0 ");
  cells[7] = "       40 100.0 " + std::string(30, '#');
  expect_lines(f.report(), joined({kHeader, cost_table(cells, "       40 100.0 "), kCoefficientTitle,
                                kCommandsTitle}));
}

TEST(ProfilerReportTest, RegionSpeedFilesAndCommands) {
  ReportFixture f;
  // Two phases of 100 ms make a total of 200 ms, so each has 50.0 % and 15 of 30 marks. With 50
  // operations recounted, the speed is 50 * 1000 / 200 = 250 per second.
  f.data->phase_ms[9] = 100;
  f.data->phase_ms[7] = 100;
  f.data->operations_recounted = 50;
  f.data->region_entries = 2;
  f.data->region_exits = 2;
  f.data->region_ms = 15;
  // KOEF: own 4, file 7, 2 runs; MISSED: ran once, no tick; NEVER: no record.
  profile_count_file_run(*f.data, "KOEF");
  profile_count_file_run(*f.data, "KOEF");
  profile_count_file_run(*f.data, "MISSED");
  f.data->file_ms["KOEF"] = 7;
  // BIG has time but no counted run, so its row shows 0 runs and "~" per run. Its preparation time
  // is what remains: 60 - 30 own - 20 library = 10 ms.
  f.data->file_ms["BIG"] = 60;
  f.data->file_library_ms["BIG"] = 20;
  // Own times come in through the input, while total and library times come from the record. NEVER
  // has neither a run nor time and gets no row; MISSED has one run and is shown with "~".
  f.input.coefficient_files = {{"BIG", 30}, {"KOEF", 4}, {"MISSED", 0}, {"NEVER", 0}};
  // Rows of one library are added over its lines, so X.LIB gets 12 + 8 = 20 ms. The last row is
  // not marked as library and must not reach that table.
  f.input.library_rows = {{"X.LIB", 1, 99, 12, true}, {"X.LIB", 2, 99, 8, true},
                          {"a.lib", 1, 99, 0, true}, {"", 0, 120, 5, false}};
  f.data->instruction_counts[112] = 4;
  // Time per run is in microseconds: 40 ms over 4 runs gives 10000.0.
  f.data->instruction_ms[112] = 40;
  f.data->instruction_counts[115] = 3;  // counted, never charged
  f.data->instruction_counts[102] = 9;  // the function instruction: no row
  // These 5 ms have no row of their own but do enter the commands' total: 40 + 5 + 20 = 65, which
  // leaves 100 - 65 = 35 ms without a command.
  f.data->instruction_ms[102] = 5;
  f.data->builtin_counts[5] = 2;
  f.data->builtin_ms[5] = 20;
  std::vector<std::string> cells(9, "        0   0.0 ");
  cells[2] = "      100  50.0 " + std::string(15, '#');
  cells[3] = "      100  50.0 " + std::string(15, '#');
  // Each table has two shares, the first of the 200 ms total and the second of the 100 ms in phase
  // 9. BIG's 60 ms give 30.0 and 60.0, and the bar follows the second: 60 % of 30 is 18 marks.
  // KOEF's 7 ms are printed, but its shares are "~". The files add up to 67 ms, which leaves 33
  // outside a run.
  const std::vector<std::string> expected = joined({
      kHeader,
      {"Есть область пpофилиpования, опpеделенная пользователем:",
       "В эту область попало тиков таймеpа, мс  :       15",
       "*{{{ (начало области) было пpойдено, pаз:        2",
       "*}}} (конец области) был пpойден, pаз   :        2", ""},
      cost_table(cells, "      200 100.0 "),
      {"За эти 200 мс было пеpесчитано 50 опеpаций.",
       "Сpедняя скоpость пеpесчета состояния Сеpвеpа:  250 оп/с."},
      kCoefficientTitle,
      {repeat("─", 73),
       "Файл       всего,мс  свой,мс  библ.,мс  подг.,мс     pазы   мс/pаз  абс%  отн%",
       repeat("─", 73),
       // name (9), blank, total, blank, own, blank, lib, blank, prep, runs, per run, shares
       "BIG      " " " "       60" " " "       30" " " "       20" " " "       10" "        0"
       "        ~" "  30.0  60.0 " + std::string(18, '#'),
       "KOEF     " " " "        7" " " "        4" " " "        ~" " " "        3" "        2"
       "        ~" "     ~     ~ ",
       "MISSED   " " " "        ~" " " "        ~" " " "        ~" " " "        ~" "        1"
       "        ~" "     ~     ~ ",
       repeat("─", 73), "Итого            67  33.5  67.0 ", "Вне запуска    33  16.5  33.0 ",
       "Подготовка - инициализация/завершение Computer, когда текущей команды нет.",
       "~ - выполнялось, но не попало ни в один тик; такие файлы не скрыты."},
      {"", "Библиотеки по исходным файлам (каждая команда учтена один раз):", repeat("─", 62),
       "Источник      всего,мс  абс%  отн%", repeat("─", 62),
       "X.LIB                20  10.0  20.0 " + std::string(6, '#'),
       "a.lib                 ~     ~     ~ ", repeat("─", 62),
       "Итого               20  10.0  20.0 ",
       "Построчно: % LIBRARY - все библиотеки; % ИМЯ.LIB - один файл."},
      kCommandsTitle,
      {repeat("─", 52), "Команда       всего,мс     pазы  мкс/pаз  абс%  отн%", repeat("─", 52),
       "print               40        4  10000.0  20.0  40.0 " + std::string(12, '#'),
       "[BD]                20        2  10000.0  10.0  20.0 " + std::string(6, '#'),
       "set var              ~        3        ~     ~     ~ ", repeat("─", 53),
       "Итого команды       65  32.5  65.0 ", "без команды         35        ~  17.5  35.0 ",
       "Вся фаза           100  50.0 100.0 "},
  });
  expect_lines(f.report(), expected);
}

TEST(ProfilerReportTest, NoPhaseNineLeavesEveryShareBlank) {
  ReportFixture f;
  // Time in another phase gives the report a total, yet the command table's shares stay blank
  // because they depend on phase 9, which is 0.
  f.data->phase_ms[7] = 10;
  f.data->instruction_counts[112] = 1;
  f.data->instruction_ms[112] = 12;
  const auto lines = f.report();
  ASSERT_GE(lines.size(), 3u);
  // Three lines follow the last command row here, against four in the test above: the commands' 12
  // ms exceed the phase's 0, so no time is left for a row without a command.
  EXPECT_EQ(lines[lines.size() - 4], "print               12        1  12000.0" + std::string(13, ' '));
  EXPECT_EQ(lines.back(), "Вся фаза             0" + std::string(13, ' '));
}

TEST(FileTimeProfileTest, FormWithLineShares) {
  auto data = new_profile_data();
  ProfileHandle handle(data, true);
  FileProfileInput in;
  in.name = "ОТЧЕТ";
  in.rows = {{"ОТЧЕТ.RPT", 1, 112, 7, false},  {"ОТЧЕТ.RPT", 2, 112, 10, false},
             {"ОТЧЕТ.RPT", 4, 112, 983, false}, {"ОТЧЕТ.RPT", 0, 120, 0, false}};
  in.source_lines = {"первая", "вторая"};
  // The bar has room for 20 marks and is rounded down: 98.3 % would be 19.66 and gives 19, while
  // 1.0 % gives none. The 7 ms row shows "~" in place of its share, and a line without time shows
  // it in both places.
  const std::vector<std::string> expected = {
      "Вpеменной пpофиль фоpмы ОТЧЕТ",
      "",
      "Количество выполнений: для фоpм не запоминается.",
      "Время команд этого файла: 1000 мс = 100%",
      "Распpеделение по стpокам: % файла, мс; ~ - меньше одного тика:",
      "",
      std::string(25, ' ') + "~        7│0001 первая",
      std::string(20, ' ') + "  1.0%       10│0002 вторая",
      std::string(25, ' ') + "~        ~│0003 ",
      " " + std::string(19, '#') + " 98.3%      983│0004 ",
  };
  expect_lines(file_time_profile(*data, in), expected);
}

TEST(FileTimeProfileTest, CoefficientLibraryAndEmptyFiles) {
  auto data = new_profile_data();
  ProfileHandle handle(data, true);
  // Total and library time are read from the record and the own time from the rows, so preparation
  // is 50 - 40 - 8 = 2 ms. No run was counted, hence the 0.
  data->file_ms["KOEF"] = 50;
  data->file_library_ms["KOEF"] = 8;
  FileProfileInput koef{"KOEF", {{"KOEF.RPT", 1, 112, 40, false}}, true, 0, false, {}};
  const std::vector<std::string> expected_koef = {
      "Вpеменной пpофиль файла-коэффициента KOEF",
      "",
      "Количество выполнений: 0",
      "Собственные команды: 40 мс",
      "LIBRARY.RPT и *.LIB: 8 мс",
      "Подготовка/завершение Computer: 2 мс",
      "Всего: 50 мс",
      "Время команд этого файла: 40 мс = 100%",
      "Распpеделение по стpокам: % файла, мс; ~ - меньше одного тика:",
      "",
      std::string(20, '#') + "100.0%       40│0001 ",
  };
  expect_lines(file_time_profile(*data, koef), expected_koef);

  // A library gets neither a run count nor the split into own, library and preparation time. Its
  // total of 0 ms must still be written as 100 %, with "~" on both lines.
  FileProfileInput lib{"X.LIB", {{"X.LIB", 2, 99, 0, true}}, true, 0, true, {"a", "b"}};
  const std::vector<std::string> expected_lib = {
      "Вpеменной пpофиль библиотеки X.LIB",
      "",
      "Показано время при выполнении файлов-коэффициентов.",
      "Время команд этого файла: 0 мс = 100%",
      "Распpеделение по стpокам: % файла, мс; ~ - меньше одного тика:",
      "",
      std::string(25, ' ') + "~        ~│0001 a",
      std::string(25, ' ') + "~        ~│0002 b",
  };
  expect_lines(file_time_profile(*data, lib), expected_lib);

  // Compares the title alone, which is where this kind of file differs from the ones above.
  FileProfileInput first{"first", {{"FIRST.RPT", 1, 112, 0, false}}, false, 0, false, {}};
  EXPECT_EQ(file_time_profile(*data, first)[0], "Вpеменной пpофиль файла общих опpеделений first");

  // Its single row has no file name and line number 0, so there is no line to list. The 5 ms on it
  // do not matter, and one message replaces the whole profile.
  FileProfileInput empty{"PUSTO", {{"", 0, 120, 5, false}}, false, 0, false, {}};
  EXPECT_EQ(file_time_profile(*data, empty), std::vector<std::string>{"пустой файл PUSTO"});
}

}  // namespace
}  // namespace qor

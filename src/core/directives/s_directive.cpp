// Directive S: the statistics report, built from the counts the dispatcher keeps
// (core/dispatcher/statistics.hpp): a table of directives and times per user and column, for an
// administrator also the totals, the server's running time and load, the slowest requests, the
// memory section and the compile reports of the forms.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/statistics.hpp"
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {

using chars::utf8_prefix;

namespace {

// With the blank added after it, the name fills the 13 characters that table_rule draws for the
// first column.
constexpr std::size_t kNameCellChars = 12;
constexpr std::size_t kReportLineChars = 80;

// One bar and seven blanks, the same width as a filled cell of the count, seconds and average
// functions, so the columns stay aligned.
constexpr std::string_view kEmptyCell = "│       ";

// The user's name padded and cut to the 12 characters of the name cell.
std::string name_field(std::string_view name) {
  // Padding comes before the cut, so even an empty name fills the cell. The cut counts characters,
  // not bytes: "Анна" is 8 bytes in UTF-8 and gets 8 blanks after its 4 letters.
  std::string padded(name);
  padded.append(19, ' ');
  return std::string(utf8_prefix(padded, kNameCellChars));
}

// Draws 13 dashes, seven columns of a cross and 7 dashes, then a cross and 8 dashes for the
// totals: 13 + 56 + 9 = 78 characters. The seven must match the letters in the report's heading
// line. The cross is "┼" between rows and "┴" under the table.
std::string table_rule(std::string_view cross) {
  std::string rule;
  for (int i = 0; i < 13; ++i) rule += "─";
  for (int c = 0; c < 7; ++c) {
    rule += cross;
    for (int i = 0; i < 7; ++i) rule += "─";
  }
  rule += cross;
  for (int i = 0; i < 8; ++i) rule += "─";
  return rule;
}

bool has_non_blank(std::string_view line) {
  return line.find_first_not_of(' ') != std::string_view::npos;
}

}  // namespace

// A zero leaves the cell empty; 1234 gives "│ 1234  ".
void stat_count_cell(std::string& line, std::int64_t count) {
  if (count == 0) {
    line += kEmptyCell;
    return;
  }
  line += fmt::format("│{:>5}  ", count);
}

void stat_seconds_cell(std::string& line, std::int64_t ticks) {
  const double seconds = static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond);
  // Anything below 0.05 would print as 0.0, so the cell stays empty; 0.06 seconds prints as 0.1.
  if (seconds < 0.05) {
    line += kEmptyCell;
    return;
  }
  line += fmt::format("│{:>7.1f}", seconds);
}

void stat_average_cell(std::string& line, std::int64_t ticks, std::int64_t count) {
  if (count == 0) {
    line += kEmptyCell;
    return;
  }
  // The division is done in whole ticks, so 10 ticks over 3 requests count as 3. The zero test
  // above must stay ahead of it.
  const double average = static_cast<double>(ticks / count) / static_cast<double>(kTicksPerSecond);
  if (average < 0.05) {
    line += kEmptyCell;
    return;
  }
  line += fmt::format("│{:>7.1f}", average);
}

// Copies an error file into the answer, each line cut to 80 characters. A missing or unreadable
// file adds nothing and reports nothing. The heading waits for the first line with text, so a
// blank file gets none, and blank lines ahead of that text come out above the heading.
void append_forms_errors(const std::filesystem::path& data_dir, DirectiveAnswer& answer,
                         std::string_view file_name, std::string_view heading) {
  // When the directory search finds no entry, the plain path is used and the file_info test below
  // ends the function if nothing is there.
  const std::filesystem::path path =
      platform::find_entry(data_dir, file_name)
          .value_or(data_dir / std::filesystem::path(std::string(file_name)));
  if (!platform::file_info(path)) return;
  const auto bytes = platform::read_file(path);
  if (!bytes) return;
  bool text_met = false;
  for (const auto& line : cp866_to_lines(*bytes)) {
    if (!text_met && has_non_blank(line)) {
      text_met = true;
      answer_add_line(answer, "");
      answer_add_line(answer, "");
      answer_add_line(answer, std::string(heading));
    }
    answer_add_line(answer, std::string(utf8_prefix(line, kReportLineChars)));
  }
}

// Picks the users to show, prints two rows for each while adding up sums and worst times, then
// derives the averages from those sums. An administrator also gets the totals and everything below
// the table. Without a requester no user is selected, and only the frame with empty cells is
// printed.
void statistics_report(const BasicDispatcher& dispatcher, const DirectiveRequest& request,
                       DirectiveAnswer& answer) {
  const UserRights* requester = request.requester;
  const ServerStatistics& stats = dispatcher.services.statistics;
  const RightsTable& users = dispatcher.knowledge.users;
  const bool admin = requester != nullptr && requester->admin != 0;

  std::vector<std::size_t> selected;
  if (admin) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (!users[i].name.empty()) selected.push_back(i);
    }
  } else if (requester != nullptr) {
    // The index is the distance from the start of the user table, so the requester must point into
    // that very table; a copy of the rights would give a meaningless index.
    selected.push_back(static_cast<std::size_t>(requester - users.data()));
  }

  const std::string rule = table_rule("┼");
  answer_add_line(answer, "Статистика сеpвеpа");
  answer_add_line(answer,
                  "  Кто\\запpос:│    O  │    D  │    A  │    J  │    R  │    E  │    X  │  Итого");
  answer_add_line(answer, rule);

  std::array<std::int64_t, kStatColumns> count_sums{};
  std::array<std::int64_t, kStatColumns> tick_sums{};
  std::array<std::int64_t, kStatColumns> worst{};
  std::array<std::optional<std::size_t>, kStatColumns> worst_owner;
  for (const std::size_t i : selected) {
    // The statistics may hold fewer entries than the user table; a user beyond their end gets no
    // row.
    if (i >= stats.user_stats.size()) continue;
    const UserStatistics& u = stats.user_stats[i];
    std::string counts = name_field(users[i].name) + " ";
    std::string times(13, ' ');
    for (std::size_t c = 0; c < kStatColumns; ++c) {
      stat_count_cell(counts, u.column_count[c]);
      stat_seconds_cell(times, u.column_ticks[c]);
      count_sums[c] += u.column_count[c];
      tick_sums[c] += u.column_ticks[c];
      // The strict comparison keeps the first user on a tie and leaves the column without an owner
      // when no time is above zero.
      if (u.worst_ticks[c] > worst[c]) {
        worst[c] = u.worst_ticks[c];
        worst_owner[c] = i;
      }
    }
    // The last cell takes the user's own request counters, while the totals further down add up
    // the columns.
    stat_count_cell(counts, u.request_count);
    stat_seconds_cell(times, u.request_ticks);
    answer_add_line(answer, std::move(counts));
    answer_add_line(answer, std::move(times));
    answer_add_line(answer, rule);
  }

  // Added up for every requester, because the average line needs them even when the total rows are
  // not shown.
  std::int64_t all_counts = 0;
  std::int64_t all_ticks = 0;
  for (std::size_t c = 0; c < kStatColumns; ++c) {
    all_counts += count_sums[c];
    all_ticks += tick_sums[c];
  }
  if (admin) {
    std::string counts = "Итого запpосы";
    std::string times = "Итого вpемени";
    for (std::size_t c = 0; c < kStatColumns; ++c) {
      stat_count_cell(counts, count_sums[c]);
      stat_seconds_cell(times, tick_sums[c]);
    }
    stat_count_cell(counts, all_counts);
    stat_seconds_cell(times, all_ticks);
    answer_add_line(answer, std::move(counts));
    answer_add_line(answer, std::move(times));
  }
  answer_add_line(answer, rule);

  std::string averages = "Сpеднее вpемя";
  std::string worst_line = "Худшее вpемя ";
  std::int64_t worst_of_all = 0;
  for (std::size_t c = 0; c < kStatColumns; ++c) {
    // Divides summed ticks by summed requests, so a user with many requests weighs more than one
    // with few.
    stat_average_cell(averages, tick_sums[c], count_sums[c]);
    stat_seconds_cell(worst_line, worst[c]);
    worst_of_all = std::max(worst_of_all, worst[c]);
  }
  stat_average_cell(averages, all_ticks, all_counts);
  stat_seconds_cell(worst_line, worst_of_all);
  answer_add_line(answer, std::move(averages));
  answer_add_line(answer, std::move(worst_line));
  // What follows names other users and quotes their requests, so a requester who is not an
  // administrator stops here.
  if (!admin) return;

  answer_add_line(answer, table_rule("┴"));
  const double running =
      static_cast<double>(statistics_ticks(stats)) / static_cast<double>(kTicksPerSecond);
  answer_add_line(
      answer,
      fmt::format("Сеpвеp стаpтовал в {}:{:02} и к моменту этого отчета отpаботал {:.0f} сек.",
                  stats.start_wall_time.local.hour, stats.start_wall_time.local.minute, running));
  // The share of the running time spent on the counted requests: 30 seconds of work in 120 seconds
  // of running give 0.25. A running time of zero gives 0 instead of a division by zero.
  const double load =
      running > 0 ? static_cast<double>(all_ticks) / static_cast<double>(kTicksPerSecond) / running
                  : 0.0;
  answer_add_line(answer, fmt::format("Коэффициент загpуженности сеpвеpа: {:>3.2f}", load));
  answer_add_line(answer, "");
  answer_add_line(answer, "Запpосы с худшими вpеменами обpаботки:");
  for (std::size_t c = 0; c < kStatColumns; ++c) {
    std::string name(kNameCellChars, ' ');
    std::string text;
    // An owner was set only after the range check in the loop above, so the index fits both
    // tables. Without one, the line keeps a blank name and no text.
    if (worst[c] >= 1 && worst_owner[c]) {
      name = name_field(users[*worst_owner[c]].name);
      text = stats.user_stats[*worst_owner[c]].worst_text[c];
    }
    answer_add_line(
        answer, fmt::format("{} ({:>3.1f} сек):{}: {}", kStatColumnLetters[c],
                            static_cast<double>(worst[c]) / static_cast<double>(kTicksPerSecond),
                            name, text));
  }
  answer_add_line(answer, "");

  const RequestHeader& header = request.header;
  // The memory tables below are fixed text around this one formatted zero, which follows the
  // request's precision and grouping flags; only the account count is read from the dispatcher.
  const std::string zero = fst_format(0.0, 12, 0, header.use_precision, header.group_digits);
  const auto line = [&](std::string_view prefix, std::string_view suffix = {}) {
    answer_add_line(answer, fmt::format("{}{}{}", prefix, zero, suffix));
  };
  answer_add_line(answer, "Распpеделение полезной памяти в базе D', байт:");
  line("Пеpеменные:                 ", "    0.0%");
  answer_add_line(answer, fmt::format("Счета и субсчета ({:>4}):    {}    0.0%",
                                      dispatcher.marks.account_count, zero));
  line("Индексы счетов и субсчетов: ", "    0.0%");
  line("Экстpапаpаметpы:            ", "    0.0%");
  line("Индексы экстpапаpаметpов:   ", "    0.0%");
  line("Стpуктуpы для фактов:       ", "    0.0%");
  line("Индексы \"быстpых фактов\":   ", "    0.0%");
  line("Таблица коppеспонденций:    ", "    0.0%");
  answer_add_line(answer, "");
  line("Итого:                      ", "  100.0%");
  answer_add_line(answer, "");
  answer_add_line(answer, "Счета и коppеспонденции СЖАТЫ");
  answer_add_line(answer, "Используются ОБЫЧНЫЕ, а не ускоpенные индексы");
  answer_add_line(answer, "");
  answer_add_line(answer, "");
  answer_add_line(answer, "Общее pаспpеделение памяти, байт:");
  line("База D:                     ", ", из 0 блоков свободно 0");
  line("База D':                    ", ", из 0 блоков свободно 0");
  answer_add_line(answer, "");
  line("                       Деpево: ");
  line("           Файлы-коэффициенты: ");
  line("Скомпилиpованные фоpмы:     ");
  line("Индексы опеpаций:           ");
  line("Индексы для sed и ged:      ");
  answer_add_line(answer, "");
  line("Итого занято памяти:        ");
  answer_add_line(answer, "");

  // The two error files close the report, each under its own heading.
  append_forms_errors(dispatcher.settings.data_dir, answer, kFormsErrorFile,
                      "Ошибки пpи компиляции фоpм:");
  append_forms_errors(dispatcher.settings.data_dir, answer, kFormsEmergencyErrorFile,
                      "Потенциально опасные констpукции в *.rpt:");
}

// Always succeeds, since the report drops file errors instead of returning them.
Status s_directive(DirectiveCall& call) {
  statistics_report(call.dispatcher, call.request, call.answer);
  return {};
}

}  // namespace qor

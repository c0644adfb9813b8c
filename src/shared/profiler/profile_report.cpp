/*
 * Turns the counters of a ProfileData and the rows gathered by the caller into lines of text.
 * profiler_report reads the phase counters once, takes from them p, the coefficient-file phase,
 * and g, the sum of the phases from 1 up, and passes both to block functions that append to one
 * vector and print their shares against them. The counters are read one after another under no
 * common lock, so blocks may disagree by a few ticks while the worker is charging.
 * file_time_profile works mainly from the rows it is given and looks into the record only for a
 * coefficient file.
 */
#include "shared/profiler/profile_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"

namespace qor {

namespace {

// Atomicity is enough here: each counter is printed as a number, and no other data is read on the
// strength of its value.
constexpr auto kReportRelaxed = std::memory_order_relaxed;

// "─" repeated.
std::string rule(std::size_t n) {
  // The sign takes three bytes in UTF-8, so it is appended as a string; the fill constructor used
  // below repeats a single char only.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "─";
  return out;
}

std::string hashes(std::size_t n) { return std::string(n, '#'); }

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Left-aligned in `width` characters; a longer text stays whole.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // The width is counted in characters, since a Cyrillic letter takes two bytes: padding by size()
  // would leave such names short and shift the columns after them.
  const std::size_t length = utf8_length(text);
  if (length < width) out += blanks(width - length);
  return out;
}

// Nine characters, the width of a {:9} number, so the columns stay aligned when it stands in for
// one.
const std::string kTilde = "        ~";

// Bars of a share in percent: one "#" for every 3.33 %.
std::size_t bar_count(double percent) {
  // The fraction is dropped: 50 % gives 15.02 and so 15 bars, 3.3 % gives 0.99 and so none, 100 %
  // gives 30.
  const double n = percent / 3.33;
  return n >= 1.0 ? static_cast<std::size_t>(n) : 0;
}

// Nine places of value, then six of percent and a space, then the bars. For v = 250 and total =
// 1000 it gives 250, 25.0 and 7 bars (25 / 3.33 = 7.5).
std::string cost_cell(std::uint64_t v, std::uint64_t total, bool bars) {
  std::string out = fmt::format("{:9}", v);
  if (total == 0) return out + blanks(6);
  const double percent = static_cast<double>(v) * 100.0 / static_cast<double>(total);
  out += fmt::format("{:6.1f} ", percent);
  if (bars) out += hashes(bar_count(percent));
  return out;
}

// Two shares in 13 characters: first of the grand total, then of the phase, which also sets the
// bars. Only the phase is tested for zero: it is one of the addends of the grand total, so the
// callers' grand total is not zero when the phase is not.
std::string share_cell(std::uint64_t v, std::uint64_t phase, std::uint64_t grand, bool bars) {
  if (phase == 0) return blanks(13);
  // Below 10 ms a share would rest on a few ticks only, so tildes of the same 13 characters are
  // shown.
  if (v < 10) return "     ~     ~ ";
  const double of_phase = static_cast<double>(v) * 100.0 / static_cast<double>(phase);
  std::string out = fmt::format("{:6.1f}{:6.1f} ",
                                static_cast<double>(v) * 100.0 / static_cast<double>(grand),
                                of_phase);
  if (bars) out += hashes(bar_count(of_phase));
  return out;
}

std::string ms_or_tilde(std::uint64_t v) { return v == 0 ? kTilde : fmt::format("{:9}", v); }

struct CostRow {
  std::string_view label;
  std::uint64_t value;
};

void region_block(ProfileData& d, std::vector<std::string>& out) {
  // The number of entries decides, not the time: a region entered but never hit by a tick is still
  // reported.
  if (d.region_entries.load(kReportRelaxed) == 0) return;
  out.push_back("Есть область пpофилиpования, опpеделенная пользователем:");
  out.push_back(fmt::format("В эту область попало тиков таймеpа, мс  :{:9}", d.region_ms.load()));
  // A doubled brace prints one in a format string, so the six here come out as three.
  out.push_back(fmt::format("*{{{{{{ (начало области) было пpойдено, pаз:{:9}",
                            d.region_entries.load()));
  out.push_back(fmt::format("*}}}}}} (конец области) был пpойден, pаз   :{:9}",
                            d.region_exits.load()));
  out.push_back("");
}

void cost_table(const std::array<std::uint64_t, kPhaseCount>& phase, std::uint64_t grand,
                std::vector<std::string>& out) {
  out.push_back("");
  out.push_back("Расходы вpемени на пеpесчет состояния Сеpвеpа:");
  out.push_back("");
  out.push_back(blanks(35) + "всего,мс" + blanks(5) + "%");
  out.push_back(rule(49));
  // The phases are addressed by bare number, so renumbering them would put times under the wrong
  // labels with no compile error. Phases 1 to 11 appear once each, with 1, 3 and 4 sharing a row.
  const CostRow rows[] = {
      {"   Чтение файлов опеpаций (*.f4z):", phase[5]},
      {"             Анализ фpаз опеpаций:", phase[6]},
      {"              Выполнение пpоводок:", phase[7]},
      {"  Выполнение файлов-коэффициентов:", phase[9]},
      {"    Вычисление выpажений в деpеве:", phase[8]},
      {" Дескpиптоpы пеpвичных документов:", phase[11]},
      {"    Создание пеpвичных документов:", phase[10]},
      {"  Инициализация внутpенних таблиц:", phase[1] + phase[3] + phase[4]},
      {"          Индикация на мнемосхеме:", phase[2]},
  };
  for (const CostRow& row : rows) out.push_back(std::string(row.label) + cost_cell(row.value, grand, true));
  out.push_back(rule(49));
  // The total is the caller's sum over the phases, not a sum of the rows above: a phase without a
  // row would show up here alone.
  out.push_back("                            Итого:" + cost_cell(grand, grand, false));
  out.push_back("");
}

// own + lib + prep equals total in each record, because prep is computed as the remainder.
struct FileRecord {
  std::string name;
  std::uint64_t total, own, lib, prep, runs;
};

// Gives whether any record was written.
bool coefficient_files(ProfileData& d, const ProfileReportInput& input, std::uint64_t p,
                       std::uint64_t g, std::vector<std::string>& out) {
  // The title is written before the records are gathered, so it appears even when no table
  // follows.
  out.push_back("");
  out.push_back("Файлы-коэффициенты: собственное время, библиотеки и подготовка запуска:");
  std::vector<FileRecord> records;
  for (const CoefficientFileTime& f : input.coefficient_files) {
    const std::uint64_t lib = profile_file_library_ms(d, f.name);
    const std::uint64_t file = profile_file_ms(d, f.name);
    const std::uint64_t runs = profile_file_runs(d, f.name);
    // The file's time and the times of its instructions come from separate counters and may be out
    // of step. Taking the larger keeps the unsigned remainder from wrapping: file 120, own 70,
    // library 30 give total 120 and preparation 20; with file 95 they give total 100 and
    // preparation 0.
    const std::uint64_t total = std::max(file, f.own_ms + lib);
    // A file that ran but was hit by no tick keeps its row, with tildes for the times.
    if (total == 0 && runs == 0) continue;
    records.push_back({f.name, total, f.own_ms, lib, total - f.own_ms - lib, runs});
  }
  if (records.empty()) return false;
  // Files with equal times keep the order in which the caller listed them.
  std::stable_sort(records.begin(), records.end(),
                   [](const FileRecord& a, const FileRecord& b) { return a.total > b.total; });
  out.push_back(rule(73));
  out.push_back("Файл       всего,мс  свой,мс  библ.,мс  подг.,мс     pазы   мс/pаз  абс%  отн%");
  out.push_back(rule(73));
  std::uint64_t sum = 0;
  for (const FileRecord& r : records) {
    sum += r.total;
    // The average needs at least 10 ms and a nonzero run count, which also rules out division by
    // zero: 120 ms over 8 runs prints 15.0.
    const std::string per_run =
        r.total >= 10 && r.runs != 0
            ? fmt::format("{:9.1f}", static_cast<double>(r.total) / static_cast<double>(r.runs))
            : kTilde;
    // The name is cut first and padded afterwards, so a long one cannot push the number columns
    // aside.
    out.push_back(pad_right(chars::utf8_prefix(r.name, 9), 9) + " " + ms_or_tilde(r.total) + " " +
                  ms_or_tilde(r.own) + " " + ms_or_tilde(r.lib) + " " + ms_or_tilde(r.prep) +
                  fmt::format("{:9}", r.runs) + per_run + share_cell(r.total, p, g, true));
  }
  out.push_back(rule(73));
  out.push_back(fmt::format("Итого     {:9}{}", sum, share_cell(sum, p, g, false)));
  // The phase counter also grows while no file is current, and that rest is shown here. The
  // comparison comes first because the difference is unsigned and the sum may exceed the phase.
  if (p > sum) out.push_back(fmt::format("Вне запуска{:6}{}", p - sum, share_cell(p - sum, p, g, false)));
  out.push_back("Подготовка - инициализация/завершение Computer, когда текущей команды нет.");
  out.push_back("~ - выполнялось, но не попало ни в один тик; такие файлы не скрыты.");
  return true;
}

// Changes A to Z only. The bytes of non-ASCII UTF-8 characters lie outside that range, so Cyrillic
// text passes unchanged and stays valid.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void libraries(const ProfileReportInput& input, std::uint64_t p, std::uint64_t g,
               std::vector<std::string>& out) {
  // The rows of one source file are merged under its exact name, so a file with many instructions
  // gets one line.
  std::map<std::string, std::uint64_t> sums;
  for (const ProfileRow& row : input.library_rows) {
    if (row.library) sums[row.file] += row.time;
  }
  if (sums.empty()) return;
  std::vector<std::pair<std::string, std::uint64_t>> files(sums.begin(), sums.end());
  // Equal times are ordered by name, ignoring ASCII case, so they do not simply follow the byte
  // order of the map.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return lower_ascii(a.first) < lower_ascii(b.first);
  });
  out.push_back("");
  out.push_back("Библиотеки по исходным файлам (каждая команда учтена один раз):");
  out.push_back(rule(62));
  out.push_back("Источник      всего,мс  абс%  отн%");
  out.push_back(rule(62));
  std::uint64_t total = 0;
  for (const auto& [name, sum] : files) {
    total += sum;
    out.push_back(pad_right(name, 13) + " " + ms_or_tilde(sum) + share_cell(sum, p, g, true));
  }
  out.push_back(rule(62));
  out.push_back(fmt::format("Итого        {:9}{}", total, share_cell(total, p, g, false)));
  out.push_back("Построчно: % LIBRARY - все библиотеки; % ИМЯ.LIB - один файл.");
}

// Instructions and built-ins share one number range so that they can be sorted together: built-in
// slot 5 is stored as 261 and turned back into 5 when its name is looked up.
struct CommandEntry {
  std::uint64_t code;  // 256 + k for built-in k
  std::uint64_t ms;
  std::uint64_t count;
};

void commands(ProfileData& d, const ProfileReportInput& input, std::uint64_t p, std::uint64_t g,
              std::vector<std::string>& out) {
  out.push_back("");
  out.push_back("");
  out.push_back("Команды коэффициентов и библиотек (без повторного учета LIBRARY.RPT/*.LIB):");
  // The function instruction has no row of its own: its time is the call's.
  constexpr std::uint64_t kFunctionCode = 102;
  std::vector<CommandEntry> entries;
  std::uint64_t all_ms = 0;
  for (std::uint64_t c = 0; c < kProfileCodes; ++c) {
    const std::uint64_t ms = d.instruction_ms[c].load(kReportRelaxed);
    const std::uint64_t count = d.instruction_counts[c].load(kReportRelaxed);
    // Added before the row test, so time charged to code 102, or to a code with a zero count, is
    // in the total although no row shows it.
    all_ms += ms;
    if (c != kFunctionCode && count != 0) entries.push_back({c, ms, count});
  }
  for (std::uint64_t k = 0; k < kProfileCodes; ++k) {
    const std::uint64_t ms = d.builtin_ms[k].load(kReportRelaxed);
    const std::uint64_t count = d.builtin_counts[k].load(kReportRelaxed);
    // Adding both arrays counts nothing twice: profiler_charge puts a tick into either the
    // built-in's counter or the instruction's.
    all_ms += ms;
    if (count != 0) entries.push_back({kProfileCodes + k, ms, count});
  }
  if (entries.empty()) return;
  // On equal times the order of codes stays, instructions before built-ins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CommandEntry& a, const CommandEntry& b) { return a.ms > b.ms; });
  out.push_back(rule(52));
  out.push_back("Команда       всего,мс     pазы  мкс/pаз  абс%  отн%");
  out.push_back(rule(52));
  for (const CommandEntry& e : entries) {
    std::string name;
    if (e.code < kProfileCodes) {
      // Both name callbacks are null by default, so each has a fixed text to fall back on.
      name = input.instruction_name ? std::string(input.instruction_name(e.code)) : "unknown";
    } else {
      const std::uint64_t slot = e.code - kProfileCodes;
      name = fmt::format("[{}]", input.builtin_name ? input.builtin_name(slot) : "UNKNOWN");
    }
    // Microseconds per run: 40 ms over 1600 runs prints 25.0. The count needs no zero test, since
    // entries with a zero count were not admitted.
    const std::string per_run =
        e.ms >= 10 ? fmt::format("{:9.1f}", static_cast<double>(e.ms) * 1000.0 /
                                                static_cast<double>(e.count))
                   : kTilde;
    out.push_back(pad_right(chars::utf8_prefix(name, 13), 13) + ms_or_tilde(e.ms) +
                  fmt::format("{:9}", e.count) + per_run + share_cell(e.ms, p, g, true));
  }
  out.push_back(rule(53));
  out.push_back(fmt::format("Итого команды{:9}{}", all_ms, share_cell(all_ms, p, g, false)));
  // Phase time during which no instruction was current, such as preparation. The test guards the
  // unsigned difference.
  if (p > all_ms) {
    out.push_back(
        fmt::format("без команды  {:9}        ~{}", p - all_ms, share_cell(p - all_ms, p, g, false)));
  }
  out.push_back(fmt::format("Вся фаза     {:9}{}", p, share_cell(p, p, g, false)));
}

// The cell before a source line: 36 characters, the last one "│".
std::string line_cell(std::uint64_t t, std::uint64_t total) {
  if (total == 0 || t == 0) return blanks(25) + "~" + blanks(8) + "~│";
  // Up to 9 ms the time is printed but its share is a tilde; the cell is still 25 + 1 + 9 + 1 = 36
  // characters.
  if (t <= 9) return blanks(25) + fmt::format("~{:9}│", t);
  const double share = static_cast<double>(t) * 100.0 / static_cast<double>(total);
  // One bar for every full 5 % after rounding to a whole percent: 130 of 1000 gives 13 and so 2
  // bars, set against the right edge by 18 blanks. The limit of 20 keeps 20 - n from wrapping.
  const auto r = static_cast<std::uint64_t>(share + 0.5);
  const std::size_t n = std::min<std::uint64_t>(r / 5, 20);
  return blanks(20 - n) + hashes(n) + fmt::format("{:5.1f}%{:9}│", share, t);
}

}  // namespace

std::vector<std::string> profiler_report(ProfileData& d, const ProfileReportInput& input) {
  std::array<std::uint64_t, kPhaseCount> phase{};
  for (std::size_t i = 0; i < kPhaseCount; ++i) phase[i] = d.phase_ms[i].load(kReportRelaxed);
  const std::uint64_t p = phase[kPhaseCoefficientFile];
  std::uint64_t g = 0;
  // Starts at 1: phase 0 belongs to no row of the cost table and must not dilute the shares.
  for (std::size_t i = 1; i < kPhaseCount; ++i) g += phase[i];

  std::vector<std::string> out = {"Звентар:Пpофилеp сообщает:", ""};
  region_block(d, out);
  cost_table(phase, g, out);
  const std::uint64_t operations = d.operations_recounted.load(kReportRelaxed);
  // A zero time would divide by zero below. 2000 operations in 4000 ms give 500 per second.
  if (g != 0 && operations != 0) {
    out.push_back(fmt::format("За эти {} мс было пеpесчитано {} опеpаций.", g, operations));
    out.push_back(fmt::format("Сpедняя скоpость пеpесчета состояния Сеpвеpа:{:5.0f} оп/с.",
                              static_cast<double>(operations) * 1000.0 / static_cast<double>(g)));
  }
  // The library table follows only when the coefficient table had at least one record.
  if (coefficient_files(d, input, p, g, out)) libraries(input, p, g, out);
  commands(d, input, p, g, out);
  return out;
}

std::vector<std::string> file_time_profile(ProfileData& d, const FileProfileInput& in) {
  std::uint64_t last_line = 0;
  std::uint64_t total = 0;
  for (const ProfileRow& row : in.rows) {
    // The length of the listing comes from the rows, not from the source text: source lines after
    // the last one with a row are not printed.
    last_line = std::max(last_line, row.line);
    total += row.time;
  }
  // Reached with no rows, or when no row names a line above 0.
  if (last_line == 0) return {fmt::format("пустой файл {}", in.name)};
  // Lines beyond the file's own are counted by the rows that name them, never allocated blindly.
  std::map<std::uint64_t, std::uint64_t> per_line;
  for (const ProfileRow& row : in.rows) per_line[row.line] += row.time;

  std::string_view kind = "фоpмы ";
  // The library flag is tested first, so it wins when both flags are set.
  if (in.library) {
    kind = "библиотеки ";
  } else if (in.coefficient) {
    kind = "файла-коэффициента ";
  } else if (lower_ascii(in.name) == "first") {
    kind = "файла общих опpеделений ";
  }
  std::vector<std::string> out = {fmt::format("Вpеменной пpофиль {}{}", kind, in.name), ""};
  if (in.library) {
    out.push_back("Показано время при выполнении файлов-коэффициентов.");
  } else if (!in.coefficient && in.runs == 0) {
    out.push_back("Количество выполнений: для фоpм не запоминается.");
  } else {
    out.push_back(fmt::format("Количество выполнений: {}", in.runs));
  }
  if (in.coefficient && !in.library) {
    const std::uint64_t own = total;
    const std::uint64_t lib = profile_file_library_ms(d, in.name);
    // The same rule as in coefficient_files: own 40, library 25 and file 70 leave 5 for
    // preparation, and the remainder cannot go below zero.
    const std::uint64_t all = std::max(profile_file_ms(d, in.name), own + lib);
    out.push_back(fmt::format("Собственные команды: {} мс", own));
    out.push_back(fmt::format("LIBRARY.RPT и *.LIB: {} мс", lib));
    out.push_back(fmt::format("Подготовка/завершение Computer: {} мс", all - own - lib));
    out.push_back(fmt::format("Всего: {} мс", all));
  }
  out.push_back(fmt::format("Время команд этого файла: {} мс = 100%", total));
  out.push_back("Распpеделение по стpокам: % файла, мс; ~ - меньше одного тика:");
  out.push_back("");
  for (std::uint64_t k = 1; k <= last_line; ++k) {
    // find, unlike operator[], adds no entry for the lines without a row; they are printed with
    // tildes.
    const auto it = per_line.find(k);
    const std::uint64_t t = it == per_line.end() ? 0 : it->second;
    std::string_view text;
    // The text may be shorter than the rows suggest, or absent when the file could not be read;
    // the timings are then printed without it.
    if (k <= in.source_lines.size()) text = in.source_lines[k - 1];
    out.push_back(fmt::format("{}{:04} {}", line_cell(t, total), k, text));
  }
  return out;
}

}  // namespace qor

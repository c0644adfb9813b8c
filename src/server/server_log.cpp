#include "server/server_log.hpp"

#include <fmt/format.h>

#include <string>

#include "core/status/status_file.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/time.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/run/run_limits.hpp"

namespace qor {
namespace {

constexpr double kLogMegabyte = 1024.0 * 1024.0;

constexpr std::string_view kDayBoundReached =
    "Журнал: достигнут предел суток {:g} Мбайт (--log-day-mb) — строки читающих запросов и "
    "уведомления о запросах до конца суток считаются, но не пишутся; строки изменений и события "
    "сервера пишутся.";
constexpr std::string_view kReserveReached =
    "Журнал: на диске журнала свободно {:.1f} Мбайт при запасе {:.1f} Мбайт — строки запросов, "
    "изменений тоже, и уведомления о запросах считаются, но не пишутся, пока место не "
    "освободится; события сервера пишутся.";
constexpr std::string_view kResumed =
    "Журнал: место на диске есть — строки запросов и уведомления снова пишутся; не "
    "записано строк: {}.";
constexpr std::string_view kDayTurned =
    "Журнал: за {} не записано строк запросов и уведомлений: {}.";

// The echo of a log line on the console, with its line end.
using ConsoleWriter = void (*)(std::string_view);

LocalDateTime now_of(const ServerLog& log) {
  return log.budget->now ? log.budget->now() : local_now();
}

std::filesystem::path day_file(const ServerLog& log, const LocalDateTime& now) {
  return log.folder / fmt::format("{}-{}.log", log.prefix, format_date(now));
}

// "YYYY-MM-DD", and " hh:mm:ss" after it `with_time`, as format_date and format_date_time write
// them.
void append_stamp(std::string& out, const LocalDateTime& t, bool with_time) {
  append_number(out, t.year, 4, '0');
  out += '-';
  append_number(out, t.month, 2, '0');
  out += '-';
  append_number(out, t.day, 2, '0');
  if (!with_time) return;
  out += ' ';
  append_number(out, t.hour, 2, '0');
  out += ':';
  append_number(out, t.minute, 2, '0');
  out += ':';
  append_number(out, t.second, 2, '0');
}

// The day's file and its date for `now`, made again only when the date, the folder or the prefix
// is not the one the last line had.
const LogBudget& day_of(const ServerLog& log, const LocalDateTime& now) {
  LogBudget& budget = *log.budget;
  if (budget.file_year != now.year || budget.file_month != now.month ||
      budget.file_day != now.day || budget.file.empty() ||
      budget.file_folder != log.folder.native() || budget.file_prefix != log.prefix) {
    budget.file_date.clear();
    append_stamp(budget.file_date, now, false);
    budget.file = day_file(log, now);
    budget.file_folder = log.folder.native();
    budget.file_prefix = log.prefix;
    budget.file_year = now.year;
    budget.file_month = now.month;
    budget.file_day = now.day;
  }
  return budget;
}

void echo_line(ConsoleWriter echo, std::string_view text) {
  std::string line(text);
  line += '\n';
  echo(line);
}

// Appends one line to `path` and counts its bytes against the day and the disk.
void append_line(LogBudget& budget, const std::filesystem::path& path, std::string_view line) {
  Bytes bytes = to_cp866_bytes(line);
  bytes.push_back(0x0D);
  bytes.push_back(0x0A);
  if (const Status appended = budget.file_written.append(path, bytes); !appended) {
    const std::string message =
        fmt::format("Журнал недоступен ({}): {} — работа без файла журнала.\n",
                    platform::path_text(path), appended.error().message);
    platform::write_stderr(message);
    return;
  }
  budget.day_written += bytes.size();
  budget.since_ask += bytes.size();
}

// A line of the bound's own, stamped, on the console and in the file.
void bound_line(LogBudget& budget, const std::filesystem::path& path, const LocalDateTime& now,
                const std::string& text) {
  echo_line(platform::write_stdout, text);
  append_line(budget, path, fmt::format("{} {}", format_date_time(now), text));
}

// Asks the log's disk when enough was written or enough time passed since the last look. A
// disk that cannot be asked holds nothing back, as the log's own failure says enough then. The
// reserve is kept with a margin of what may be written before the next look, and a hold ends
// only with some room more, so that a disk at the edge does not say so at every look.
void look_at_disk(const ServerLog& log) {
  LogBudget& budget = *log.budget;
  const std::int64_t now_ns =
      budget.monotonic_ns ? budget.monotonic_ns() : platform::monotonic_ns();
  if (budget.asked_ns != 0 && budget.since_ask < kLogDiskAskBytes &&
      now_ns - budget.asked_ns < kLogDiskAskNs) {
    return;
  }
  budget.asked_ns = now_ns;
  budget.since_ask = 0;
  const std::filesystem::path folder = log.folder.empty() ? std::filesystem::path(".") : log.folder;
  const Result<platform::DiskSpace> space =
      budget.disk_space ? budget.disk_space(folder) : platform::disk_space(folder);
  if (!space) {
    budget.at_reserve = false;
    return;
  }
  RunLimits limits;
  limits.disk_reserve = budget.bounds.disk_reserve;
  const std::uint64_t margin = kLogDiskAskBytes + (budget.at_reserve ? kLogResumeRoom : 0);
  const std::optional<std::uint64_t> reserve = reserve_taken_by(limits, *space, margin);
  budget.at_reserve = reserve.has_value();
  if (reserve) budget.reserve = *reserve;
  budget.free_bytes = space->free_bytes;
}

bool holding(const LogBudget& budget) { return budget.past_day_bound || budget.at_reserve; }

// Brings the bound up to the day of `now` and the disk as it is, with a line where holding back
// begins or ends; true when a line of `kind` with `bytes` goes to the file.
bool admit(const ServerLog& log, LogLine kind, const LocalDateTime& now,
           const std::filesystem::path& path, const std::string& day, std::size_t bytes) {
  LogBudget& budget = *log.budget;
  const bool was_holding = holding(budget);
  const bool day_turned = day != budget.day;
  const std::string old_day = budget.day;
  if (day_turned) {
    budget.day = day;
    // A restart within the day goes on from what the file already has.
    const Result<platform::FileInfo> info = platform::file_info(path);
    budget.day_written = info ? info->size : 0;
    budget.past_day_bound = false;
    budget.asked_ns = 0;
  }
  look_at_disk(log);
  // Past the day's bound the lines of changes still go; at the disk's reserve only events do.
  const bool reading = kind == LogLine::kReading || kind == LogLine::kNotice;
  if (reading && budget.day_written + bytes > budget.bounds.day_bytes) {
    budget.past_day_bound = true;
  }
  const bool now_holding = holding(budget);
  if (was_holding && (day_turned || !now_holding)) {
    const std::string ended = day_turned
                                  ? fmt::format(fmt::runtime(kDayTurned), old_day, budget.held_back)
                                  : fmt::format(fmt::runtime(kResumed), budget.held_back);
    budget.held_back = 0;
    bound_line(budget, path, now, ended);
  }
  if (now_holding && (day_turned || !was_holding)) {
    bound_line(budget, path, now,
               budget.at_reserve
                   ? fmt::format(fmt::runtime(kReserveReached),
                                 static_cast<double>(budget.free_bytes) / kLogMegabyte,
                                 static_cast<double>(budget.reserve) / kLogMegabyte)
                   : fmt::format(fmt::runtime(kDayBoundReached),
                                 static_cast<double>(budget.bounds.day_bytes) / kLogMegabyte));
  }
  const bool held = kind == LogLine::kEvent ? false : reading ? now_holding : budget.at_reserve;
  if (held) {
    ++budget.held_back;
    return false;
  }
  return true;
}

// The console echo, then the line in the file, unless the bound holds it back.
void write_line(const ServerLog& log, LogLine kind, ConsoleWriter echo, std::string_view text,
                bool stamped) {
  const LocalDateTime now = now_of(log);
  const LogBudget& day = day_of(log, now);
  const std::filesystem::path& path = day.file;
  const std::string& date = day.file_date;
  std::string line;
  if (stamped) {
    line.reserve(20 + text.size());
    append_stamp(line, now, true);
    line += ' ';
  }
  line += text;
  if (!admit(log, kind, now, path, date, line.size() + 2)) return;
  if (echo != nullptr) echo_line(echo, text);
  append_line(*log.budget, path, line);
}

}  // namespace

ServerLog make_server_log(const std::optional<std::filesystem::path>& log,
                          const std::filesystem::path& datadir, const LogBounds& bounds) {
  ServerLog made;
  made.budget->bounds = bounds;
  made.prefix = std::string(kDefaultLogPrefix);
  if (!log) {
    made.folder = datadir;
  } else if (platform::is_directory(*log)) {
    made.folder = *log;
  } else {
    // A bare file name has the empty parent (the current folder); only a path with no parent at
    // all, the empty path or a root, falls back to the data directory.
    const bool has_parent = log->has_relative_path();
    made.folder = has_parent ? log->parent_path() : datadir;
    made.prefix = platform::path_text(log->stem());
  }
  return made;
}

std::filesystem::path log_file_path(const ServerLog& log) { return day_file(log, now_of(log)); }

void log_line(const ServerLog& log, std::string_view text) {
  write_line(log, LogLine::kEvent, platform::write_stdout, text, true);
}

void log_error_line(const ServerLog& log, std::string_view text) {
  write_line(log, LogLine::kEvent, platform::write_stderr, text, true);
}

void open_log(const ServerLog& log, std::string_view line) {
  write_line(log, LogLine::kEvent, nullptr, line, false);
}

void log_request_line(const ServerLog& log, std::string_view line, bool change) {
  write_line(log, change ? LogLine::kChange : LogLine::kReading, platform::write_stdout, line,
             false);
}

void log_notice_line(const ServerLog& log, std::string_view text) {
  write_line(log, LogLine::kNotice, platform::write_stdout, text, true);
}

}  // namespace qor

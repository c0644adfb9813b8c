// The server log: one Cp866 text file a day with CR LF line ends, named "<prefix>-<date>.log"
// in its folder, plus an echo of every text on standard output or standard error (UTF-8). No
// handle stays open between lines, so the file can be read, moved or removed at any time and
// changes by itself at local midnight. A line that cannot be written costs one message on
// standard error and nothing else; nothing here returns an error.
//
// The log is bounded, since every request can add a line: past a day's bound of bytes the lines
// of reading directives are counted instead of written, and once the log's disk is down to its
// free-space reserve every request's line is, changes included, with one line saying so when
// that begins and one with the count when it ends (the day's turn, or room on the disk again).
// A reading line is any that did not change the base by a right its requester holds: a refused
// change, one that changed nothing, one that needed no right. The lines of changes are still
// written past the day's bound, and the server's own events always: they are what administrators
// trace, and a client cannot make many changes without the rights to make them.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/disk_space.hpp"
#include "platform/fs.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::uint64_t kDefaultLogDayBytes = std::uint64_t{256} << 20;
// The disk is asked again after this many bytes of the log or this much time, whichever first,
// so a flood of lines costs one look at the disk per so many lines, not one each.
inline constexpr std::uint64_t kLogDiskAskBytes = std::uint64_t{64} << 10;
inline constexpr std::int64_t kLogDiskAskNs = 1'000'000'000;
// The room above the reserve that ends a hold.
inline constexpr std::uint64_t kLogResumeRoom = std::uint64_t{1} << 20;

// What a line of the log is, for the bound.
enum class LogLine {
  kEvent,    // the server's own: start, stop, errors, the image, its own notices
  kChange,   // a request's directive that changed the base by a right: held back at the reserve
  kReading,  // any other directive of a request (a refused change too): held back first
  kNotice,   // a notice about a request or what a client left in the box: held back as kReading
};

struct LogBounds {
  std::uint64_t day_bytes = kDefaultLogDayBytes;  // --log-day-mb
  std::uint64_t disk_reserve = 0;                 // --disk-reserve-mb; 0: that of the runs
};

// The bound's memory, shared by every copy of a ServerLog.
struct LogBudget {
  LogBounds bounds;
  // Stand-ins for tests: the disk of the log, the local time and the monotonic clock; empty:
  // the system's.
  std::function<Result<platform::DiskSpace>(const std::filesystem::path&)> disk_space;
  std::function<LocalDateTime()> now;
  std::function<std::int64_t()> monotonic_ns;

  std::string day;                // the date of the file the counts below are for
  std::uint64_t day_written = 0;  // bytes in the day's file, as far as this process knows
  bool past_day_bound = false;
  bool at_reserve = false;
  std::uint64_t held_back = 0;   // reading lines counted, not written, since the hold began
  std::uint64_t since_ask = 0;   // bytes written since the disk was last asked
  std::int64_t asked_ns = 0;     // monotonic; 0: not asked yet
  std::uint64_t reserve = 0;     // the disk's reserve as the last ask made it
  std::uint64_t free_bytes = 0;  // and its free bytes
  // The day's file as the last line made it, for the folder, prefix and date it was made for:
  // a line of the same day takes it as it is.
  std::filesystem::path::string_type file_folder;
  std::string file_prefix;
  std::int32_t file_year = 0, file_month = 0, file_day = 0;
  std::filesystem::path file;
  std::string file_date;                // its date as the file's name writes it
  platform::AppendTarget file_written;  // what the lines go through, the file kept between them
};

struct ServerLog {
  std::filesystem::path folder;
  std::string prefix;
  std::shared_ptr<LogBudget> budget = std::make_shared<LogBudget>();
};

inline constexpr std::string_view kDefaultLogPrefix = "QorServer";

// Appends `value` as fmt writes it with width `width` and `fill` '0' ("{:0W}") or ' ' ("{:>W}"):
// the lines of every request are written this way, without a pattern parsed for each.
template <class Int>
void append_number(std::string& out, Int value, std::size_t width, char fill) {
  char digits[24];
  const auto made = std::to_chars(digits, digits + sizeof(digits), value);
  std::string_view text(digits, static_cast<std::size_t>(made.ptr - digits));
  if (text.size() < width) {
    if (fill == '0' && text.front() == '-') {
      out += '-';
      text.remove_prefix(1);
      out.append(width - 1 - text.size(), '0');
    } else {
      out.append(width - text.size(), fill);
    }
  }
  out += text;
}

// `log` is the --log value: an existing folder, or a file whose name without its extension
// becomes the prefix. Without it the log goes to the data directory.
ServerLog make_server_log(const std::optional<std::filesystem::path>& log,
                          const std::filesystem::path& datadir, const LogBounds& bounds = {});

// The day's file for the local date now.
std::filesystem::path log_file_path(const ServerLog& log);

// The text on standard output, then "<local time> <text>" in the file.
void log_line(const ServerLog& log, std::string_view text);
// The text on standard error, then "<local time> <text>" in the file.
void log_error_line(const ServerLog& log, std::string_view text);
// Appends one complete line to the day's file as it is.
void open_log(const ServerLog& log, std::string_view line);

// The line of one request's directive: on standard output and in the file, unless the bound
// holds it back. `change`: the line changed the base by a right (RequestLogEntry::change); every
// other line is a reading one, so that lines of changes nobody needs a right for cannot pass the
// day's bound.
void log_request_line(const ServerLog& log, std::string_view line, bool change);
// A notice about a request or about what a client left in the box, as log_line writes it, but
// held back by the bound as the lines of reading directives are: clients make as many as they
// like.
void log_notice_line(const ServerLog& log, std::string_view text);

}  // namespace qor

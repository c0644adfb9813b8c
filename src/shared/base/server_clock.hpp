// Where the server's idea of "today" comes from, and the working date of the base derived from
// it. The server never asks the system for today's date directly: a ServerClock follows the
// local system date, holds a fixed date (--date), or reads a date file again at every call
// (--date-file), so that a base can run on a date other than the calendar's.
//
// Also here: the local clock reading with its process-wide time-zone offset cache, the packed
// local modification time of a file, and the arithmetic of the journal's DDMMhhmmss stamps.
//
// Nothing here reports a bad date file or M_PLUS: both fall back quietly (the last good date or
// 2000-01-01; a shift of 0). Only file_local_mtime() returns the file system's error. A fixed
// date that does not exist is a broken invariant.
//
// Files read:
//   date file   its whole content, white space at both ends removed, is "YYYY-MM-DD"
//   M_PLUS      in the data directory; first line, first ten characters: a signed month shift
//   *.F4Z       names in the data directory; a name beginning with four digits gives its year
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/time.hpp"
#include "shared/error.hpp"

namespace qor {

// A year, month and day. A working date need not be a calendar date: a shifted month keeps
// today's day even where that month is shorter.
struct YearMonthDay {
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int32_t day = 0;

  bool operator==(const YearMonthDay&) const = default;
};

// Today's date as a clock gives it: always a calendar date.
struct ClockDate {
  std::int32_t year = 2000;
  std::int32_t month = 1;
  std::int32_t day = 1;
  std::int32_t weekday = 6;  // 1 Monday .. 7 Sunday

  YearMonthDay ymd() const { return {year, month, day}; }
  bool operator==(const ClockDate&) const = default;
};

class ServerClock {
 public:
  enum class Kind { kSystem, kFixed, kDateFile };

  // The clock of the local system date.
  ServerClock() = default;
  static ServerClock system();
  // A fixed date; the date must exist (server_fixed_date() checks it).
  static ServerClock fixed(YearMonthDay date);
  // A date file, with no last good date yet and the fallback date 2000-01-01.
  static ServerClock date_file(std::filesystem::path path);

  // Copies are independent clocks: the same kind and date, or for a date file the same path
  // and fallback, the last good date taken under the source's mutex, and a mutex of its own.
  ServerClock(const ServerClock& other);
  ServerClock& operator=(const ServerClock& other);

  Kind kind() const { return kind_; }
  // The fixed date of a fixed clock.
  YearMonthDay fixed_date() const { return fixed_; }
  // The path of a date-file clock.
  const std::filesystem::path& path() const { return path_; }
  YearMonthDay fallback_date() const { return fallback_; }
  std::optional<YearMonthDay> last_good_date() const;

  // Today's date; a date-file clock reads its file under its mutex.
  ClockDate today() const;

 private:
  Kind kind_ = Kind::kSystem;
  YearMonthDay fixed_;
  std::filesystem::path path_;
  YearMonthDay fallback_{2000, 1, 1};
  mutable std::mutex mutex_;  // guards reading the date file and last_good_
  mutable std::optional<YearMonthDay> last_good_;
};

// A fixed clock; a date that does not exist stops the program.
ServerClock server_fixed_date(std::int32_t year, std::int32_t month, std::int32_t day);
ClockDate server_today(const ServerClock& clock);
ServerClock clone_server_clock(const ServerClock& clock);

// A "YYYY-MM-DD" text that names a real calendar date: four digits, two, two, nothing else.
std::optional<YearMonthDay> parse_date_text(std::string_view text);

// The month shift of M_PLUS in the data directory; 0 when missing or not a number.
std::int32_t read_m_plus(const std::filesystem::path& data_dir);

// The working date of the base: today's month shifted by M_PLUS (28 December when the shifted
// month leaves January..November), the year at least 1990, and 31 December of the year of the
// journal month files when those belong to another year.
YearMonthDay working_date(const std::filesystem::path& data_dir, const ServerClock& clock);

// Local date and time of day.
using LocalDateTime = platform::DateTime;

inline std::int64_t seconds_of_day(const LocalDateTime& time) {
  return time.hour * 3600 + time.minute * 60 + time.second;
}

// Local date and time now: UTC plus an offset that is recomputed at most once a minute.
LocalDateTime local_now();

// The offset cache behind local_now(). The offset is reused while it is younger than 60 s on
// the monotonic clock, so a change of the time-zone rules shows within a minute.
class LocalOffsetCache {
 public:
  static constexpr std::int64_t kRefreshNs = 60'000'000'000;

  std::int64_t offset(std::int64_t utc_seconds, std::int64_t monotonic_ns,
                      const std::function<std::int64_t(std::int64_t)>& compute);

 private:
  std::mutex mutex_;
  bool valid_ = false;
  std::int64_t offset_ = 0;
  std::int64_t computed_at_ns_ = 0;
};

// A file's last modification as local time packed in the FAT layout (bits 25.. year - 1980,
// 21..24 month, 16..20 day, 11..15 hour, 5..10 minute, 0..4 second / 2), and its size. The pair
// tells whether a form file changed.
struct FileStamp {
  std::uint64_t packed_time = 0;
  std::uint64_t size = 0;

  bool operator==(const FileStamp&) const = default;
};

std::uint64_t pack_local_time(const LocalDateTime& time);
Result<FileStamp> file_local_mtime(const std::filesystem::path& path);

// Seconds of a DDMMhhmmss stamp with every month counted as 31 days; it orders stamps of one
// year and is no calendar time. Each character counts as its code minus 48, unchecked; a stamp
// that is not ten characters long gives 0.
std::int64_t parse_stamp_seconds(std::string_view stamp);

}  // namespace qor

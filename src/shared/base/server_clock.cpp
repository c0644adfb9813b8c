/*
 * Supplies today's date from the system, a fixed value or a file, derives the working date of a
 * data directory from it, and packs or parses time stamps. working_date combines the clock's date
 * with the month shift file and the years found in journal file names. A clock that reads a file
 * remembers the last good date under its mutex, even though today() is const, so its answers
 * depend on earlier calls. Local time goes through one offset cache shared by the whole process.
 */
#include "shared/base/server_clock.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/bytes.hpp"
#include "shared/encoding.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

ClockDate clock_date(YearMonthDay date) {
  return ClockDate{date.year, date.month, date.day,
                   platform::weekday_of(date.year, date.month, date.day)};
}

// The first `count` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) utf8_next(text, pos);
  return text.substr(0, pos);
}

// A signed decimal integer: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_signed(std::string_view text, std::int64_t min,
                                         std::int64_t max) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The sign is applied later, so one above max is let through here: -2147483648 has digits one
    // greater than the 32-bit maximum. With a plus sign the same digits fail the range test below.
    if (value > max + 1) return std::nullopt;  // both bounds fit well inside 64 bits
  }
  if (negative) value = -value;
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  std::string text(as_chars(*bytes));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The year a journal month file name carries, or none for any other name.
std::optional<std::int64_t> month_file_year(std::string_view name) {
  if (!is_valid_utf8(name) || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (utf8_length(extension) != 3 || !eq_ignore_case(extension, "F4Z")) {
    return std::nullopt;
  }
  const std::string_view stem = name.substr(0, dot);
  if (utf8_length(stem) <= 3) return std::nullopt;
  // Only the first four characters count: 202403.F4Z gives 2024, and a stem starting with a letter
  // gives none.
  return parse_signed(first_characters(stem, 4), std::numeric_limits<std::int64_t>::min() / 2,
                      std::numeric_limits<std::int64_t>::max() / 2);
}

LocalOffsetCache& process_offset_cache() {
  static LocalOffsetCache cache;
  return cache;
}

}  // namespace

ServerClock ServerClock::system() { return ServerClock(); }

ServerClock ServerClock::fixed(YearMonthDay date) {
  ServerClock clock;
  clock.kind_ = Kind::kFixed;
  clock.fixed_ = date;
  return clock;
}

ServerClock ServerClock::date_file(std::filesystem::path path) {
  ServerClock clock;
  clock.kind_ = Kind::kDateFile;
  clock.path_ = std::move(path);
  return clock;
}

ServerClock::ServerClock(const ServerClock& other)
    : kind_(other.kind_), fixed_(other.fixed_), path_(other.path_), fallback_(other.fallback_) {
  // A mutex cannot be copied, so the constructor is written by hand. last_good_ is the field that
  // today() changes on a const clock, hence the source's lock around reading it.
  std::lock_guard lock(other.mutex_);
  last_good_ = other.last_good_;
}

ServerClock& ServerClock::operator=(const ServerClock& other) {
  if (this == &other) return *this;
  std::optional<YearMonthDay> last_good;
  {
    // The two locks are held one after the other, not together, so two threads assigning a pair of
    // clocks to each other in opposite directions cannot deadlock.
    std::lock_guard lock(other.mutex_);
    last_good = other.last_good_;
  }
  std::lock_guard lock(mutex_);
  kind_ = other.kind_;
  fixed_ = other.fixed_;
  path_ = other.path_;
  fallback_ = other.fallback_;
  last_good_ = last_good;
  return *this;
}

std::optional<YearMonthDay> ServerClock::last_good_date() const {
  std::lock_guard lock(mutex_);
  return last_good_;
}

ClockDate ServerClock::today() const {
  switch (kind_) {
    case Kind::kSystem: {
      const LocalDateTime now = local_now();
      return ClockDate{now.year, now.month, now.day, now.weekday};
    }
    case Kind::kFixed:
      return clock_date(fixed_);
    case Kind::kDateFile:
      break;
  }
  // Held while the file is read, so concurrent callers take turns and last_good_ comes from the
  // latest successful reading.
  std::lock_guard lock(mutex_);
  if (auto text = read_utf8_file(path_)) {
    if (auto date = parse_date_text(trim_white_space(*text))) {
      last_good_ = *date;
      return clock_date(*date);
    }
  }
  // A file that is unreadable, not UTF-8 or without a valid date gives the last date read with
  // success, or fallback_ if there has been none.
  return clock_date(last_good_.value_or(fallback_));
}

ServerClock server_fixed_date(std::int32_t year, std::int32_t month, std::int32_t day) {
  if (!platform::is_valid_date(year, month, day)) panic("некорректная дата");
  return ServerClock::fixed({year, month, day});
}

ClockDate server_today(const ServerClock& clock) { return clock.today(); }

ServerClock clone_server_clock(const ServerClock& clock) { return ServerClock(clock); }

std::optional<YearMonthDay> parse_date_text(std::string_view text) {
  // With the length fixed at ten, the positions read below stay inside the text. 2024-2-5 fails
  // here, while 2024-02-30 gets through and is refused by the calendar test.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<std::int32_t> {
    std::int32_t value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = digits(0, 4);
  const auto month = digits(5, 2);
  const auto day = digits(8, 2);
  if (!year || !month || !day || !platform::is_valid_date(*year, *month, *day)) {
    return std::nullopt;
  }
  return YearMonthDay{*year, *month, *day};
}

std::int32_t read_m_plus(const std::filesystem::path& data_dir) {
  const auto text = read_utf8_file(platform::find_path(data_dir, kMonthShiftFile));
  if (!text) return 0;
  std::string_view line = *text;
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // The cut to ten characters comes before the trimming, so leading blanks use up part of it. Text
  // that is no number or does not fit 32 bits means no shift, as does a missing file.
  const auto shift = parse_signed(trim_white_space(first_characters(line, 10)),
                                  std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
  return shift ? static_cast<std::int32_t>(*shift) : 0;
}

YearMonthDay working_date(const std::filesystem::path& data_dir, const ServerClock& clock) {
  const ClockDate today = server_today(clock);
  const std::int32_t year0 = std::max(today.year, 1990);
  const std::int32_t shift = read_m_plus(data_dir);

  std::int64_t file_year = 0;
  if (auto entries = platform::list_directory(data_dir)) {
    for (const platform::DirEntry& entry : *entries) {
      if (entry.type == platform::EntryType::kDirectory) continue;
      // A signed stem can give a negative year; starting from 0, the maximum ignores it, and 0
      // remains when the directory cannot be listed.
      if (auto year = month_file_year(entry.name)) file_year = std::max(file_year, *year);
    }
  }

  // The sum is taken unsigned, so a negative one lands with the large values. A sum of 0 is
  // no month either; it gets the same 28 December.
  const std::uint32_t month =
      static_cast<std::uint32_t>(today.month) + static_cast<std::uint32_t>(shift);
  YearMonthDay result{year0, 12, 28};
  // October with a shift of 1 gives November and keeps today's day. November with 1 gives 12, and
  // March with -5 wraps to a huge number; both stay at 28 December.
  if (month >= 1 && month < 12) {
    result.month = static_cast<std::int32_t>(month);
    result.day = today.day;
  }
  // A newest journal year other than the current one overrides month and shift: in 2024, with
  // files only up to 2023, the result is 31 December 2023.
  if (file_year >= 1 && file_year != year0) {
    return YearMonthDay{static_cast<std::int32_t>(std::min<std::int64_t>(
                            file_year, std::numeric_limits<std::int32_t>::max())),
                        12, 31};
  }
  return result;
}

std::int64_t LocalOffsetCache::offset(std::int64_t utc_seconds, std::int64_t monotonic_ns,
                                      const std::function<std::int64_t(std::int64_t)>& compute) {
  std::lock_guard lock(mutex_);
  // Age is measured on the monotonic clock, so setting the system time does not disturb it.
  // compute runs under the lock, which makes concurrent callers wait for one computation instead
  // of starting their own.
  if (!valid_ || monotonic_ns - computed_at_ns_ >= kRefreshNs) {
    offset_ = compute(utc_seconds);
    computed_at_ns_ = monotonic_ns;
    valid_ = true;
  }
  return offset_;
}

LocalDateTime local_now() {
  const platform::UtcTime utc = platform::utc_now();
  const std::int64_t offset = process_offset_cache().offset(utc.seconds, platform::monotonic_ns(),
                                                            platform::local_offset_seconds);
  return platform::utc_to_date_time({utc.seconds + offset, utc.nanoseconds});
}

std::uint64_t pack_local_time(const LocalDateTime& time) {
  // The bit layout of a DOS date and time, with seconds halved: 1980-01-01 00:00:02 gives 2097152
  // + 65536 + 1 = 2162689. The year is multiplied rather than shifted because the difference is
  // negative before 1980.
  const std::int64_t packed = (static_cast<std::int64_t>(time.year) - 1980) * (1LL << 25) +
                              (static_cast<std::int64_t>(time.month) << 21) +
                              (static_cast<std::int64_t>(time.day) << 16) +
                              (static_cast<std::int64_t>(time.hour) << 11) +
                              (static_cast<std::int64_t>(time.minute) << 5) + time.second / 2;
  return static_cast<std::uint64_t>(packed);
}

Result<FileStamp> file_local_mtime(const std::filesystem::path& path) {
  auto info = platform::file_info(path);
  if (!info) return fail(info.error());
  return FileStamp{pack_local_time(platform::to_local_time(info->modified)), info->size};
}

std::int64_t parse_stamp_seconds(std::string_view stamp) {
  if (!is_valid_utf8(stamp) || utf8_length(stamp) != 10) return 0;
  std::int64_t digits[10];
  std::size_t pos = 0;
  for (std::int64_t& digit : digits) digit = static_cast<std::int64_t>(utf8_next(stamp, pos)) - 48;
  auto pair = [&](int i) { return digits[i] * 10 + digits[i + 1]; };
  // A month counts as 31 days, so the result orders stamps within a year but is no true time.
  // 0203040506 gives 172800 + 8035200 + 14400 + 300 + 6 = 8222706.
  return pair(0) * 86400 + pair(2) * 2678400 + pair(4) * 3600 + pair(6) * 60 + pair(8);
}

}  // namespace qor

/*
 * Keeps running totals of what each user's directives cost, measured against one monotonic start
 * instant. A caller reads the tick clock before its handler runs and passes that value back when
 * recording, which takes the difference and adds it to the user's totals and to one column. Users
 * are matched by their position in the rights table, so the statistics must have been sized for
 * that same table.
 */
#include "core/dispatcher/statistics.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor {

using chars::utf8_prefix;

namespace {

constexpr std::size_t kLastTextChars = 40;

// Column of the letters A..R; every other character counts in X.
constexpr std::array<std::uint8_t, 18> kLetterColumns = {2, 6, 6, 1, 5, 6, 6, 6, 6,
                                                         3, 6, 6, 6, 6, 0, 6, 6, 4};

std::string letter_text(char32_t letter) {
  std::string text;
  utf8_append(letter, text);
  return text;
}

}  // namespace

ServerStatistics new_statistics_table(std::size_t user_count) {
  ServerStatistics stats;
  stats.user_stats.resize(user_count);
  stats.start_instant_ns = platform::monotonic_ns();
  const platform::UtcTime now = platform::utc_now();
  stats.start_wall_time.local = platform::to_local_time(now);
  stats.start_wall_time.utc_offset_seconds = platform::local_offset_seconds(now.seconds);
  return stats;
}

// J is at offset 9, which holds 3; a lower-case j falls outside the range and counts in column 6.
std::size_t column_of_letter(char32_t letter) {
  if (letter >= U'A' && letter <= U'R') return kLetterColumns[letter - U'A'];
  return 6;
}

std::int64_t statistics_ticks_at(const ServerStatistics& stats, std::int64_t monotonic_ns) {
  const std::int64_t elapsed = monotonic_ns - stats.start_instant_ns;
  // Whole seconds and the remainder are converted apart, so the nanosecond count need not fit a
  // double exactly: 2.5 s gives 2 + 0.5, then 45 ticks.
  const double seconds = static_cast<double>(elapsed / 1'000'000'000) +
                         static_cast<double>(elapsed % 1'000'000'000) / 1e9;
  const double ticks = std::trunc(seconds * static_cast<double>(kTicksPerSecond));
  if (std::isnan(ticks)) return 0;
  // The literal rounds up to 2^63, one past the largest int64, so equality must be caught too
  // before the cast.
  if (ticks >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ticks <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ticks);
}

std::int64_t statistics_ticks(const ServerStatistics& stats) {
  return statistics_ticks_at(stats, platform::monotonic_ns());
}

std::int64_t statistics_ms_at(const ServerStatistics& stats, std::int64_t monotonic_ns) {
  const std::int64_t elapsed = monotonic_ns - stats.start_instant_ns;
  return elapsed / 1'000'000'000 * 1000 + elapsed % 1'000'000'000 / 1'000'000;
}

// An empty rest still leaves the blank after the letter.
std::string statistics_request_text(char32_t letter, std::string_view rest) {
  return fmt::format("{} {}", letter_text(letter), trim_leading_blanks(rest));
}

void record_request_at(ServerStatistics& stats, const RightsTable& users,
                       const UserRights* requester, char32_t letter, std::string_view rest,
                       std::int64_t start_ticks, std::int64_t now_ns) {
  if (requester == nullptr) return;
  const auto position = static_cast<std::size_t>(requester - users.data());
  // A position past the sized table leaves everything uncounted, last_request_ms included.
  if (position >= stats.user_stats.size()) return;
  UserStatistics& user = stats.user_stats[position];
  std::string text = statistics_request_text(letter, rest);
  // A difference of two truncated readings: 0.05 s to 0.06 s goes from tick 0 to 1 and counts 1,
  // while a directive within one tick counts 0.
  const std::int64_t ticks = statistics_ticks_at(stats, now_ns) - start_ticks;
  const std::int64_t ms = statistics_ms_at(stats, now_ns);
  user.request_count += 1;
  user.request_ticks += ticks;
  const std::size_t c = column_of_letter(letter);
  user.column_count[c] += 1;
  user.column_ticks[c] += ticks;
  user.last_time[c] = ms;
  // Must copy its prefix before text is moved from below.
  user.last_text[c] = std::string(utf8_prefix(text, kLastTextChars));
  stats.last_request_ms = ms;
  // A tie keeps the earlier text, and a directive of 0 ticks is never recorded as the slowest.
  if (ticks > user.worst_ticks[c]) {
    user.worst_ticks[c] = ticks;
    user.worst_text[c] = std::move(text);
  }
}

void record_request(ServerStatistics& stats, const RightsTable& users, const UserRights* requester,
                    char32_t letter, std::string_view rest, std::int64_t start_ticks) {
  record_request_at(stats, users, requester, letter, rest, start_ticks, platform::monotonic_ns());
}

}  // namespace qor

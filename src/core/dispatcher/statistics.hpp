// Request statistics: per user and per column (O D A J R E X) how many directives came, how
// long they took in ticks of 1/18 s, the slowest and the latest. The statistics live in the
// dispatcher, are made new with it and only grow; they are touched on the engine thread only.
// Directive S reports them (core/directives/s_directive.cpp). Nothing here fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"
#include "shared/base/rights.hpp"

namespace qor {

inline constexpr std::size_t kStatColumns = 7;
inline constexpr std::string_view kStatColumnLetters = "ODAJREX";
inline constexpr std::int64_t kTicksPerSecond = 18;

struct UserStatistics {
  std::array<std::string, kStatColumns> worst_text;  // whole request text of the slowest
  std::array<std::string, kStatColumns> last_text;   // first 40 characters of the latest
  std::array<std::int64_t, kStatColumns> column_count{};
  std::array<std::int64_t, kStatColumns> column_ticks{};
  std::array<std::int64_t, kStatColumns> worst_ticks{};
  std::int64_t request_count = 0;
  std::int64_t request_ticks = 0;
  // Milliseconds since start when the latest directive of the column ended; -1 while none.
  std::array<std::int64_t, kStatColumns> last_time{-1, -1, -1, -1, -1, -1, -1};
};

// A local wall-clock time with its offset from UTC in seconds.
struct LocalWallTime {
  platform::DateTime local;
  std::int64_t utc_offset_seconds = 0;
};

struct ServerStatistics {
  std::vector<UserStatistics> user_stats;  // one per user of the rights table, in its order
  std::int64_t start_instant_ns = 0;       // monotonic clock
  LocalWallTime start_wall_time;
  std::int64_t last_request_ms = -1;  // latest counted directive of any user; -1 while none
};

ServerStatistics new_statistics_table(std::size_t user_count);

// The column 0..6 of a directive letter (already upper-cased in ASCII).
std::size_t column_of_letter(char32_t letter);

// The tick clock: elapsed monotonic time since the start, times 18, truncated.
std::int64_t statistics_ticks(const ServerStatistics& stats);
std::int64_t statistics_ticks_at(const ServerStatistics& stats, std::int64_t monotonic_ns);
// Whole milliseconds elapsed since the start.
std::int64_t statistics_ms_at(const ServerStatistics& stats, std::int64_t monotonic_ns);

// "{} {}": the letter, a blank and the rest with its leading blanks removed.
std::string statistics_request_text(char32_t letter, std::string_view rest);

// Counts one directive of the requester, an entry of `users` (null, a user not in the table,
// counts nothing). `rest` is the directive text after its letter; `start_ticks` is the tick
// clock read before the handler ran.
void record_request(ServerStatistics& stats, const RightsTable& users, const UserRights* requester,
                    char32_t letter, std::string_view rest, std::int64_t start_ticks);
// The same with the monotonic clock reading of its end given.
void record_request_at(ServerStatistics& stats, const RightsTable& users,
                       const UserRights* requester, char32_t letter, std::string_view rest,
                       std::int64_t start_ticks, std::int64_t now_ns);

}  // namespace qor

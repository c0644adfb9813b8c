/*
 * Turns a sorted map of texts into `key=value` lines and replaces the status file with them. One
 * function makes the part of the state that every heartbeat shares; the heartbeat adds clock and
 * memory to its own copy, lays the snapshot over it and hands the result to the writer. Nothing is
 * kept between calls.
 */
#include "core/status/status_file.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "platform/path_text.hpp"
#include "shared/banner.hpp"
#include "shared/base/server_clock.hpp"

namespace qor {

std::string format_date_time(const platform::DateTime& time) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", time.year, time.month, time.day,
                     time.hour, time.minute, time.second);
}

std::string format_date(const platform::DateTime& time) {
  return fmt::format("{:04}-{:02}-{:02}", time.year, time.month, time.day);
}

Status write_status_file(const std::filesystem::path& path, const StatusMap& map) {
  std::string text;
  for (const auto& [key, value] : map) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  // `+=` appends to the whole name instead of swapping the extension, so the temporary lies in the
  // target's own folder under a different name.
  std::filesystem::path temp = path;
  temp += ".tmp";
  return platform::replace_file(path, text, temp);
}

StatusMap status_file_body(const std::filesystem::path& datadir,
                           const std::filesystem::path& boxdir,
                           const platform::DateTime& start_local, std::chrono::nanoseconds uptime) {
  StatusMap map;
  map["start_time"] = format_date_time(start_local);
  // The cast cuts toward zero: 1.9 s of uptime gives "1".
  map["uptime_sec"] =
      fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
  map["datadir"] = platform::path_text(datadir);
  map["boxdir"] = platform::path_text(boxdir);
  map["version"] = std::string(kServerBanner);
  return map;
}

void write_heartbeat_status(const std::filesystem::path& datadir, StatusMap state,
                            const StatusMap& snapshot) {
  state["server_time"] = format_date_time(local_now());
  // A size that cannot be read is reported as 0.
  const std::uint64_t resident = platform::resident_bytes().value_or(0);
  // Integer division drops the rest: 10485759 bytes, one short of 10 MB, give "9".
  state["memory_mb"] = fmt::format("{}", resident / 1048576);
  // Laid over last, so for a key in both the snapshot's value wins, even for server_time.
  for (const auto& [key, value] : snapshot) state[key] = value;
  (void)write_status_file(datadir / kStatusFileName, state);
}

}  // namespace qor

// The status file _STATUS_.QOR in the data directory, which tells a watching manager program what
// the server does. The server never reads it back.
//
//   file      UTF-8 without byte-order mark, the one text file of the server not in Cp866
//   line      key "=" value LF (no CR), one per entry, keys in ascending byte order
//   values    written as they are: no quoting, no escaping; an empty value gives "key="
//   numbers   decimal, no leading zeros, "-" only when negative
//   times     local time "%Y-%m-%d %H:%M:%S"
//   flags     present with "1" when set, absent otherwise
//
// A write goes to "_STATUS_.QOR.tmp" and is moved over the file in one step, so a reader sees the
// previous or the new file whole. A failed write returns its error and leaves the previous file;
// both writers ignore it, since the file is only a report.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/time.hpp"
#include "shared/base/file_names.hpp"
#include "shared/error.hpp"

namespace qor {

// Keys in byte order (std::string compares as unsigned char); setting a key again replaces it.
using StatusMap = std::map<std::string, std::string, std::less<>>;

// Writes the map to `path` through the sibling `path` + ".tmp".
Status write_status_file(const std::filesystem::path& path, const StatusMap& map);

// The keys every heartbeat state starts from: start_time, uptime_sec (whole seconds of
// `uptime`), datadir, boxdir and version.
StatusMap status_file_body(const std::filesystem::path& datadir,
                           const std::filesystem::path& boxdir,
                           const platform::DateTime& start_local, std::chrono::nanoseconds uptime);

// The heartbeat's write: `state` plus server_time and memory_mb, then every entry of
// `snapshot`, written to _STATUS_.QOR in `datadir`. A failure is dropped.
void write_heartbeat_status(const std::filesystem::path& datadir, StatusMap state,
                            const StatusMap& snapshot);

// "%Y-%m-%d %H:%M:%S" and "%Y-%m-%d" of a broken-down time.
std::string format_date_time(const platform::DateTime& time);
std::string format_date(const platform::DateTime& time);

}  // namespace qor

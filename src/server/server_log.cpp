#include "server/server_log.hpp"

#include <fmt/format.h>

#include <string>

#include "core/status/status_file.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/time.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

// The echo of a log line on the console, with its line end.
using ConsoleWriter = void (*)(std::string_view);

void log_stamped(const ServerLog& log, ConsoleWriter echo, std::string_view text) {
  std::string line(text);
  line += '\n';
  echo(line);
  open_log(log, fmt::format("{} {}", format_date_time(local_now()), text));
}

}  // namespace

ServerLog make_server_log(const std::optional<std::filesystem::path>& log,
                          const std::filesystem::path& datadir) {
  if (!log) return {datadir, std::string(kDefaultLogPrefix)};
  if (platform::is_directory(*log)) return {*log, std::string(kDefaultLogPrefix)};
  // A bare file name has the empty parent (the current folder); only a path with no parent at
  // all, the empty path or a root, falls back to the data directory.
  const bool has_parent = log->has_relative_path();
  return {has_parent ? log->parent_path() : datadir, platform::path_text(log->stem())};
}

std::filesystem::path log_file_path(const ServerLog& log) {
  return log.folder / fmt::format("{}-{}.log", log.prefix, format_date(local_now()));
}

void log_line(const ServerLog& log, std::string_view text) {
  log_stamped(log, platform::write_stdout, text);
}

void log_error_line(const ServerLog& log, std::string_view text) {
  log_stamped(log, platform::write_stderr, text);
}

void open_log(const ServerLog& log, std::string_view line) {
  const std::filesystem::path path = log_file_path(log);
  Bytes bytes = to_cp866_bytes(line);
  bytes.push_back(0x0D);
  bytes.push_back(0x0A);
  if (const Status appended = platform::append_file(path, bytes); !appended) {
    const std::string message =
        fmt::format("Журнал недоступен ({}): {} — работа без файла журнала.\n", platform::path_text(path),
                    appended.error().message);
    platform::write_stderr(message);
  }
}

}  // namespace qor

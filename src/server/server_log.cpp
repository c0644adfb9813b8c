#include "server/server_log.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "core/status/status_file.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

void write_console(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void log_stamped(const ServerLog& log, std::FILE* echo, std::string_view text) {
  write_console(echo, text);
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
  return {has_parent ? log->parent_path() : datadir, log->stem().string()};
}

std::filesystem::path log_file_path(const ServerLog& log) {
  return log.folder / fmt::format("{}-{}.log", log.prefix, format_date(local_now()));
}

void log_line(const ServerLog& log, std::string_view text) { log_stamped(log, stdout, text); }

void log_error_line(const ServerLog& log, std::string_view text) { log_stamped(log, stderr, text); }

void open_log(const ServerLog& log, std::string_view line) {
  const std::filesystem::path path = log_file_path(log);
  Bytes bytes = to_cp866_bytes(line);
  bytes.push_back(0x0D);
  bytes.push_back(0x0A);
  if (const Status appended = platform::append_file(path, bytes); !appended) {
    const std::string message =
        fmt::format("Журнал недоступен ({}): {} — работа без файла журнала.\n", path.string(),
                    appended.error().message);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace qor

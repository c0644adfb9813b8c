// The server log: one Cp866 text file a day with CR LF line ends, named "<prefix>-<date>.log"
// in its folder, plus an echo of every text on standard output or standard error (UTF-8). No
// handle stays open between lines, so the file can be read, moved or removed at any time and
// changes by itself at local midnight. A line that cannot be written costs one message on
// standard error and nothing else; nothing here returns an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

struct ServerLog {
  std::filesystem::path folder;
  std::string prefix;
};

inline constexpr std::string_view kDefaultLogPrefix = "QorServer";

// `log` is the --log value: an existing folder, or a file whose name without its extension
// becomes the prefix. Without it the log goes to the data directory.
ServerLog make_server_log(const std::optional<std::filesystem::path>& log,
                          const std::filesystem::path& datadir);

// The day's file for the local date now.
std::filesystem::path log_file_path(const ServerLog& log);

// The text on standard output, then "<local time> <text>" in the file.
void log_line(const ServerLog& log, std::string_view text);
// The text on standard error, then "<local time> <text>" in the file.
void log_error_line(const ServerLog& log, std::string_view text);
// Appends one complete line to the day's file as it is.
void open_log(const ServerLog& log, std::string_view line);

}  // namespace qor

// The command line of qor-server: `qor-server <datadir> <boxdir> [options]` turned into one
// ServerOptions record. Options are compared exactly, letter case included; an option that takes a
// value takes the next argument whatever it looks like. The parse only builds the record: it
// prints nothing and touches no file. A refused command line gives the message for standard error
// (without its final line end); the process then ends with kCommandLineExitCode. Beside the
// options of the usage text it takes --date-file, --mem-trim and --loop-freeze, and the bounds of
// the programs clients send, of the response cache, of the log and of the update markers
// (ServerOptions says which); they are left out of the usage text, which stays the one line
// the administrators know.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/server_log.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/lang/run/run_limits.hpp"

namespace qor {

inline constexpr int kCommandLineExitCode = 1;

struct ServerOptions {
  std::optional<double> idle_exit_min;  // minutes
  std::optional<double> loop_freeze;    // seconds
  std::optional<double> mem_trim;       // seconds after the start
  std::filesystem::path datadir;
  std::filesystem::path boxdir;
  std::optional<std::string> servername;
  std::optional<std::filesystem::path> log;
  ServerClock clock;                               // a date file starts with no last good date
  std::optional<std::array<bool, 12>> factmonths;  // index 0 = January
  bool once = false;
  bool no_base_image = false;
  // The bounds of a run of a program a client sends: --program-seconds, --program-answer-kb,
  // --program-files-kb, --program-additions, and the free space its files, EXTRD.DAT records and
  // answer leave on the disks, --disk-reserve-mb (by default the smaller of 5% of each disk and
  // 1 GB); --bound-forms applies them to stored forms too.
  RunLimits program_limits;
  bool bound_forms = false;
  // The time of an administrator's request for its reading lines together, --request-seconds;
  // none: the dispatcher's default.
  std::optional<double> request_seconds;
  // The bounds of the form response cache: --cache-entries, --cache-kb.
  CacheBounds cache_bounds;
  // The bytes of one day's log past which the lines of reading requests are only counted:
  // --log-day-mb.
  std::uint64_t log_day_bytes = kDefaultLogDayBytes;
  // The folders of the box a change gives update markers at most, --marker-folders; none: the
  // dispatcher's default.
  std::optional<std::uint64_t> marker_folders;
};

// The record owns everything it holds, and a copied ServerClock is a clock of its own, so a copy
// is already independent.
inline ServerOptions clone_server_options(const ServerOptions& options) { return options; }

// The one-line usage text.
std::string server_usage();

// An option the parser takes and how many values follow it.
struct ServerOptionName {
  std::string_view name;
  int values = 0;
};
// Every option, in the order the README's table gives them. The parse refuses an argument that
// is none of these before it looks further, so a new option is named here first, and the test of
// the README's table finds it there without its row.
std::span<const ServerOptionName> server_option_names();

// `args` are the arguments after the program's own name.
std::expected<ServerOptions, std::string> parse_server_options(std::span<const std::string> args);

// A value of --mem-trim, --loop-freeze, --idle-exit-min, --program-seconds or --request-seconds: a
// finite decimal
// number above zero.
std::expected<double, std::string> parse_option_number(std::string_view name,
                                                       std::string_view value);
// A value of a bound given as a count, in kilobytes or in megabytes (`unit` bytes each): such a
// number, whole when `unit` is 1, turned into the count or the bytes (at least one).
std::expected<std::uint64_t, std::string> parse_option_amount(std::string_view name,
                                                              std::string_view value,
                                                              std::uint64_t unit);

// The message for --factmonths at `position` whose values are not both unsigned integers.
std::string factmonths_error(std::span<const std::string> args, std::size_t position);

}  // namespace qor

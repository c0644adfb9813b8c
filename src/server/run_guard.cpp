// The guard around the engine run of both modes. Kept apart from the modes so that it can be
// driven with an engine of a test's own.
#include <fmt/format.h>

#include <exception>
#include <string>

#include "core/status/status_file.hpp"
#include "platform/console.hpp"
#include "platform/path_text.hpp"
#include "server/windows_service.hpp"
#include "shared/banner.hpp"
#include "shared/base/server_clock.hpp"

namespace qor {
namespace {

// The status a watching manager finds after the engine run failed: the heartbeat has been
// stopped by then, so nothing overwrites it.
int report_fatal_failure(const ServerOptions& options, std::string_view failure) {
  const std::string line = fmt::format("Необработанная panic серверного цикла: {}\n", failure);
  platform::write_stderr(line);
  StatusMap map;
  map["boxdir"] = platform::path_text(options.boxdir);
  map["datadir"] = platform::path_text(options.datadir);
  map["last_rebuild_error"] = fmt::format("panic: {}", failure);
  map["server_time"] = format_date_time(local_now());
  map["state"] = "down";
  map["version"] = std::string(kServerBanner);
  (void)write_status_file(options.datadir / kStatusFileName, map);
  return 2;
}

}  // namespace

int run_engine_guarded(ServerOptions options, const StopFlag& stop, const EngineFunction& engine) {
  const ServerOptions kept = clone_server_options(options);
  try {
    return engine(std::move(options), stop);
  } catch (const std::exception& failure) {
    const std::string_view text = failure.what();
    return report_fatal_failure(kept, text.empty() ? "неизвестная panic" : text);
  } catch (...) {
    return report_fatal_failure(kept, "неизвестная panic");
  }
}

}  // namespace qor

// The engine run: start-up, main loop and shut-down on the calling thread, and the pieces of it
// that stand alone here: the future-month check of the day change and the durations of the
// options. What the engine serves others has a header of its own: the knowledge-base loaders
// (server/engine_loaders.hpp), the base image (server/image_handover.hpp) and the callbacks and
// settings of every dispatcher (server/engine_callbacks.hpp); the archive pause is
// server/archive_pause's. The engine owns the base for the whole run; nothing here is called from
// another thread except the heartbeat's atomic pending count.
//
// engine_main never throws on purpose: failures become log lines and exit codes. A broken
// invariant below it escapes as an exception and is caught by the run guard of the modes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "server/options.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/stop_flag.hpp"

namespace qor {

// Runs the engine until it ends by itself or `stop` is set. Gives the engine's exit code: 0 normal
// end, 1 start-up or reload failure, 2 recovery or main-loop failure, 3 base held by another
// server (or its lock file unusable).
int engine_main(ServerOptions options, StopFlag stop);

// The name of the journal file of `month` in the year of `working`, "YYYYMM.F4Z", when the data
// directory holds it (letter case ignored).
std::optional<std::string> month_file_present(YearMonthDay working,
                                              const std::filesystem::path& data_dir, int month);
// The first journal file of a month after the working month, when there is one.
std::optional<std::string> find_future_month_file(YearMonthDay working,
                                                  const std::filesystem::path& data_dir);

// Seconds (or minutes times 60) of an option as a duration; values past the range saturate.
std::chrono::nanoseconds seconds_to_duration(double seconds);

}  // namespace qor

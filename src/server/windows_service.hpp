// The two modes of the process after its command line was parsed. The process is first offered
// to the service manager as the service QorServer; when it was not started by the manager it
// runs in console mode, the engine on the main thread and console interrupts setting the
// StopFlag. In both modes the engine runs through run_server, which turns a fatal failure of the
// engine run into a message on standard error, a status file with state "down" and code 2.
#pragma once

#include <functional>
#include <string_view>

#include "server/options.hpp"
#include "shared/stop_flag.hpp"

namespace qor {

inline constexpr std::string_view kServiceName = "QorServer";

// Service mode when the service manager started the process, console mode otherwise. Gives the
// process exit code.
int run_server_modes(const ServerOptions& options);

// Console mode: interrupts set `stop`, the engine runs on the calling thread.
int run_console_mode(ServerOptions options, const StopFlag& stop);

// Runs engine_main; a fatal failure (an exception escaping the engine run) is reported on
// standard error and in the status file and gives 2.
int run_server(ServerOptions options, const StopFlag& stop);

// run_server around another engine function.
using EngineFunction = std::function<int(ServerOptions, StopFlag)>;
int run_engine_guarded(ServerOptions options, const StopFlag& stop, const EngineFunction& engine);

}  // namespace qor

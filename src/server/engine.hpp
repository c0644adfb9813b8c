// The engine run: start-up, main loop and shut-down on the calling thread. This file belongs to
// the engine's module; the modes only call engine_main.
#pragma once

#include "server/options.hpp"
#include "shared/stop_flag.hpp"

namespace qor {

// Runs the engine until it ends by itself or `stop` is set. Gives the engine's exit code: 0 normal
// end, 1 start-up or reload failure, 2 recovery or main-loop failure, 3 base held by another
// server.
int engine_main(ServerOptions options, StopFlag stop);

}  // namespace qor

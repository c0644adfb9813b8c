// The one way a test waits for something another thread or process does: poll what can be
// observed until it holds, with one generous deadline. Built on every system. A run under a time
// bound of its own takes its bound from time_bounds.hpp: a test never waits a fixed time, and
// never bounds a time it does not give a margin that no load eats.
#pragma once

#include <chrono>
#include <functional>

namespace qor::testing {

// The one deadline of every wait on the server: long enough for a sanitizer build on a machine
// loaded with other builds and tests; a healthy server answers in milliseconds, and a wait that
// holds costs only what the server takes.
inline constexpr std::chrono::milliseconds kServerWait{120000};

// Polls `condition` every few milliseconds until it holds or `timeout` passed.
bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds timeout = kServerWait);

}  // namespace qor::testing

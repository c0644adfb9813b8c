// Console interrupts (SIGINT and SIGTERM on POSIX) delivered to a waiter thread of their own, so
// that the handler may do ordinary work; the handler runs once for every interrupt received.
// Install it before any other thread is started: the interrupts are blocked in the calling
// thread, and threads started later inherit that, so only the waiter receives them.
#pragma once

#include <functional>

#include "shared/error.hpp"

namespace qor::platform {

// Starts the waiter thread, which lives as long as the process. Fails with the system's reason.
Status start_interrupt_waiter(std::function<void()> on_interrupt);

}  // namespace qor::platform

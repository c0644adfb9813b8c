// POSIX implementation of platform/signals.hpp: SIGINT and SIGTERM are blocked in the calling
// thread (and so in every thread started after it) and taken by sigwait() on the waiter.
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace qor::platform {

Status start_interrupt_waiter(std::function<void()> on_interrupt) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return fail(std::strerror(rc), ErrorKind::kIo);
  }
  try {
    std::thread([set, on_interrupt = std::move(on_interrupt)] {
      for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) == 0) on_interrupt();
      }
    }).detach();
  } catch (const std::system_error& error) {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return fail(error.what(), ErrorKind::kIo);
  }
  return {};
}

}  // namespace qor::platform

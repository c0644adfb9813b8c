// Win32 implementation of platform/signals.hpp: SetConsoleCtrlHandler. The system calls the
// handler on a thread of its own for every console event. Ctrl-C and Ctrl-Break are taken and
// the process goes on; for closing the console, logging off and shutting down the handler waits
// after it ran, since the system ends the process as soon as the handler returns, and the
// engine needs that time to save.
#include "platform/signals.hpp"

#include <functional>
#include <mutex>

#include "platform/win32/text.hpp"

namespace qor::platform {
namespace {

std::mutex handler_mutex;
std::function<void()>* installed = nullptr;

BOOL WINAPI console_event(DWORD event) {
  std::function<void()>* handler = nullptr;
  {
    std::lock_guard lock(handler_mutex);
    handler = installed;
  }
  if (handler == nullptr) return FALSE;
  (*handler)();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);  // the process ends when the engine is done, or when the system says
  }
  return TRUE;
}

}  // namespace

Status start_interrupt_waiter(std::function<void()> on_interrupt) {
  {
    std::lock_guard lock(handler_mutex);
    // Kept for the life of the process, like the waiter thread of the other systems.
    installed = new std::function<void()>(std::move(on_interrupt));
  }
  if (!::SetConsoleCtrlHandler(console_event, TRUE)) {
    return fail(win32::error_text(::GetLastError()), ErrorKind::kIo);
  }
  return {};
}

}  // namespace qor::platform

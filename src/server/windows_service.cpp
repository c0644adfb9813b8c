/*
 * Runs the engine either as a Windows service or on the console, and turns its result into the
 * process exit code. The entry call leaves the options and a stop flag in a static set of cells,
 * then offers the process to the service dispatcher; only the answer that no service manager
 * started it leads to console mode. As a service, the main callback takes the options out of the
 * cells and polls an engine thread, while the control handler sets the flag and notes the time
 * that bounds the wait. The cells must be filled before the dispatcher is called.
 */
#include "server/windows_service.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/console.hpp"
#include "platform/service.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"
#include "platform/time.hpp"
#include "server/engine.hpp"

namespace qor {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

// Equal to the stop timeout below (60000 ms is 60 s), so the single stop-pending report announces
// as long a wait as the engine is given.
constexpr std::uint32_t kWaitHintMs = 60000;
constexpr std::int64_t kStopTimeoutNs = 60'000'000'000;
constexpr std::int64_t kEnginePollMs = 20;
constexpr int kFailureExitCode = 2;

// What the service main, running on the dispatcher's thread, finds of the process entry.
struct ServiceCells {
  // Guards the options and their filled mark; the stop time has a mutex of its own.
  std::mutex options_mutex;
  std::optional<ServerOptions> options;
  // Stays true after service_main has taken the options out, so a second initialization is refused
  // even when the optional is empty again.
  bool options_filled = false;
  std::optional<StopFlag> stop;
  std::atomic<platform::ServiceStatusHandle> handle{0};
  std::atomic<bool> handle_known{false};
  std::atomic<std::uint32_t> checkpoint{1};
  // Starts as a failure, so a service run that ends before storing a result gives 2, not 0.
  std::atomic<std::int32_t> exit_code{kFailureExitCode};
  std::mutex stop_time_mutex;
  std::optional<std::int64_t> stop_time_ns;  // monotonic, of the latest STOP or SHUTDOWN
};

// The dispatcher callbacks are plain functions without a context argument, so they reach their
// state through this one static instance.
ServiceCells& cells() {
  static ServiceCells instance;
  return instance;
}

void report(ServiceState state, std::uint32_t win32_exit_code = 0,
            std::uint32_t service_exit_code = 0) {
  ServiceCells& c = cells();
  // The handle is stored before this mark is set, so a caller that sees the mark also finds the
  // handle.
  if (!c.handle_known.load()) return;
  ServiceStatus status;
  status.state = state;
  status.accept_stop_and_shutdown = state == ServiceState::kRunning;
  status.win32_exit_code = win32_exit_code;
  status.service_exit_code = service_exit_code;
  if (state == ServiceState::kStartPending || state == ServiceState::kStopPending) {
    // Each pending report takes the next number: 1 for the start, 2 for the first stop request.
    status.checkpoint = c.checkpoint.fetch_add(1);
    status.wait_hint_ms = kWaitHintMs;
  }
  platform::set_service_status(c.handle.load(), status);
}

// Code 0 reports a clean stop; code 2 goes out as the service-specific error with 2 in the second
// field.
void report_stopped(std::int32_t code) {
  report(ServiceState::kStopped, code == 0 ? 0 : platform::kErrorServiceSpecific,
         static_cast<std::uint32_t>(code));
}

void report_stop_timeout() {
  cells().exit_code.store(kFailureExitCode);
  report_stopped(kFailureExitCode);
}

std::uint32_t service_control_handler(std::uint32_t control) {
  if (control != platform::kServiceControlStop && control != platform::kServiceControlShutdown) {
    return platform::kErrorCallNotImplemented;
  }
  ServiceCells& c = cells();
  if (c.stop) c.stop->set();
  {
    std::lock_guard lock(c.stop_time_mutex);
    // A repeated request overwrites the time, so the 60 seconds count from the latest one.
    c.stop_time_ns = platform::monotonic_ns();
  }
  // The handler returns without waiting for the engine; the loop in service_main reports the final
  // state.
  report(ServiceState::kStopPending);
  return platform::kNoError;
}

// False until a stop was requested, however long the engine runs.
bool stop_timeout_reached() {
  ServiceCells& c = cells();
  std::lock_guard lock(c.stop_time_mutex);
  return c.stop_time_ns && platform::monotonic_ns() - *c.stop_time_ns >= kStopTimeoutNs;
}

void service_main() {
  ServiceCells& c = cells();
  const auto handle =
      platform::register_service_control_handler(kServiceName, service_control_handler);
  if (!handle) {
    c.exit_code.store(kFailureExitCode);
    return;
  }
  c.handle.store(*handle);
  c.handle_known.store(true);
  report(ServiceState::kStartPending);

  std::optional<ServerOptions> options;
  {
    std::lock_guard lock(c.options_mutex);
    // Moves the options out under the lock and leaves the cell empty.
    options.swap(c.options);
  }
  if (!options || !c.stop) {
    report_stopped(kFailureExitCode);
    c.exit_code.store(kFailureExitCode);
    return;
  }
  const StopFlag stop = *c.stop;
  report(ServiceState::kRunning);

  std::atomic<bool> finished{false};
  // A plain integer is enough: the engine thread writes it, and service_main reads it only after
  // the join.
  std::int32_t code = kFailureExitCode;
  std::thread engine;
  try {
    // The thread holds references to locals of service_main, so that function may return only
    // after the join; the timeout path ends the process instead.
    engine = std::thread([&code, &finished, stop, options = std::move(*options)]() mutable {
      platform::set_current_thread_name("qor-server-engine");
      try {
        code = run_server(std::move(options), stop);
      } catch (...) {
        code = kFailureExitCode;
      }
      finished.store(true);
    });
  } catch (const std::system_error&) {
    c.exit_code.store(kFailureExitCode);
    report_stopped(kFailureExitCode);
    return;
  }

  while (!finished.load()) {
    if (stop_timeout_reached()) {
      report_stop_timeout();
      // _Exit does not flush the stdio buffers, so they are written out first.
      std::fflush(nullptr);
      std::_Exit(kFailureExitCode);  // the engine thread is left behind
    }
    platform::sleep_ms(kEnginePollMs);
  }
  engine.join();
  c.exit_code.store(code);
  report_stopped(code);
}

int dispatcher_failure(std::string_view reason) {
  platform::write_stderr(
      fmt::format("Не удалось подключиться к диспетчеру служб Windows: {}\n", reason));
  return kFailureExitCode;
}

}  // namespace

int run_server(ServerOptions options, const StopFlag& stop) {
  return run_engine_guarded(std::move(options), stop, engine_main);
}

int run_console_mode(ServerOptions options, const StopFlag& stop) {
  // The waiter keeps its own copy of the flag, which must share its state with the one the engine
  // gets.
  const Status installed = platform::start_interrupt_waiter([stop] { stop.set(); });
  if (!installed) {
    platform::write_stderr(
        fmt::format("Не удалось установить обработчик Ctrl+C: {}\n", installed.error().message));
    return kFailureExitCode;
  }
  return run_server(std::move(options), stop);
}

int run_server_modes(const ServerOptions& options) {
  const StopFlag stop;
  ServiceCells& c = cells();
  {
    std::lock_guard lock(c.options_mutex);
    if (c.options_filled) return dispatcher_failure("повторная инициализация службы");
    c.options = clone_server_options(options);
    c.options_filled = true;
  }
  if (c.stop) return dispatcher_failure("повторная инициализация остановки службы");
  c.stop = stop;

  // From here service_main and the control handler may run, which is why both cells are filled
  // above.
  const auto dispatched = platform::run_service_dispatcher(kServiceName, service_main);
  if (dispatched) return c.exit_code.load();
  if (dispatched.error() == platform::kErrorNotStartedByServiceManager) {
    return run_console_mode(clone_server_options(options), stop);
  }
  return dispatcher_failure(fmt::format(
      "{} (os error {})", platform::service_error_text(dispatched.error()), dispatched.error()));
}

}  // namespace qor

// The system's service manager, as the service mode of the server sees it: a dispatcher that
// runs the service's main function, a control handler and status reports. Only Windows has such
// a manager; on other systems the dispatcher always answers that the process was not started by
// it (kErrorNotStartedByServiceManager), so the caller takes its console path, and the other
// calls fail or do nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qor::platform {

// Win32 error codes that the service path acts on.
inline constexpr std::uint32_t kErrorNotStartedByServiceManager = 1063;
inline constexpr std::uint32_t kErrorServiceSpecific = 1066;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kNoError = 0;

// Control codes of the manager.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  bool accept_stop_and_shutdown = false;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
};

// Opaque handle of a registered control handler.
using ServiceStatusHandle = std::uintptr_t;

using ServiceMainFunction = void (*)();
// Gets the control code, answers a Win32 error code.
using ServiceControlFunction = std::uint32_t (*)(std::uint32_t control);

// Runs the service dispatcher: blocks until the service has stopped. Fails with the system's
// error code.
std::expected<void, std::uint32_t> run_service_dispatcher(std::string_view service_name,
                                                          ServiceMainFunction service_main);

// Registers the control handler of the running service.
std::expected<ServiceStatusHandle, std::uint32_t> register_service_control_handler(
    std::string_view service_name, ServiceControlFunction handler);

// Reports a status; the result is not examined.
void set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

// The system's text of an error code of the service manager.
std::string service_error_text(std::uint32_t code);

}  // namespace qor::platform

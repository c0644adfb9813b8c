// Win32 implementation of platform/service.hpp: the service control manager. The service table
// has one entry; the manager calls the service's main function on a thread of its own and the
// control handler on the thread that runs the dispatcher. The functions the layer's callers give
// take no arguments, so they are kept here and called from the entry points the manager expects.
#include "platform/service.hpp"

#include <atomic>
#include <string>

#include "platform/win32/text.hpp"

namespace qor::platform {
namespace {

std::atomic<ServiceMainFunction> service_main_function{nullptr};
std::atomic<ServiceControlFunction> control_function{nullptr};

void WINAPI service_main_entry(DWORD /*argc*/, LPWSTR* /*argv*/) {
  if (const ServiceMainFunction main = service_main_function.load()) main();
}

DWORD WINAPI control_entry(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                           LPVOID /*context*/) {
  if (const ServiceControlFunction handler = control_function.load()) return handler(control);
  return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD state_code(ServiceState state) {
  switch (state) {
    case ServiceState::kStartPending:
      return SERVICE_START_PENDING;
    case ServiceState::kRunning:
      return SERVICE_RUNNING;
    case ServiceState::kStopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::kStopped:
      return SERVICE_STOPPED;
  }
  return SERVICE_STOPPED;
}

}  // namespace

std::expected<void, std::uint32_t> run_service_dispatcher(std::string_view service_name,
                                                          ServiceMainFunction service_main) {
  service_main_function.store(service_main);
  std::wstring name = win32::utf8_to_wide(service_name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main_entry}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return std::unexpected(::GetLastError());
  return {};
}

std::expected<ServiceStatusHandle, std::uint32_t> register_service_control_handler(
    std::string_view service_name, ServiceControlFunction handler) {
  control_function.store(handler);
  const std::wstring name = win32::utf8_to_wide(service_name);
  const SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(name.c_str(), control_entry, nullptr);
  if (handle == nullptr) return std::unexpected(::GetLastError());
  return reinterpret_cast<ServiceStatusHandle>(handle);
}

void set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  SERVICE_STATUS report{};
  report.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  report.dwCurrentState = state_code(status.state);
  report.dwControlsAccepted =
      status.accept_stop_and_shutdown ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  report.dwWin32ExitCode = status.win32_exit_code;
  report.dwServiceSpecificExitCode = status.service_exit_code;
  report.dwCheckPoint = status.checkpoint;
  report.dwWaitHint = status.wait_hint_ms;
  ::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &report);
}

std::string service_error_text(std::uint32_t code) { return win32::error_text(code); }

}  // namespace qor::platform

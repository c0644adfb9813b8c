// POSIX stand-in of platform/service.hpp: there is no service manager, so the dispatcher
// answers that the process was not started by one and the console path runs.
#include "platform/service.hpp"

#include <fmt/format.h>

namespace qor::platform {

std::expected<void, std::uint32_t> run_service_dispatcher(std::string_view /*service_name*/,
                                                          ServiceMainFunction /*service_main*/) {
  return std::unexpected(kErrorNotStartedByServiceManager);
}

std::expected<ServiceStatusHandle, std::uint32_t> register_service_control_handler(
    std::string_view /*service_name*/, ServiceControlFunction /*handler*/) {
  return std::unexpected(kErrorNotStartedByServiceManager);
}

void set_service_status(ServiceStatusHandle /*handle*/, const ServiceStatus& /*status*/) {}

std::string service_error_text(std::uint32_t code) {
  if (code == kErrorNotStartedByServiceManager) {
    return "процесс запущен не диспетчером служб";
  }
  return fmt::format("ошибка диспетчера служб {}", code);
}

}  // namespace qor::platform

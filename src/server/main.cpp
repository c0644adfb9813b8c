// Entry of qor-server: the command line, then service or console mode. Nothing else happens
// before the command line is accepted; a refused one ends the process with its message.
#include <cstdio>
#include <string>
#include <vector>

#ifdef QOR_WITH_MIMALLOC
#include <mimalloc.h>
#endif

#include "platform/memory.hpp"
#include "server/options.hpp"
#include "server/windows_service.hpp"

int main(int argc, char** argv) {
#ifdef QOR_WITH_MIMALLOC
  qor::platform::set_memory_trim_hook([] { mi_collect(true); });
#endif
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + argc);
  const auto options = qor::parse_server_options(args);
  if (!options) {
    const std::string message = options.error() + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    return qor::kCommandLineExitCode;
  }
  return qor::run_server_modes(*options);
}

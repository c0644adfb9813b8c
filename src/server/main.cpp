// Entry of qor-server: the command line, then service or console mode. Nothing else happens
// before the command line is accepted; a refused one ends the process with its message.
#include <string>
#include <vector>

#ifdef QOR_WITH_MIMALLOC
#include <mimalloc.h>
#endif

#include "platform/console.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "server/options.hpp"
#include "server/windows_service.hpp"

int main(int argc, char** argv) {
#ifdef QOR_WITH_MIMALLOC
  // A start-up fills hundreds of megabytes of fresh memory (the key index, the month files in
  // flight, the stores); in pages of 2 MiB that costs a few hundred page faults instead of
  // hundreds of thousands, which is most of what a start-up would otherwise pay.
  mi_option_enable(mi_option_large_os_pages);
  qor::platform::set_memory_trim_hook([] { mi_collect(true); });
#endif
  const std::vector<std::string> args = qor::platform::command_line_arguments(argc, argv);
  const auto options = qor::parse_server_options(args);
  if (!options) {
    qor::platform::write_stderr(options.error() + "\n");
    return qor::kCommandLineExitCode;
  }
  return qor::run_server_modes(*options);
}

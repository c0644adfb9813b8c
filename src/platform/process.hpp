// The running process as the system knows it. Nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::platform {

std::int64_t current_process_id();

// The arguments of the process after the program's name, as UTF-8 texts. `argc` and `argv` are
// main()'s; Windows reads its own UTF-16 command line instead, since main()'s narrow arguments
// there are in the ANSI code page.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace qor::platform

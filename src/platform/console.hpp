// The process's standard output and standard error: a text written whole and flushed at once, so
// that a line reaches the console (or the file the streams go to) before whatever the process does
// next, an abort included. The bytes go as they are; no line end is added. A failed write is
// ignored: there is nowhere left to report it.
#pragma once

#include <string_view>

namespace qor::platform {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace qor::platform

// Win32 implementation of platform/console.hpp. Both streams are switched to binary once, so the
// bytes go as they are (no LF turned into CR LF), and a console shows them as UTF-8.
#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/win32/text.hpp"

namespace qor::platform {
namespace {

void prepare_streams() {
  static const bool prepared = [] {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    return true;
  }();
  (void)prepared;
}

void write_flushed(std::FILE* stream, std::string_view text) {
  prepare_streams();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_stdout(std::string_view text) { write_flushed(stdout, text); }

void write_stderr(std::string_view text) { write_flushed(stderr, text); }

}  // namespace qor::platform

// POSIX implementation of platform/console.hpp. Through the C streams rather than the descriptors,
// so that anything the streams still hold goes first.
#include "platform/console.hpp"

#include <cstdio>

namespace qor::platform {
namespace {

void write_flushed(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_stdout(std::string_view text) { write_flushed(stdout, text); }

void write_stderr(std::string_view text) { write_flushed(stderr, text); }

}  // namespace qor::platform

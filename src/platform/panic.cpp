// The end of the program for a broken invariant, declared beside the error types
// (shared/error.hpp) so that every layer may call it. It lives in the platform layer, the one
// that may reach the console: the vocabulary above stays free of platform headers, since the
// platform's own headers use it.
#include <cstdlib>
#include <string>

#include "platform/console.hpp"
#include "shared/error.hpp"

namespace qor {

void panic(std::string_view message) {
  std::string line = "Нарушен инвариант: ";
  line += message;
  line += '\n';
  platform::write_stderr(line);
  std::abort();
}

}  // namespace qor

/*
 * Writes the prefixed message as one line to standard error before aborting, which runs no
 * destructors.
 */
#include "shared/error.hpp"

#include <cstdlib>
#include <string>

#include "platform/console.hpp"

namespace qor {

void panic(std::string_view message) {
  std::string line = "Нарушен инвариант: ";
  line += message;
  line += '\n';
  platform::write_stderr(line);
  std::abort();
}

}  // namespace qor

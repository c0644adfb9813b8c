#include "shared/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace qor {

void panic(std::string_view message) {
  std::fprintf(stderr, "Нарушен инвариант: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qor

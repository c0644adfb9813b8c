#include "platform/random_token.hpp"

#include <sys/random.h>

#include <cerrno>

#include "shared/error.hpp"

namespace qor::platform {

std::uint64_t random_token() {
  std::uint64_t token = 0;
  auto* at = reinterpret_cast<unsigned char*>(&token);
  std::size_t got = 0;
  while (got < sizeof(token)) {
    const ssize_t n = ::getrandom(at + got, sizeof(token) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) panic("системный источник случайных чисел недоступен");
    got += static_cast<std::size_t>(n);
  }
  return token;
}

}  // namespace qor::platform

/*
 * Draws a 64-bit token from the system's preferred random generator and panics when that fails, so
 * no caller ever gets a predictable value.
 */
#include "platform/random_token.hpp"

#include <windows.h>
#include <bcrypt.h>

#include "shared/error.hpp"

namespace qor::platform {

std::uint64_t random_token() {
  std::uint64_t token = 0;
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&token), sizeof(token),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    panic("системный источник случайных чисел недоступен");
  }
  return token;
}

}  // namespace qor::platform

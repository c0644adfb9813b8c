// Tokens no one outside the process can foresee, from the system's own random source (getrandom
// on Linux, BCryptGenRandom on Windows): the server's private names in a folder that clients also
// write (temporaries, answer spools) carry one each, so that no client can hold the next name
// beforehand. A source that cannot be read is a broken system: the process panics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::platform {

// 64 fresh random bits, new on every call.
std::uint64_t random_token();

// `prefix`, a fresh token as 16 lower-case hexadecimal digits, then `suffix`: a private name.
inline std::string random_name(std::string_view prefix, std::string_view suffix) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  name.reserve(prefix.size() + 16 + suffix.size());
  name += prefix;
  const std::uint64_t token = random_token();
  for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(token >> shift) & 0xF];
  name += suffix;
  return name;
}

}  // namespace qor::platform

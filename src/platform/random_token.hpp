// Tokens no one outside the process can foresee, from the system's own random source (getrandom
// on Linux, BCryptGenRandom on Windows): the server's private names in a folder that clients also
// write (temporaries, answer spools) carry one each, so that no client can hold the next name
// beforehand. A source that cannot be read is a broken system: the process panics.
#pragma once

#include <cstdint>

namespace qor::platform {

// 64 fresh random bits, new on every call.
std::uint64_t random_token();

}  // namespace qor::platform

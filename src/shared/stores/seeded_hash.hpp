// Hash functors for the runtime's sets and the posting text map, whose keys may come from forms:
// each map gets its own seed from the operating system's random source, so that a client's
// program cannot pick keys that collide. Never fails.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "shared/bytes.hpp"
#include "shared/hash.hpp"

namespace qor {

inline std::uint64_t fresh_hash_seed() {
  // One device per thread, drawn from for every map: opening one costs far more than a draw
  // (under a hypervisor its set-up traps), and a start-up makes a dozen maps.
  thread_local std::random_device source;
  return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

struct SeededTextHash {
  std::uint64_t seed = fresh_hash_seed();
  std::size_t operator()(std::string_view text) const { return xxh3_64(text, seed); }
  std::size_t operator()(BytesView bytes) const { return xxh3_64(bytes, seed); }
};

struct SeededWordHash {
  std::uint64_t seed = fresh_hash_seed();
  std::size_t operator()(std::uint64_t word) const { return xxh3_64_word(word, seed); }
};

}  // namespace qor

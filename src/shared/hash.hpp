// The hash of the system: XXH3-64 of xxHash, used header-only (everything inlined here, so no
// build links a library of it, the Windows cross build included). It checks the base image and
// the registered copies and answers of request transactions, and it spreads the keys of the
// stores' and indexes' maps (only the names of transaction folders, and the registry records of
// earlier servers, keep the FNV-1a they were made with: core/txn). A digest that is stored in a
// file stays the same in every build and every later version of the library: the output of XXH3
// is frozen by its authors.
//
// Not a defence against a forger, only against damage and against keys that collide by chance;
// the maps whose keys may come from a client's program take a seed of their own
// (shared/stores/seeded_hash.hpp). Never fails, never allocates.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "shared/bytes.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace qor {

inline std::uint64_t xxh3_64(BytesView bytes, std::uint64_t seed = 0) {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

inline std::uint64_t xxh3_64(std::string_view text, std::uint64_t seed = 0) {
  return XXH3_64bits_withSeed(text.data(), text.size(), seed);
}

// The hash of one 64-bit word: XXH3 of its 8 bytes.
inline std::uint64_t xxh3_64_word(std::uint64_t word, std::uint64_t seed = 0) {
  unsigned char bytes[sizeof word];
  std::memcpy(bytes, &word, sizeof word);
  return XXH3_64bits_withSeed(bytes, sizeof bytes, seed);
}

// XXH3-64 of bytes that come in pieces of any size: the digest equals xxh3_64 of all the pieces
// joined, with no copy of them made.
class Xxh3Stream {
 public:
  Xxh3Stream() { reset(); }
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;

  void reset() {
    XXH3_INITSTATE(&state_);
    (void)XXH3_64bits_reset(&state_);
  }
  void update(BytesView bytes) {
    // An empty view may come with no bytes at all.
    if (!bytes.empty()) (void)XXH3_64bits_update(&state_, bytes.data(), bytes.size());
  }
  void update(std::string_view text) { update(as_bytes(text)); }
  std::uint64_t digest() const { return XXH3_64bits_digest(&state_); }

 private:
  XXH3_state_t state_;
};

}  // namespace qor

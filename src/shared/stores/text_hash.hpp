// The hash of the accounting stores' maps that are keyed by the system's own texts and words:
// a fixed multiplicative hash (the same value in every run) with an optional seed for the maps
// that take one from the operating system's random source. Never fails, never allocates.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qor {

inline constexpr std::uint64_t kTextHashMultiplier = 0x9E3779B97F4A7C15ULL;

// Final mix, so that the low bits that pick a slot depend on every input bit.
inline std::uint64_t hash_mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return h;
}

inline std::uint64_t text_hash(std::string_view text, std::uint64_t seed = 0) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(n) * kTextHashMultiplier);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * kTextHashMultiplier;
    h ^= h >> 29;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p + i, n - i);
  h = (h ^ w ^ (static_cast<std::uint64_t>(n - i) << 59)) * kTextHashMultiplier;
  return hash_mix(h);
}

inline std::uint64_t word_hash(std::uint64_t word, std::uint64_t extra = 0) {
  return hash_mix((word ^ (extra * 0xC2B2AE3D27D4EB4FULL)) * kTextHashMultiplier);
}

}  // namespace qor

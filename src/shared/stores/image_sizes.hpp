// The bytes the base image takes for the items of the stores, in the encoding of image_io.hpp
// (a count u32; a string its u32 length and its bytes), for the sections of the facts and of the
// extra parameters (image_sections.hpp). The writer and the decoder of those sections and the
// stores' own counts of their image read their sizes here, so that the layout is stated once:
//
//   fact header     sequence u64, year, month, day u32, live bool, kind u8, value count
//   fact value      tag u8, then the u64 word (a number) or the string (a text)
//   facts section   count, the facts, the store's current year u32
//   extra entry     name string, sequence u32, bool; a lone opening value (day u32, f64, text
//                   string) and bool, or bool and 13 lists (count, then day u32, f64, text string)
//   extra section   next sequence u32, count, the entries
//
// A text kept by ten values is written ten times: the image counts it in every value.
#pragma once

#include <cstdint>

namespace qor::image_size {

inline constexpr std::uint64_t kU8 = 1;
inline constexpr std::uint64_t kBool = 1;
inline constexpr std::uint64_t kU32 = 4;
inline constexpr std::uint64_t kU64 = 8;
inline constexpr std::uint64_t kF64 = 8;
inline constexpr std::uint64_t kCount = 4;

constexpr std::uint64_t string(std::uint64_t bytes) { return kCount + bytes; }

inline constexpr std::uint64_t kFactHeader = kU64 + 3 * kU32 + kBool + kU8 + kCount;
inline constexpr std::uint64_t kFactNumber = kU8 + kU64;
// A text value without its bytes.
inline constexpr std::uint64_t kFactText = kU8 + string(0);
inline constexpr std::uint64_t kFactsSection = kCount + kU32;

// One dated value of an extra parameter without the bytes of its text.
inline constexpr std::uint64_t kExtraValue = kU32 + kF64 + string(0);
inline constexpr std::uint64_t kExtraMonths = 13;
inline constexpr std::uint64_t kExtraSection = kU32 + kCount;

// A named entry of `name` bytes with `count` values whose texts take `text_bytes`; `lone` for a
// single opening value.
constexpr std::uint64_t extra_entry(std::uint64_t name, std::uint64_t count, bool lone,
                                    std::uint64_t text_bytes) {
  const std::uint64_t head = string(name) + kU32 + kBool;
  if (lone) return head + kExtraValue + text_bytes + kBool;
  return head + kBool + kExtraMonths * kCount + kExtraValue * count + text_bytes;
}

}  // namespace qor::image_size

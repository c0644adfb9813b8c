// What a test does to a base image it changes: finds the bytes it changes, and makes the closing
// checksum (XXH3-64 of every byte before it) right again afterwards, so that the image meets the
// checks before the checksum (the header's fields, the body's structure and ranges, the chart)
// and nothing but those.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/bytes.hpp"
#include "shared/hash.hpp"
#include "shared/image/image_io.hpp"

namespace qor::testing {

inline void reseal_image(Bytes& image) {
  if (image.size() < kImageChecksumBytes) return;
  const std::size_t end = image.size() - kImageChecksumBytes;
  const std::uint64_t digest = xxh3_64(BytesView(image).substr(0, end));
  for (std::size_t i = 0; i < kImageChecksumBytes; ++i) {
    image[end + i] = static_cast<Byte>(digest >> (8 * i));
  }
}

inline Bytes resealed(Bytes image) {
  reseal_image(image);
  return image;
}

// Where `pattern` first lies in `image`; npos when it is not there.
inline std::size_t image_offset_of(BytesView image, BytesView pattern) {
  const auto found = std::search(image.begin(), image.end(), pattern.begin(), pattern.end());
  return found == image.end() ? std::string::npos : static_cast<std::size_t>(found - image.begin());
}

// Offsets in the 1565-byte account record of the image (section 1).
inline constexpr std::size_t kRecordOpeningBalance = 15;
inline constexpr std::size_t kRecordDebitMask = 40;
inline constexpr std::size_t kRecordPendingMonth = 62;
inline constexpr std::size_t kRecordMonth1Debit = 230;

// Where the account record of the ASCII `code` begins in an image (npos when it is not there):
// its code field is a length byte and the code, zero-filled to 11 bytes after the 4 reserved
// bytes at the record's start.
inline std::size_t account_record_at(BytesView image, std::string_view code) {
  Bytes field(11, 0);
  field[0] = static_cast<Byte>(code.size());
  std::copy(code.begin(), code.end(), field.begin() + 1);
  const std::size_t at = image_offset_of(image, field);
  return at == std::string::npos || at < 4 ? std::string::npos : at - 4;
}

}  // namespace qor::testing

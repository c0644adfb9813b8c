// A base image whose bytes a test has changed, with its closing checksum made right again: the
// test then meets the checks behind the checksum (ranges, counts, the chart) instead of it.
#pragma once

#include <cstdint>

#include "shared/bytes.hpp"
#include "shared/image/image_io.hpp"

namespace qor::testing {

inline void reseal_image(Bytes& image) {
  if (image.size() < kImageChecksumBytes) return;
  const std::size_t end = image.size() - kImageChecksumBytes;
  ImageChecksum checksum;
  checksum.update(BytesView(image).substr(0, end));
  const std::uint64_t digest = checksum.digest();
  for (std::size_t i = 0; i < kImageChecksumBytes; ++i) {
    image[end + i] = static_cast<Byte>(digest >> (8 * i));
  }
}

inline Bytes resealed(Bytes image) {
  reseal_image(image);
  return image;
}

}  // namespace qor::testing

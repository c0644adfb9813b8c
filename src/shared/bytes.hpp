// Bytes in the Cp866 code page (files, requests, keys, record fields) are their own type, so that
// they can never be mixed with UTF-8 texts (std::string) without a conversion. Conversions live
// in shared/encoding.hpp and happen at the edges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

using Byte = std::uint8_t;
using Bytes = std::basic_string<Byte>;
using BytesView = std::basic_string_view<Byte>;

// The raw bytes of a char buffer, unconverted (for file contents and ASCII literals).
inline BytesView as_bytes(std::string_view raw) {
  return BytesView(reinterpret_cast<const Byte*>(raw.data()), raw.size());
}
inline Bytes to_bytes(std::string_view raw) { return Bytes(as_bytes(raw)); }

// The same bytes seen as chars, unconverted (for writing a file or passing to fmt as raw data).
inline std::string_view as_chars(BytesView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace qor

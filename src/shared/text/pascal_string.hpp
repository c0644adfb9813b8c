// PascalString fields of the fixed records: a length byte, then at most N-1 Cp866 bytes. Every
// record module reads and writes its text fields through these helpers only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "shared/bytes.hpp"

namespace qor {

// Zeroes the field, then stores the length byte and at most N-1 bytes of the encoded text.
void store_pascal_string(std::span<Byte> field, std::string_view text);
// Stores the length byte and the bytes; the rest of the field keeps its old bytes.
void write_pascal_string(std::span<Byte> field, std::string_view text);
// The same two for text that is already Cp866.
void store_pascal_bytes(std::span<Byte> field, BytesView bytes);
void write_pascal_bytes(std::span<Byte> field, BytesView bytes);
// The text of a field: min(length byte, N-1) bytes decoded.
std::string read_pascal_string(BytesView field);
// The raw Cp866 bytes of a field, undecoded. Inline: listings and filters read every level of
// every record with it.
inline BytesView read_pascal_bytes(BytesView field) {
  if (field.empty()) return {};
  return field.substr(1, std::min<std::size_t>(field[0], field.size() - 1));
}

}  // namespace qor

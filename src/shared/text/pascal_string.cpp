#include "shared/text/pascal_string.hpp"

#include <algorithm>

#include "shared/encoding.hpp"

namespace qor {
namespace {

// Room for text bytes behind the length byte; the length byte itself caps it at 255.
std::size_t capacity(std::span<Byte> field) {
  return field.empty() ? 0 : std::min<std::size_t>(field.size() - 1, 255);
}

// Encodes straight into the field, so no temporary byte vector is made.
void put_text(std::span<Byte> field, std::string_view text) {
  if (field.empty()) return;
  const std::size_t cap = capacity(field);
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size() && n < cap; ++n) {
    field[1 + n] = cp866_encode_char(utf8_next(text, pos));
  }
  field[0] = static_cast<Byte>(n);
}

void put_bytes(std::span<Byte> field, BytesView bytes) {
  if (field.empty()) return;
  const std::size_t n = std::min(bytes.size(), capacity(field));
  std::copy_n(bytes.begin(), n, field.begin() + 1);
  field[0] = static_cast<Byte>(n);
}

}  // namespace

void store_pascal_string(std::span<Byte> field, std::string_view text) {
  std::fill(field.begin(), field.end(), Byte{0});
  put_text(field, text);
}

void write_pascal_string(std::span<Byte> field, std::string_view text) { put_text(field, text); }

void store_pascal_bytes(std::span<Byte> field, BytesView bytes) {
  std::fill(field.begin(), field.end(), Byte{0});
  put_bytes(field, bytes);
}

void write_pascal_bytes(std::span<Byte> field, BytesView bytes) { put_bytes(field, bytes); }

std::string read_pascal_string(BytesView field) {
  return cp866_to_string(read_pascal_bytes(field));
}

}  // namespace qor

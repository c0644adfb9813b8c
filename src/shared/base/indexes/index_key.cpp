/*
 * Encodes text keys into a buffer the caller owns, so a returned view holds only while that buffer
 * lives and is not written again.
 */
#include "shared/base/indexes/index_key.hpp"

#include "shared/encoding.hpp"
#include "shared/error.hpp"

namespace qor {

std::optional<BytesView> encode_index_key(std::string_view key, IndexKeyBuffer& buf) {
  const std::optional<std::size_t> length = string_to_cp866_buf(key, buf);
  if (!length || *length > kMaxIndexKeyBytes) return std::nullopt;
  return BytesView(buf.data(), *length);
}

void panic_index_key_too_long() { panic("длина ключа не может превышать 255 байт"); }

}  // namespace qor

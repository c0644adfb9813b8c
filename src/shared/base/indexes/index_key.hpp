// The key limit shared by the trie and the key index: 1 to 255 Cp866 bytes, encoded into a stack
// buffer so that lookups by text allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "shared/bytes.hpp"

namespace qor {

inline constexpr std::size_t kMaxIndexKeyBytes = 255;

using IndexKeyBuffer = std::array<Byte, kMaxIndexKeyBytes + 1>;

// The Cp866 bytes of `key` inside `buf`; nothing when they would exceed the limit.
std::optional<BytesView> encode_index_key(std::string_view key, IndexKeyBuffer& buf);

// Ends the program: a key over the limit is a broken invariant of the caller.
[[noreturn]] void panic_index_key_too_long();

}  // namespace qor

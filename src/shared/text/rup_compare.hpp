// The folding equality of names and keys (rup_compare), the order of texts by their Cp866 bytes
// (cp866_order) and the plain equalities of the request layer. None of them allocates, and each
// reads its texts once at most, so that a comparison of long texts costs what their bytes do.
#pragma once

#include <array>
#include <string_view>

#include "shared/bytes.hpp"

namespace qor {

// Fold key of every Cp866 byte: case folded, Cyrillic look-alikes folded to Latin capitals.
extern const std::array<Byte, 256> kRupFoldTable;

// Equality of two UTF-8 texts after folding; an empty or all-blank side equals nothing.
bool rup_compare(std::string_view a, std::string_view b);
// The order of two UTF-8 texts by their Cp866 bytes, unsigned, the shorter prefix first: below 0,
// 0 or above 0. Reads their common beginning and the characters where they part.
int cp866_order(std::string_view a, std::string_view b);
// The same on Cp866 bytes, for hot paths.
bool rup_compare_bytes(BytesView a, BytesView b);
// The fold of a single character (through Cp866 and back).
char32_t rup_fold_char(char32_t c);

// Same length, ASCII a..z taken as A..Z, every other character exactly.
bool eq_ignore_case(std::string_view a, std::string_view b);
// Equal after cutting trailing blanks (U+0020) from both, and not empty.
bool eq_trimmed_end(std::string_view a, std::string_view b);
// Empty or only blanks (U+0020).
bool is_blank(std::string_view text);

}  // namespace qor

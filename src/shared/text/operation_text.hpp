// The operation text of a journal record and the operation key at its end: where each part
// stands, and how the key's month letter names its month. The one statement of that layout:
// the record field, the builder of new texts, the readers of their parts and the journal
// listings all take their positions from here. Pure constants and arithmetic; nothing fails.
//
// Operation text, exactly 56 characters, positions from 0, its tail right-aligned:
//   0..35   free text padded with blanks, then "·" and the author (at most 35 characters)
//           ending at 35
//   36      "·"
//   37..46  stamp DDMMhhmmss
//   47      "·"
//   48      month letter A..L (January .. December)
//   49..55  operation number (three capital Latin letters, "-", three digits)
// The operation key is the month letter and the number (48..55), e.g. "CAAA-001".
#pragma once

#include <cstddef>

namespace qor::operation_text {

inline constexpr std::size_t kLength = 56;
inline constexpr std::size_t kStampMarkAt = 36;
inline constexpr std::size_t kStampAt = 37;
inline constexpr std::size_t kStampLength = 10;
inline constexpr std::size_t kKeyMarkAt = 47;
inline constexpr std::size_t kMonthLetterAt = 48;
inline constexpr std::size_t kNumberAt = 49;
inline constexpr std::size_t kNumberLength = kLength - kNumberAt;
// Room for the author: everything before the mark of the stamp but its own mark.
inline constexpr std::size_t kMaxAuthorLength = kStampMarkAt - 1;

}  // namespace qor::operation_text

namespace qor {

// The month 1..12 of a key's month letter A..L.
constexpr int key_month(char letter) { return letter - 'A' + 1; }
// The month letter A..L of month 1..12.
constexpr char month_key_letter(int month) { return static_cast<char>('A' + month - 1); }

}  // namespace qor

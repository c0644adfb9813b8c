/*
 * Converts UTF-8 texts to code points and back through the decoder and encoder of shared/encoding,
 * and sorts code points into classes by fixed range tests that keep no state.
 */
#include "shared/chars.hpp"

#include "shared/encoding.hpp"

namespace qor::chars {

std::u32string to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  // utf8_next moves `pos` itself, by at least one byte even on malformed input, so the loop ends
  // and the reserve above suffices.
  for (std::size_t pos = 0; pos < text.size();) out.push_back(utf8_next(text, pos));
  return out;
}

// Not an exact inverse of to_chars: a malformed byte comes back as the three bytes of U+FFFD.
std::string to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) utf8_append(c, out);
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Decodes only to advance `pos`: for "дом" and count 2 it stops at byte 4, never inside a valid
  // character.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) utf8_next(text, pos);
  return text.substr(0, pos);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // 0xD7 and 0xF7 are the multiplication and division signs.
  if (c >= 0xC0 && c <= 0x24F) return c != 0xD7 && c != 0xF7;
  if (c >= 0x250 && c <= 0x2C1) return true;  // IPA and modifier letters
  if (c >= 0x370 && c <= 0x3FF) {             // Greek, without its signs and punctuation
    return c != 0x375 && c != 0x37E && c != 0x384 && c != 0x385 && c != 0x387 && c != 0x3F6 &&
           !(c >= 0x378 && c <= 0x379) && !(c >= 0x380 && c <= 0x383) && c != 0x38B && c != 0x38D &&
           c != 0x3A2;
  }
  if (c >= 0x400 && c <= 0x52F) return c < 0x482 || c > 0x489;  // Cyrillic without its signs
  if (c >= 0x1E00 && c <= 0x1FFF) return true;                  // Latin and Greek extended
  return false;
}

bool is_numeric(char32_t c) {
  // ASCII digits match no range here and give false; is_ascii_digit covers them.
  if (c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE)) return true;
  if (c >= 0x660 && c <= 0x669) return true;  // Arabic-Indic digits
  if (c >= 0x2070 && c <= 0x2079 && c != 0x2071 && c != 0x2072 && c != 0x2073) return true;
  if (c >= 0x2080 && c <= 0x2089) return true;
  if (c >= 0x2150 && c <= 0x2189) return true;  // vulgar fractions, Roman numerals
  if (c >= 0x2460 && c <= 0x249B) return true;  // enclosed numbers
  if (c >= 0xFF10 && c <= 0xFF19) return true;  // full-width digits
  return false;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace qor::chars

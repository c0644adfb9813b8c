/*
 * Converts between UTF-8 and code points and sorts code points into letters, numerals and white
 * space by fixed ranges. The whole-text conversions loop over the single-character ones. Decoding
 * never fails: a sequence found malformed yields U+FFFD for one byte, so the loop always advances,
 * but encoding the result does not restore such bytes.
 */
#include "shared/expr/chars.hpp"

namespace qor::expr {

// The caller keeps `pos` below the text's size, since the first byte is read unchecked. The lead
// byte gives the length and top bits, and each further byte adds six: D0 96 gives 0x10, then 0x10
// << 6 | 0x16 = 0x416.
char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // Must precede the loop, which reads up to pos + len - 1.
  if (pos + len > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      // Skips the lead byte alone, so a good character after it survives: D0 41 reads as U+FFFD,
      // then "A".
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += len;
  return c;
}

std::u32string to_chars(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, as each character takes at least one byte.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_char(text, pos));
  return out;
}

// The ranges pick the shortest form: 0x20AC falls in the third and becomes E2 82 AC.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(c, out);
  return out;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // Leaves out the multiplication and division signs, which sit among the Latin letters.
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
  if (c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE)) return true;
  if (c >= 0x660 && c <= 0x669) return true;  // Arabic-Indic digits
  // Superscripts; 0x2071 is a raised letter i, not a digit.
  if (c >= 0x2070 && c <= 0x2079 && c != 0x2071 && c != 0x2072 && c != 0x2073) return true;
  if (c >= 0x2080 && c <= 0x2089) return true;
  if (c >= 0x2150 && c <= 0x2189) return true;  // vulgar fractions, Roman numerals
  if (c >= 0x2460 && c <= 0x249B) return true;  // enclosed numbers
  if (c >= 0xFF10 && c <= 0xFF19) return true;  // full-width digits
  return false;
}

bool is_white_space(char32_t c) {
  // The range from 0x2000 stops before the zero-width space 0x200B, which therefore does not
  // count.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace qor::expr

/*
 * Validates UTF-8 and trims texts by moving the bounds of a view. Blanks and ASCII white space are
 * searched as bytes, since an ASCII byte never occurs inside a longer UTF-8 character; Unicode
 * white space has to be decoded character by character. The two-ended trims for blanks and Unicode
 * white space chain the one-ended ones.
 */
#include "shared/text_util.hpp"

#include <cstddef>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"

namespace qor {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The lead byte alone does not exclude these: E0 80 80 decodes to 0, ED A0 80 to the surrogate
    // 0xD800, and F4 90 80 80 to 0x110000.
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string_view trim_leading_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  // An all-blank text must start at its size, as substr throws for npos.
  return text.substr(first == std::string_view::npos ? text.size() : first);
}

std::string_view trim_trailing_blanks(std::string_view text) {
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view trim_blanks(std::string_view text) {
  return trim_trailing_blanks(trim_leading_blanks(text));
}

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

std::string_view trim_trailing_white_space(std::string_view text) {
  // Decoding runs forward, so the whole text is read and `end` remembers where the last character
  // that is no white space stopped: "a b " gives 3.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!chars::is_white_space(utf8_next(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_leading_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!chars::is_white_space(utf8_next(text, pos))) break;
    begin = pos;
  }
  return text.substr(begin);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_trailing_white_space(trim_leading_white_space(text));
}

}  // namespace qor

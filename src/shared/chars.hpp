// Characters of UTF-8 texts: texts as code points (positions count characters, not bytes), and
// the letter and white-space classes that the form language and the text trims use. Total: a byte
// that is no part of a valid UTF-8 sequence reads as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qor::chars {

std::u32string to_chars(std::string_view text);
std::string to_utf8(std::u32string_view chars);
// The first `count` characters of a UTF-8 text (the whole text when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

inline bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline char32_t ascii_upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Letters of the alphabets the system's texts use (Latin, Greek, Cyrillic and their supplements).
bool is_alphabetic(char32_t c);
// Digits and other numeric characters beyond ASCII (superscripts, fractions, other scripts'
// digits).
bool is_numeric(char32_t c);
// The white space that ends a bracket call name.
bool is_white_space(char32_t c);

}  // namespace qor::chars

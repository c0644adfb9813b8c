/*
 * Converts between the text of a description line and the values it holds, in both directions.
 * Reading takes a word off the front of a line, or the whole remainder as one value, and sends
 * quoted input through one escape decoder; unquoted input is refused if it holds control
 * characters. Writing leaves a text bare only when the matching read would return it unchanged,
 * and otherwise quotes it through one escape encoder. The conditions for writing bare therefore
 * mirror what the readers cut at, trim or refuse, and the two sides have to change together. No
 * state is kept between calls, and failures come back as messages without a line number.
 */
#include "base_description/description_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor::description_text {
namespace {

// The C0 controls and DEL; tab, CR and LF are among them, so callers that give these their own
// escapes must test for them first.
bool is_control(char32_t c) { return c < 0x20 || c == 0x7F; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Here end is an offset into the text that was passed in, opening quote included, so the caller
// can cut the remainder with substr.
struct QuotedRead {
  std::string text;
  std::size_t end = 0;  // just past the closing quote
};

// `text` begins with the opening quote.
TextResult<QuotedRead> read_quoted(std::string_view text) {
  QuotedRead read;
  // Starts at 1 to step over the opening quote. Going byte by byte is sound in UTF-8, because the
  // bytes of a multi-byte character are all 0x80 or above and cannot match a quote, a backslash or
  // a control.
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      read.end = i + 1;
      return read;
    }
    if (c != '\\') {
      if (is_control(static_cast<unsigned char>(c))) {
        return std::unexpected("управляющий знак в кавычках: пишите его как \\t или \\xHH");
      }
      read.text += c;
      continue;
    }
    // A backslash as the last character leaves the loop and is reported as a missing closing
    // quote.
    if (++i == text.size()) break;
    switch (text[i]) {
      case '"':
      case '\\':
        read.text += text[i];
        break;
      case 't':
        read.text += '\t';
        break;
      case 'r':
        read.text += '\r';
        break;
      case 'n':
        read.text += '\n';
        break;
      case 'x': {
        // Here i stands on the x, so the digits are at i + 1 and i + 2. The one bounds test covers
        // both, as the second is read only if the first was a valid digit.
        const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low < 0) return std::unexpected("после \\x должны идти две шестнадцатеричные цифры");
        // The two digits give a code point, not a raw byte: \x41 appends "A", while \xE9 appends
        // the two UTF-8 bytes of U+00E9.
        utf8_append(static_cast<char32_t>(high * 16 + low), read.text);
        i += 2;
        break;
      }
      default:
        return std::unexpected(
            fmt::format("неизвестная замена \\{} (бывают \\\" \\\\ \\t \\r \\n \\xHH)", text[i]));
    }
  }
  return std::unexpected("нет закрывающей кавычки");
}

// Lets an unquoted text through only without control characters, the same test by which the
// writers decide to quote.
TextResult<void> check_plain(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(utf8_next(text, pos))) {
      return std::unexpected("управляющий знак (табуляция?): такой текст пишут в кавычках, \\t");
    }
  }
  return {};
}

// Each escape made here is one read_quoted decodes. The named ones are tested before is_control,
// which would otherwise turn a tab into \x09.
void append_quoted(std::string_view text, std::string& out) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(text, pos);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (is_control(c)) {
      // Two digits are enough, as the largest control is 0x7F.
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    } else {
      // Copies the character's original bytes instead of encoding it again.
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
}

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(utf8_next(text, pos))) return true;
  }
  return false;
}

}  // namespace

// The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b", with
// no empty line after the last LF; an empty text gives no lines.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without a final LF, end + 1 would pass the end of the text, hence the min.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Bytes outside a to z stay as they are, so UTF-8 letters beyond ASCII are not folded and the
// length does not change.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The word is a copy, but rest is a view into the argument. An empty text yields an empty word,
// not a failure.
TextResult<WordRead> read_word(std::string_view text) {
  WordRead read;
  std::size_t end = 0;
  if (text.starts_with('"')) {
    auto quoted = read_quoted(text);
    if (!quoted) return std::unexpected(quoted.error());
    // Without this, "50"Cash would pass as a word with the name glued to it.
    if (quoted->end < text.size() && text[quoted->end] != ' ') {
      return std::unexpected("после закрывающей кавычки должен идти пробел");
    }
    read.word = std::move(quoted->text);
    end = quoted->end;
  } else {
    end = std::min(text.find(' '), text.size());
    read.word = std::string(text.substr(0, end));
    if (auto plain = check_plain(read.word); !plain) return std::unexpected(plain.error());
  }
  read.rest = trim_leading_blanks(text.substr(end));
  return read;
}

// Only a quote at the very start has a meaning; one further on is an ordinary character. Blanks
// inside quotes are kept, blanks after the closing quote are ignored.
TextResult<std::string> read_value(std::string_view text) {
  if (!text.starts_with('"')) {
    const std::string value(trim_trailing_blanks(text));
    if (auto plain = check_plain(value); !plain) return std::unexpected(plain.error());
    return value;
  }
  auto quoted = read_quoted(text);
  if (!quoted) return std::unexpected(quoted.error());
  if (!trim_blanks(text.substr(quoted->end)).empty()) {
    return std::unexpected("после закрывающей кавычки лишние знаки");
  }
  return std::move(quoted->text);
}

TextResult<double> read_number(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so it is taken off first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool whole = error == std::errc() && end == digits.data() + digits.size();
  // The whole text must be consumed, so 12abc fails. std::from_chars also reads "inf" and "nan",
  // which the isfinite test turns away.
  if (!whole || digits.empty() || digits.starts_with('+') || !std::isfinite(value)) {
    return std::unexpected(fmt::format("«{}» не число (пишут 1500, -20.5, 1e6)", text));
  }
  return value;
}

TextResult<void> check_cp866(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(text, pos);
    // The encoder's "?" is taken as the sign of a missing character, so a real question mark has
    // to be let through before asking it.
    if (c != '?' && cp866_encode_char(c) == '?') {
      return std::unexpected(fmt::format("знака «{}» нет в Cp866, в которой база хранит тексты",
                                         text.substr(start, pos - start)));
    }
  }
  return {};
}

// A blank would end the word early, an empty word would vanish from the line, and a leading quote
// would start a quoted read.
std::string write_word(std::string_view text) {
  if (!text.empty() && !text.starts_with('"') && text.find(' ') == std::string_view::npos &&
      !has_control(text)) {
    return std::string(text);
  }
  std::string out;
  append_quoted(text, out);
  return out;
}

std::string write_value(std::string_view text, std::string_view more_quoted) {
  // Inner blanks may stay bare, since read_value takes the whole remainder, but outer ones would
  // be trimmed away. The empty test must come first, because front() needs a character.
  const bool plain = !text.empty() && !text.starts_with('"') && !text.starts_with(' ') &&
                     !text.ends_with(' ') && !has_control(text) &&
                     more_quoted.find(text.front()) == std::string_view::npos;
  if (plain) return std::string(text);
  std::string out;
  append_quoted(text, out);
  return out;
}

std::string write_quoted(std::string_view text) {
  std::string out;
  append_quoted(text, out);
  return out;
}

// Plain "{}" formatting in fmt gives the shortest form that round-trips; a fixed precision would
// lose digits.
std::string write_number(double value) { return fmt::format("{}", value); }

}  // namespace qor::description_text

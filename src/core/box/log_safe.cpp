/*
 * Walks the text by decoded UTF-8 character, not by byte, so that a byte of 0x80 to 0x9F inside a
 * longer sequence is not taken for a C1 control; a line feed becomes \x0A.
 */
#include "core/box/log_safe.hpp"

#include <fmt/format.h>

#include "platform/path_text.hpp"
#include "shared/encoding.hpp"

namespace qor {

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(text, pos);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string log_safe_path(const std::filesystem::path& path) { return log_safe(platform::path_text(path)); }

}  // namespace qor

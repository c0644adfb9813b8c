// The parts of platform/beneath.hpp that are the same on every system.
#include "platform/beneath.hpp"

#include <fmt/format.h>

namespace qor::platform::beneath_detail {

bool part_ok(std::string_view part) {
  // The length of 3 is given because the set holds a NUL, at which a plain literal would end. A
  // backslash is refused on every system.
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// An empty list passes: for beneath_list() it stands for the root.
bool parts_ok(std::span<const std::string> parts) {
  for (const std::string& part : parts) {
    if (!part_ok(part)) return false;
  }
  return true;
}

// Bytes outside a-z are compared as they are, so "É" and "é" in UTF-8 differ.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::unexpected<Error> refused(std::span<const std::string> parts, std::string_view why) {
  std::string name;
  for (const std::string& part : parts) {
    if (!name.empty()) name += '/';
    name += part;
  }
  return fail(fmt::format("{}: {}", name, why), ErrorKind::kIo);
}

// Appending a part that starts with a separator would discard the root, so the parts must have
// passed parts_ok() first.
Path joined(const Path& root, std::span<const std::string> parts) {
  Path path = root;
  for (const std::string& part : parts) path /= part;
  return path;
}

}  // namespace qor::platform::beneath_detail

// The parts of platform/box_folder.hpp that are the same on every system.
#include "platform/box_folder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/path_text.hpp"

namespace qor::platform::box_folder_detail {

bool name_ok(std::string_view name) {
  // A byte at a time: names are short, and every change of the box asks this of its names.
  const auto separator = [](char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\' || c == '\0';
#else
    return c == '/' || c == '\0';
#endif
  };
  return !name.empty() && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), separator);
}

std::unexpected<Error> bad_name(const Path& folder, std::string_view name) {
  return fail(fmt::format("{}: недопустимое имя «{}»", path_text(folder), name), ErrorKind::kIo);
}

Result<std::vector<std::string>> parts_below(const Path& box, const Path& path) {
  auto at = path.begin();
  for (auto part = box.begin(); part != box.end(); ++part, ++at) {
    if (part->empty() && std::next(part) == box.end()) break;  // a box given with a final slash
    if (at == path.end() || *at != *part) {
      return fail(fmt::format("{} лежит вне {}", path_text(path), path_text(box)), ErrorKind::kIo);
    }
  }
  std::vector<std::string> parts;
  for (; at != path.end(); ++at) {
    if (at->empty()) continue;
    parts.push_back(path_text(*at));
  }
  return parts;
}

}  // namespace qor::platform::box_folder_detail

namespace qor::platform {

Result<BoxFolder> BoxFolder::open_parent_of(const Path& box, const Path& path) {
  auto parts = box_folder_detail::parts_below(box, path.parent_path());
  if (!parts) return std::unexpected(std::move(parts.error()));
  return open(box, *parts);
}

}  // namespace qor::platform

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

namespace {

bool is_separator(Path::value_type c) { return c == '/' || c == Path::preferred_separator; }

// Whether `path` names an entry right in `box` as it was built from it (the box's text, a
// separator, a name): the usual request, whose folder is the box itself, is told without taking
// either path apart.
bool lies_right_in(const Path& box, const Path& path) {
  const Path::string_type& whole = path.native();
  const Path::string_type& root = box.native();
  if (root.empty() || whole.size() <= root.size() || whole.compare(0, root.size(), root) != 0) {
    return false;
  }
  std::size_t name = root.size();
  if (!is_separator(root.back())) {
    if (!is_separator(whole[name])) return false;
    ++name;
  }
  if (name == whole.size()) return false;
  for (std::size_t at = name; at < whole.size(); ++at) {
    if (is_separator(whole[at])) return false;
  }
  return true;
}

}  // namespace

Result<BoxFolder> BoxFolder::open_parent_of(const Path& box, const Path& path) {
  if (lies_right_in(box, path)) return open(box, {});
  auto parts = box_folder_detail::parts_below(box, path.parent_path());
  if (!parts) return std::unexpected(std::move(parts.error()));
  return open(box, *parts);
}

}  // namespace qor::platform

// The parts of platform/fs.hpp that are the same on every system: they call only the layer's
// own functions (list_directory_info, find_entry), whose system-specific halves decide what a
// link is and how a name is looked up.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/box_folder.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace qor::platform {
namespace {

// A folder whose path is past what the system takes whole (PATH_MAX, of names a client made)
// is listed through the folders above it, each opened from the one before; `failed` is what the
// listing by its path said, given when that fails too.
Result<std::vector<DirEntry>> list_below(const Path& root, const Path& relative, Error failed) {
  std::vector<std::string> parts;
  for (const Path& part : relative) parts.push_back(path_text(part));
  auto folder = BoxFolder::open(root, parts);
  if (!folder) return fail(std::move(failed));
  auto listed = folder->list();
  if (!listed) return fail(std::move(failed));
  return listed;
}

void walk_folder(const Path& root, const Path& relative, std::vector<DirEntry> entries, int depth,
                 const std::function<WalkStep(const WalkEntry&)>& visit,
                 const std::function<void(const Path&, const Error&)>& on_error, bool& stopped) {
  for (DirEntry& entry : entries) {
    WalkEntry item;
    item.relative = relative / entry.name;
    item.path = root / item.relative;
    item.name = std::move(entry.name);
    item.type = entry.type;
    item.depth = depth;
    const WalkStep step = visit(item);
    if (step == WalkStep::kStop) {
      stopped = true;
      return;
    }
    if (step != WalkStep::kContinue || item.type != EntryType::kDirectory) continue;
    auto inner = platform::list_directory(item.path);
    if (!inner) inner = list_below(root, item.relative, std::move(inner.error()));
    if (!inner) {
      if (on_error) on_error(item.path, inner.error());
      continue;
    }
    walk_folder(root, item.relative, std::move(*inner), depth + 1, visit, on_error, stopped);
    if (stopped) return;
  }
}

}  // namespace

std::unexpected<Error> listing_stopped(const Path& path) {
  return fail(fmt::format("чтение каталога {} прервано", path_text(path)), ErrorKind::kInterrupted);
}

Result<std::vector<DirEntry>> list_directory(const Path& path, const ListingGoesOn& go_on) {
  // The listing with no metadata picked: one walk of a folder on each system.
  auto listed = list_directory_info(
      path, [](const DirEntry&) { return false; }, {}, go_on);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<DirEntry> entries;
  entries.reserve(listed->size());
  for (DirEntryInfo& item : *listed) entries.push_back(std::move(item.entry));
  return entries;
}

Path temp_sibling(const Path& path) {
  Path temp = path;
  temp.replace_extension(".TMP");
  return temp;
}

Status walk_directory(const Path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                      const std::function<void(const Path&, const Error&)>& on_error) {
  // The root's own listing failure is the caller's; deeper ones are reported and skipped.
  auto entries = platform::list_directory(root);
  if (!entries) return fail(entries.error());
  bool stopped = false;
  walk_folder(root, Path(), std::move(*entries), 0, visit, on_error, stopped);
  return {};
}

Path find_path(const Path& base, std::string_view text) {
  const bool absolute = !text.empty() && (text.front() == '/' || text.front() == '\\');
  Path result = absolute ? Path("/") : base;
  std::size_t start = 0;
#ifdef _WIN32
  // A drive ("C:\DATA") starts from that drive's root, never from the drive's current folder.
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    result = Path(std::string(text.substr(0, 2)) + "\\");
    start = 2;
  }
#endif
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      if (part == "." || part == "..") {
        result /= std::string(part);
      } else if (auto found = find_entry(result, part)) {
        result = std::move(*found);
      } else {
        result /= std::string(part);
      }
    }
    start = end + 1;
  }
  return result;
}

Path native_path(std::string_view text) {
  std::string converted(text);
  std::replace(converted.begin(), converted.end(), '\\', '/');
  return Path(converted);
}

}  // namespace qor::platform

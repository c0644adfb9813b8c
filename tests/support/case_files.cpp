/*
 * Lists test cases by walking a folder tree. Both public functions hand one private walk a test
 * for files and a rule for the path to report.
 */
#include "support/case_files.hpp"

#include <algorithm>

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

// The relative names of the regular files below root that match, each as name_of makes it.
template <class Matches, class NameOf>
std::vector<std::string> walk(const fs::path& root, Matches matches, NameOf name_of) {
  std::vector<std::string> names;
  // This iterator throws when root is missing, so a wrong path doesn't pass as an empty list.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && matches(entry.path())) {
      names.push_back(fs::relative(name_of(entry.path()), root).string());
    }
  }
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> case_files(const fs::path& root, std::string_view extension) {
  // extension() keeps the dot and takes the last suffix only: "a.b.txt" matches ".txt", not "txt".
  return walk(
      root, [&](const fs::path& path) { return path.extension() == extension; },
      [](const fs::path& path) { return path; });
}

std::vector<std::string> case_folders(const fs::path& root, std::string_view file_name) {
  // A match at sub/x reports "sub"; one directly in root reports ".".
  return walk(
      root, [&](const fs::path& path) { return path.filename() == file_name; },
      [](const fs::path& path) { return path.parent_path(); });
}

}  // namespace qor::testing

/*
 * Collects a process's inotify watches by parsing the text files under its /proc fdinfo folder.
 */
#include "support/watched_folders.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qor::testing {

std::optional<std::vector<std::uint64_t>> watched_inodes(std::int64_t pid) {
#if defined(__linux__)
  const std::filesystem::path folder =
      std::filesystem::path("/proc") / std::to_string(pid) / "fdinfo";
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  // A folder that cannot be opened gives nullopt; a process without watches gives an empty list.
  if (error) return std::nullopt;
  std::vector<std::uint64_t> inodes;
  for (const auto& entry : entries) {
    std::ifstream info(entry.path());
    // One line a watch: "inotify wd:1 ino:a75f39 sdev:fe00000 mask:300 ...".
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("inotify ")) continue;
      const std::size_t at = line.find(" ino:");
      if (at == std::string::npos) continue;
      // Skips the five characters of " ino:" and reads hexadecimal up to the next space:
      // "ino:a75f39" gives 0xa75f39.
      inodes.push_back(std::strtoull(line.c_str() + at + 5, nullptr, 16));
    }
  }
  return inodes;
#else
  (void)pid;
  return std::nullopt;
#endif
}

}  // namespace qor::testing

// What the folder watches of a process watch, as the system tells it: a test that swaps links
// into the box checks that no watch of the server lies outside.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qor::testing {

// The inode numbers of the folders that the inotify watches of the process `pid` watch, one a
// watch, read from /proc/PID/fdinfo; none where the system does not tell (no /proc, not Linux).
std::optional<std::vector<std::uint64_t>> watched_inodes(std::int64_t pid);

}  // namespace qor::testing

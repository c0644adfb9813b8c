// The space of the disk a folder lies on, as the system counts it: the bytes still free to this
// process (not the part the system keeps for its administrator; on Windows within the user's
// quota too) and the disk's whole size, for the disk that holds what is written into the folder.
//
// In a test build the fault seam may stand in for the disk (QOR_FAULT_FREE_BYTES, fault_seam.hpp):
// every path then lies on one small disk that fills as the process writes.
#pragma once

#include <cstdint>
#include <filesystem>

#include "shared/error.hpp"

namespace qor::platform {

struct DiskSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// Fails with the system's reason (kNotFound when the path is missing).
Result<DiskSpace> disk_space(const std::filesystem::path& path);

}  // namespace qor::platform

// POSIX implementation of platform/disk_space.hpp: statvfs, the free part being what an
// unprivileged writer may still take (f_bavail).
#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/fault_seam.hpp"
#include "platform/posix/failure.hpp"
#include "platform/posix/retry.hpp"

namespace qor::platform {

Result<DiskSpace> disk_space(const std::filesystem::path& path) {
  struct statvfs disk {};
  if (posix::retry_on_eintr([&] { return ::statvfs(path.c_str(), &disk); }) != 0) {
    return posix::fail_errno("не удалось узнать свободное место на диске", path, errno);
  }
  // The seam's disk stands in only for a path that is there, so that a test sees the failures too.
  if (const std::optional<DiskSpace> fake = fault_disk_space(path)) return *fake;
  const std::uint64_t block = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
  return DiskSpace{static_cast<std::uint64_t>(disk.f_bavail) * block,
                   static_cast<std::uint64_t>(disk.f_blocks) * block};
}

}  // namespace qor::platform

// Win32 implementation of platform/disk_space.hpp: GetDiskFreeSpaceExW, whose free part is what
// the calling process may still take (its quota included).
#include "platform/disk_space.hpp"

#include "platform/win32/text.hpp"

namespace qor::platform {

Result<DiskSpace> disk_space(const std::filesystem::path& path) {
  ULARGE_INTEGER free_to_caller{};
  ULARGE_INTEGER total{};
  if (!::GetDiskFreeSpaceExW(win32::wide_path(path).c_str(), &free_to_caller, &total, nullptr)) {
    return win32::fail_code("не удалось узнать свободное место на диске", path, ::GetLastError());
  }
  return DiskSpace{static_cast<std::uint64_t>(free_to_caller.QuadPart),
                   static_cast<std::uint64_t>(total.QuadPart)};
}

}  // namespace qor::platform

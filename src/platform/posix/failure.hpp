// Internal to the POSIX implementation: the one failure of a call on a path, "what path: reason",
// the reason the system's text of the error number. A missing file or folder on the way
// (ENOENT, ENOTDIR) is kNotFound, every other error kIo.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "shared/error.hpp"

namespace qor::platform::posix {

inline ErrorKind errno_kind(int error_number) {
  if (error_number == ENOSPC || error_number == EDQUOT) return ErrorKind::kNoRoom;
  return error_number == ENOENT || error_number == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kIo;
}

inline std::unexpected<Error> fail_errno(std::string_view what, const std::filesystem::path& path,
                                         int error_number) {
  return fail(fmt::format("{} {}: {}", what, path.string(), std::strerror(error_number)),
              errno_kind(error_number));
}

}  // namespace qor::platform::posix

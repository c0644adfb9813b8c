// The part of platform/lock.hpp that is the same on every system: how a claim held elsewhere is
// told. Claiming and writing are the system's own (posix/lock.cpp, win32/lock.cpp).
#include "platform/lock.hpp"

#include <fmt/format.h>

#include "platform/path_text.hpp"

namespace qor::platform {
namespace {

constexpr std::string_view kHeldSuffix = "занят другим процессом";

}  // namespace

Error LockedFile::held_error(const std::filesystem::path& path) {
  return Error{fmt::format("файл {} {}", path_text(path), kHeldSuffix), ErrorKind::kIo};
}

bool LockedFile::held_elsewhere(const Error& error) {
  return error.kind == ErrorKind::kIo && std::string_view(error.message).ends_with(kHeldSuffix);
}

}  // namespace qor::platform

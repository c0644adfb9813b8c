// POSIX implementation of the internal posix/open_file.hpp.
#include "platform/posix/open_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/fault_seam.hpp"
#include "platform/posix/failure.hpp"
#include "platform/posix/retry.hpp"
#include "platform/special_entry.hpp"

namespace qor::platform::posix {
namespace {

constexpr std::string_view kOpenFailed = "не удалось открыть файл";

std::optional<SpecialEntry> special_of(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISLNK(mode)) return SpecialEntry::kLink;
  if (S_ISDIR(mode)) return SpecialEntry::kFolder;
  if (S_ISFIFO(mode)) return SpecialEntry::kPipe;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return SpecialEntry::kDevice;
  if (S_ISSOCK(mode)) return SpecialEntry::kSocket;
  return SpecialEntry::kOther;
}

// What stands under the name when it is no regular file; nothing when it is one or is missing.
std::optional<SpecialEntry> special_at(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return special_of(st.st_mode);
}

int open_once(const std::filesystem::path& path, int flags, AtLink at_link) {
  const int follow = at_link == AtLink::kFollow ? 0 : O_NOFOLLOW;
  return retry_on_eintr([&] {
    return ::open(path.c_str(), flags | follow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  });
}

}  // namespace

int unlink_counted(const std::filesystem::path& path) {
  if (const int e = fault_point(FaultCall::kRemove, path); e != 0) return e;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

Result<int> open_regular(const std::filesystem::path& path, int flags, AtLink at_link,
                         struct stat* info) {
  for (bool replaced = false;; replaced = true) {
    int fd = open_once(path, flags, at_link);
    std::optional<SpecialEntry> special;
    struct stat st;
    if (fd < 0) {
      // ELOOP is the link that O_NOFOLLOW refused; a pipe with no reader (ENXIO for a writer), a
      // socket or a folder opened to write fail as well. The entry itself tells which.
      const int e = errno;
      if (e != ENOENT && at_link != AtLink::kFollow) special = special_at(path);
      if (!special) return fail_errno(kOpenFailed, path, e);
    } else if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return fail_errno(kOpenFailed, path, e);
    } else {
      special = special_of(st.st_mode);
      if (special) ::close(fd);
    }
    if (!special) {
      // A regular file never waits; the flag is cleared so that no read or write of it sees it.
      // F_SETFL sets only the status flags, all of which the open was given here, so they need
      // not be asked for first.
      if (::fcntl(fd, F_SETFL, flags & (O_APPEND | O_DIRECT | O_NOATIME)) != 0) {
        const int e = errno;
        ::close(fd);
        return fail_errno(kOpenFailed, path, e);
      }
      if (info != nullptr) *info = st;
      return fd;
    }
    // A folder or a device is never removed: neither is an entry a writer could have left.
    if (at_link != AtLink::kReplace || *special == SpecialEntry::kFolder ||
        *special == SpecialEntry::kDevice || replaced) {
      return refuse_special_entry(kOpenFailed, path, *special);
    }
    if (const int removed = unlink_counted(path); removed != 0 && removed != ENOENT) {
      return fail_errno("не удалось удалить файл", path, removed);
    }
  }
}

Result<int> create_new(const std::filesystem::path& path, int access) {
  // A name someone keeps making again between the removal and the create is given up on.
  constexpr int kTries = 100;
  for (int attempt = 1;; ++attempt) {
    const int fd = retry_on_eintr([&] {
      return ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0666);
    });
    if (fd >= 0) return fd;
    const int e = errno;
    if (e != EEXIST || attempt == kTries) return fail_errno("не удалось создать файл", path, e);
    // What a writer could have left goes; a folder or a device was never a temporary.
    const std::optional<SpecialEntry> special = special_at(path);
    if (special == SpecialEntry::kFolder || special == SpecialEntry::kDevice) {
      return refuse_special_entry("не удалось создать файл", path, *special);
    }
    if (const int removed = unlink_counted(path); removed != 0 && removed != ENOENT) {
      return fail_errno("не удалось удалить файл", path, removed);
    }
  }
}

}  // namespace qor::platform::posix

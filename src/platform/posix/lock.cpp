// POSIX implementation of platform/lock.hpp. flock() rather than fcntl() locks: a flock claim
// belongs to the open file, so a second open in the same process is refused as well, and
// closing some other descriptor of the file never drops it.
#include "platform/lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fault_seam.hpp"
#include "platform/posix/open_file.hpp"
#include "platform/posix/retry.hpp"

namespace qor::platform {
namespace {

using posix::retry_on_eintr;

}  // namespace

Result<LockedFile> LockedFile::acquire(const std::filesystem::path& path) {
  // A link in the place of the lock file is refused: the process id would land in what it names.
  auto opened = posix::open_regular(path, O_RDWR | O_CREAT, posix::AtLink::kRefuse);
  if (!opened) return fail(std::move(opened.error()));
  const int fd = *opened;
  const int result = retry_on_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  if (result != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return fail(held_error(path));
    }
    return fail(
        fmt::format("не удалось заблокировать файл {}: {}", path.string(), std::strerror(e)),
        ErrorKind::kIo);
  }
  return LockedFile(path, fd);
}

Status LockedFile::replace_content(std::string_view text) {
  if (fd_ < 0) {
    return fail(
        fmt::format("не удалось записать файл {}: {}", path_.string(), std::strerror(EBADF)),
        ErrorKind::kIo);
  }
  if (const int e = fault_point(FaultCall::kTruncate, path_); e != 0) {
    return fail(fmt::format("не удалось очистить файл {}: {}", path_.string(), std::strerror(e)),
                ErrorKind::kIo);
  }
  if (::ftruncate(fd_, 0) != 0) {
    return fail(
        fmt::format("не удалось очистить файл {}: {}", path_.string(), std::strerror(errno)),
        ErrorKind::kIo);
  }
  if (const int e = fault_point(FaultCall::kWrite, path_); e != 0) {
    return fail(fmt::format("не удалось записать файл {}: {}", path_.string(), std::strerror(e)),
                ErrorKind::kIo);
  }
  const posix::Transfer written =
      posix::transfer_all(text.size(), posix::NoProgress::kRepeats, [&](std::size_t done) {
        return ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      });
  if (written.error != 0) {
    return fail(fmt::format("не удалось записать файл {}: {}", path_.string(),
                            std::strerror(written.error)),
                ErrorKind::kIo);
  }
  return {};
}

void LockedFile::close() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the last descriptor of the open file ends the claim
  fd_ = -1;
}

}  // namespace qor::platform

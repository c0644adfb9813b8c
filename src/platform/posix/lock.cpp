// POSIX implementation of platform/lock.hpp. flock() rather than fcntl() locks: a flock claim
// belongs to the open file, so a second open in the same process is refused as well, and
// closing some other descriptor of the file never drops it.
#include "platform/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault_seam.hpp"
#include "platform/posix/failure.hpp"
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
  // Closing the last descriptor of the open file ends the claim.
  Descriptor fd(*opened);
  if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) return fail(held_error(path));
    return posix::fail_errno("не удалось заблокировать файл", path, e);
  }
  return LockedFile(path, std::move(fd));
}

Status LockedFile::replace_content(std::string_view text) {
  if (!fd_.is_open()) return posix::fail_errno("не удалось записать файл", path_, EBADF);
  if (const int e = fault_point(FaultCall::kTruncate, path_); e != 0) {
    return posix::fail_errno("не удалось очистить файл", path_, e);
  }
  if (::ftruncate(fd_.get(), 0) != 0) {
    return posix::fail_errno("не удалось очистить файл", path_, errno);
  }
  if (const int e = fault_point(FaultCall::kWrite, path_); e != 0) {
    return posix::fail_errno("не удалось записать файл", path_, e);
  }
  const posix::Transfer written =
      posix::transfer_all(text.size(), posix::NoProgress::kRepeats, [&](std::size_t done) {
        return ::pwrite(fd_.get(), text.data() + done, text.size() - done,
                        static_cast<off_t>(done));
      });
  fault_wrote(written.done);
  if (written.error != 0)
    return posix::fail_errno("не удалось записать файл", path_, written.error);
  return {};
}

}  // namespace qor::platform

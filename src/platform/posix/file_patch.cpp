// POSIX implementation of platform/file_patch.hpp.
#include "platform/file_patch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fault_seam.hpp"
#include "platform/posix/failure.hpp"
#include "platform/posix/open_file.hpp"
#include "platform/posix/retry.hpp"

namespace qor::platform {
namespace {

using posix::retry_on_eintr;

// Gives 0 or the error number. Bytes written before a failure are still counted against the seam's
// disk.
int pwrite_all(int fd, BytesView data, std::uint64_t offset) {
  const posix::Transfer written =
      posix::transfer_all(data.size(), posix::NoProgress::kRepeats, [&](std::size_t done) {
        return ::pwrite(fd, data.data() + done, data.size() - done,
                        static_cast<off_t>(offset + done));
      });
  fault_wrote(written.done);
  return written.error;
}

}  // namespace

// Writes the pieces in place and in order, so a later one wins where they overlap. Nothing is
// rolled back: after a failure the file keeps what was already written.
Status patch_file(const std::filesystem::path& path, std::span<const FilePatch> pieces,
                  std::optional<std::uint64_t> max_size) {
  auto opened = posix::open_regular(path, O_RDWR, posix::AtLink::kRefuse);
  if (!opened) return fail(std::move(opened.error()));
  const int fd = *opened;
  // Every return after the open goes through here, so the descriptor is closed once. A close error
  // is reported only when all else succeeded; an earlier failure is kept.
  const auto done = [&](Status status) {
    if (::close(fd) != 0 && status)
      return Status(posix::fail_errno("не удалось закрыть файл", path, errno));
    return status;
  };
  for (const FilePatch& piece : pieces) {
    // Counted for each piece, so a kill can land between two of them and leave the file partly
    // patched.
    if (const int e = fault_point(FaultCall::kWrite, path); e != 0) {
      return done(posix::fail_errno("не удалось записать файл", path, e));
    }
    if (const int e = pwrite_all(fd, piece.data, piece.offset); e != 0) {
      return done(posix::fail_errno("не удалось записать файл", path, e));
    }
  }
  // Only ever shortens, and measures after the pieces are written: with a limit of 300, a file now
  // 500 bytes long is cut to 300, while one of 200 stays as it is.
  if (max_size) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
      return done(posix::fail_errno("не удалось получить сведения о файле", path, errno));
    if (static_cast<std::uint64_t>(st.st_size) > *max_size) {
      if (const int e = fault_point(FaultCall::kTruncate, path); e != 0) {
        return done(posix::fail_errno("не удалось обрезать файл", path, e));
      }
      if (::ftruncate(fd, static_cast<off_t>(*max_size)) != 0) {
        return done(posix::fail_errno("не удалось обрезать файл", path, errno));
      }
    }
  }
  // The flush comes last so that it covers both the pieces and the new length.
  if (const int e = fault_point(FaultCall::kFlush, path); e != 0) {
    return done(posix::fail_errno("не удалось сбросить на диск файл", path, e));
  }
  const int synced = retry_on_eintr([&] { return ::fsync(fd); });
  if (synced != 0) return done(posix::fail_errno("не удалось сбросить на диск файл", path, errno));
  return done({});
}

}  // namespace qor::platform

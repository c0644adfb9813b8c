// POSIX implementation of platform/random_file.hpp.
#include "platform/random_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault_seam.hpp"
#include "platform/posix/failure.hpp"
#include "platform/posix/open_file.hpp"
#include "platform/posix/retry.hpp"
#include "platform/posix/stat_info.hpp"

namespace qor::platform {
namespace {

using posix::NoProgress;
using posix::retry_on_eintr;
using posix::transfer_all;

}  // namespace

// No mode passes O_TRUNC, so kOpenOrCreate keeps the content of an existing file. kCreateNew
// leaves the switch for create_new, which unlinks an existing file under the name and makes
// another.
Result<int> RandomAccessFile::open_descriptor(const std::filesystem::path& path, Opening how) {
  switch (how) {
    case Opening::kRead:
      return posix::open_regular(path, O_RDONLY, posix::AtLink::kRefuse);
    case Opening::kReadFollowing:
      return posix::open_regular(path, O_RDONLY, posix::AtLink::kFollow);
    case Opening::kReadWrite:
      return posix::open_regular(path, O_RDWR, posix::AtLink::kRefuse);
    case Opening::kOpenOrCreate:
      return posix::open_regular(path, O_RDWR | O_CREAT, posix::AtLink::kRefuse);
    case Opening::kCreateNew:
      break;
  }
  return posix::create_new(path, O_RDWR);
}

// Reaching the end of the file is no error: the count comes back short. With 100 bytes in the
// file, offset 90 and a 32-byte buffer, the first pread gives 10, the next gives 0 and ends the
// transfer, and the result is 10. Callers must compare it with the buffer size.
Result<std::size_t> RandomAccessFile::read_at(std::uint64_t offset, std::span<Byte> buf) const {
  const posix::Transfer read = transfer_all(buf.size(), NoProgress::kEnds, [&](std::size_t done) {
    return ::pread(fd_.get(), buf.data() + done, buf.size() - done,
                   static_cast<off_t>(offset + done));
  });
  if (read.error != 0) return posix::fail_errno("не удалось прочитать файл", path_, read.error);
  return read.done;
}

Status RandomAccessFile::write_at(std::uint64_t offset, BytesView data) const {
  // Asked before the first pwrite, so an injected failure leaves the file untouched.
  if (const int e = fault_point(FaultCall::kWrite, path_); e != 0) {
    return posix::fail_errno("не удалось записать файл", path_, e);
  }
  const posix::Transfer written =
      transfer_all(data.size(), NoProgress::kEnds, [&](std::size_t done) {
        return ::pwrite(fd_.get(), data.data() + done, data.size() - done,
                        static_cast<off_t>(offset + done));
      });
  // Reported ahead of the error check, so that bytes moved before a failure are counted too.
  fault_wrote(written.done);
  if (written.error != 0)
    return posix::fail_errno("не удалось записать файл", path_, written.error);
  // Under kEnds a pwrite that gives 0 stops the loop with error still 0; without this check a
  // partial write would pass for success.
  if (written.done < data.size()) return fail("failed to write whole buffer", ErrorKind::kIo);
  return {};
}

Status RandomAccessFile::cut_to(std::uint64_t size) const {
  if (const int e = fault_point(FaultCall::kTruncate, path_); e != 0) {
    return posix::fail_errno("не удалось обрезать файл", path_, e);
  }
  // ftruncate also lengthens: a size past the end extends the file with zero bytes.
  if (retry_on_eintr([&] { return ::ftruncate(fd_.get(), static_cast<off_t>(size)); }) != 0) {
    return posix::fail_errno("не удалось обрезать файл", path_, errno);
  }
  return {};
}

Result<std::uint64_t> RandomAccessFile::size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0)
    return posix::fail_errno("не удалось прочитать файл", path_, errno);
  return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

Result<FileId> RandomAccessFile::id() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0)
    return posix::fail_errno("не удалось прочитать сведения о файле", path_, errno);
  // Taken from the open descriptor, not the path, so a rename or replacement of the name does not
  // change the answer.
  return posix::info_of(st).id;
}

Status RandomAccessFile::sync() const {
  // write_at and cut_to do not flush; a caller that needs their changes on disk must call this
  // afterwards.
  if (retry_on_eintr([&] { return ::fsync(fd_.get()); }) != 0) {
    return posix::fail_errno("не удалось сбросить на диск файл", path_, errno);
  }
  return {};
}

}  // namespace qor::platform

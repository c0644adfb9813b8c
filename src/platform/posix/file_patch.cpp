// POSIX implementation of platform/file_patch.hpp.
#include "platform/file_patch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor::platform {
namespace {

std::unexpected<Error> fail_errno(std::string_view what, const std::filesystem::path& path,
                                  int error_number) {
  const ErrorKind kind =
      error_number == ENOENT || error_number == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kIo;
  return fail(fmt::format("{} {}: {}", what, path.string(), std::strerror(error_number)), kind);
}

int pwrite_all(int fd, BytesView data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

Status patch_file(const std::filesystem::path& path, std::span<const FilePatch> pieces,
                  std::optional<std::uint64_t> max_size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno("не удалось открыть файл", path, errno);
  const auto done = [&](Status status) {
    if (::close(fd) != 0 && status)
      return Status(fail_errno("не удалось закрыть файл", path, errno));
    return status;
  };
  for (const FilePatch& piece : pieces) {
    if (const int e = pwrite_all(fd, piece.data, piece.offset); e != 0) {
      return done(fail_errno("не удалось записать файл", path, e));
    }
  }
  if (max_size) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
      return done(fail_errno("не удалось получить сведения о файле", path, errno));
    if (static_cast<std::uint64_t>(st.st_size) > *max_size &&
        ::ftruncate(fd, static_cast<off_t>(*max_size)) != 0) {
      return done(fail_errno("не удалось обрезать файл", path, errno));
    }
  }
  int synced;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return done(fail_errno("не удалось сбросить на диск файл", path, errno));
  return done({});
}

}  // namespace qor::platform

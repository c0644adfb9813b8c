// POSIX implementation of platform/random_file.hpp.
#include "platform/random_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor::platform {
namespace {

std::unexpected<Error> fail_errno(std::string_view what, const std::filesystem::path& path,
                                  int error_number) {
  return fail(
      fmt::format("{} {}: {}", what, path.string(), std::strerror(error_number)),
      error_number == ENOENT || error_number == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kIo);
}

Result<int> open_retrying(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno("не удалось открыть файл", path, errno);
  return fd;
}

}  // namespace

Result<RandomAccessFile> RandomAccessFile::open_read_write(const std::filesystem::path& path) {
  auto fd = open_retrying(path, O_RDWR);
  if (!fd) return fail(std::move(fd.error()));
  return RandomAccessFile(path, *fd);
}

Result<RandomAccessFile> RandomAccessFile::create_truncate(const std::filesystem::path& path) {
  auto fd = open_retrying(path, O_RDWR | O_CREAT | O_TRUNC);
  if (!fd) return fail(std::move(fd.error()));
  return RandomAccessFile(path, *fd);
}

RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), append_offset_(other.append_offset_) {
  other.fd_ = -1;
}

RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    append_offset_ = other.append_offset_;
    other.fd_ = -1;
  }
  return *this;
}

RandomAccessFile::~RandomAccessFile() { close(); }

void RandomAccessFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::size_t> RandomAccessFile::read_at(std::uint64_t offset, std::span<Byte> buf) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n =
        ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("не удалось прочитать файл", path_, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status RandomAccessFile::write_at(std::uint64_t offset, BytesView data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("не удалось записать файл", path_, errno);
    }
    if (n == 0) return fail("failed to write whole buffer", ErrorKind::kIo);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status RandomAccessFile::append(BytesView data) {
  auto written = write_at(append_offset_, data);
  if (written) append_offset_ += data.size();
  return written;
}

}  // namespace qor::platform

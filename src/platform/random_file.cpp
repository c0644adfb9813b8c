// The parts of platform/random_file.hpp that are the same on every system: the four openers,
// which differ only in how the system's half opens the descriptor, handing the descriptor on,
// and appends, which are positional writes after what was appended before.
#include "platform/random_file.hpp"

namespace qor::platform {

Result<RandomAccessFile> RandomAccessFile::open_as(const std::filesystem::path& path, Opening how) {
  auto fd = open_descriptor(path, how);
  if (!fd) return fail(std::move(fd.error()));
  return RandomAccessFile(path, *fd);
}

Result<RandomAccessFile> RandomAccessFile::open_read(const std::filesystem::path& path) {
  return open_as(path, Opening::kRead);
}

Result<RandomAccessFile> RandomAccessFile::open_read_write(const std::filesystem::path& path) {
  return open_as(path, Opening::kReadWrite);
}

Result<RandomAccessFile> RandomAccessFile::open_or_create(const std::filesystem::path& path) {
  return open_as(path, Opening::kOpenOrCreate);
}

Result<RandomAccessFile> RandomAccessFile::create_new(const std::filesystem::path& path) {
  return open_as(path, Opening::kCreateNew);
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

Status RandomAccessFile::append(BytesView data) {
  auto written = write_at(append_offset_, data);
  if (written) append_offset_ += data.size();
  return written;
}

}  // namespace qor::platform

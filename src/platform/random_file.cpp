// The parts of platform/random_file.hpp that are the same on every system: the openers, which
// differ only in how the system's half opens the descriptor, and appends, which are
// positional writes after what was appended before.
#include "platform/random_file.hpp"

#include <algorithm>

namespace qor::platform {

Result<RandomAccessFile> RandomAccessFile::open_as(const std::filesystem::path& path, Opening how) {
  auto fd = open_descriptor(path, how);
  if (!fd) return fail(std::move(fd.error()));
  return RandomAccessFile(path, Descriptor(*fd));
}

Result<RandomAccessFile> RandomAccessFile::open_read(const std::filesystem::path& path) {
  return open_as(path, Opening::kRead);
}

Result<RandomAccessFile> RandomAccessFile::open_read_following(const std::filesystem::path& path) {
  return open_as(path, Opening::kReadFollowing);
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

Status RandomAccessFile::truncate(std::uint64_t size) {
  auto cut = cut_to(size);
  if (cut) append_offset_ = std::min(append_offset_, size);
  return cut;
}

Status RandomAccessFile::append(BytesView data) {
  auto written = write_at(append_offset_, data);
  if (written) append_offset_ += data.size();
  return written;
}

}  // namespace qor::platform

#include "shared/base/journal_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/fault_seam.hpp"

namespace qor {

Result<JournalFile> JournalFile::open(const std::filesystem::path& path, Mode mode) {
  const char* how = "rb";
  switch (mode) {
    case Mode::kRead:
      how = "rb";
      break;
    case Mode::kWrite:
      how = "r+b";
      break;
    case Mode::kCreate:
      how = "r+b";
      break;
    case Mode::kCreateEmpty:
      how = "w+b";
      break;
  }
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), how);
  if (file == nullptr && mode == Mode::kCreate && errno == ENOENT) {
    file = std::fopen(path.c_str(), "w+b");
  }
  if (file == nullptr) {
    int error_number = errno;
    JournalFile probe(nullptr, path);
    Error error = probe.io_error(error_number);
    if (error_number == ENOENT) error.kind = ErrorKind::kNotFound;
    return fail(std::move(error));
  }
  return JournalFile(file, path);
}

JournalFile::JournalFile(JournalFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)) {}

JournalFile& JournalFile::operator=(JournalFile&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

JournalFile::~JournalFile() {
  if (file_ != nullptr) std::fclose(file_);
}

Error JournalFile::io_error(int error_number) const {
  return Error{fmt::format("ошибка ввода-вывода {}: {}", path_.string(),
                           std::generic_category().message(error_number)),
               ErrorKind::kIo};
}

Result<std::uint64_t> JournalFile::size() {
  if (std::fseek(file_, 0, SEEK_END) != 0) return fail(io_error(errno));
  long end = std::ftell(file_);
  if (end < 0) return fail(io_error(errno));
  return static_cast<std::uint64_t>(end);
}

Result<std::size_t> JournalFile::read_some(std::uint64_t offset, std::span<Byte> out) {
  if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) return fail(io_error(errno));
  std::size_t got = std::fread(out.data(), 1, out.size(), file_);
  if (got < out.size() && std::ferror(file_)) {
    int error_number = errno;
    std::clearerr(file_);
    return fail(io_error(error_number));
  }
  std::clearerr(file_);
  return got;
}

Status JournalFile::read_exact(std::uint64_t offset, std::span<Byte> out) {
  auto got = read_some(offset, out);
  if (!got) return fail(got.error());
  if (*got < out.size()) {
    return fail(fmt::format("ошибка ввода-вывода {}: конец файла", path_.string()),
                ErrorKind::kNotFound);
  }
  return {};
}

Status JournalFile::write_at(std::uint64_t offset, BytesView data) {
  if (const int e = platform::fault_point(platform::FaultCall::kWrite, path_); e != 0) {
    return fail(io_error(e));
  }
  if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) return fail(io_error(errno));
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) return fail(io_error(errno));
  return {};
}

Status JournalFile::close() {
  if (file_ != nullptr) {
    if (const int e = platform::fault_point(platform::FaultCall::kFlush, path_); e != 0) {
      std::fclose(std::exchange(file_, nullptr));
      return fail(io_error(e));
    }
  }
  std::FILE* file = std::exchange(file_, nullptr);
  if (file != nullptr && std::fclose(file) != 0) return fail(io_error(errno));
  return {};
}

}  // namespace qor

#include "shared/base/journal_file.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "platform/fault_seam.hpp"
#include "platform/path_text.hpp"

// Failures are the layer's: their messages name the file and the system's reason, and a missing
// file is kNotFound.

namespace qor {

Result<JournalFile> JournalFile::open(const std::filesystem::path& path, Mode mode) {
  using platform::RandomAccessFile;
  Result<RandomAccessFile> file = [&] {
    switch (mode) {
      case Mode::kRead:
        return RandomAccessFile::open_read(path);
      case Mode::kWrite:
        return RandomAccessFile::open_read_write(path);
      case Mode::kCreate:
        return RandomAccessFile::open_or_create(path);
      case Mode::kCreateEmpty:
        return RandomAccessFile::create_new(path);
    }
    return RandomAccessFile::open_read(path);
  }();
  if (!file) return fail(std::move(file.error()));
  return JournalFile(std::move(*file));
}

Result<std::uint64_t> JournalFile::size() {
  auto size = file_.size();
  if (!size) return fail(std::move(size.error()));
  return *size;
}

Result<std::size_t> JournalFile::read_some(std::uint64_t offset, std::span<Byte> out) {
  auto got = file_.read_at(offset, out);
  if (!got) return fail(std::move(got.error()));
  return *got;
}

Status JournalFile::read_exact(std::uint64_t offset, std::span<Byte> out) {
  auto got = read_some(offset, out);
  if (!got) return fail(got.error());
  if (*got < out.size()) {
    return fail(fmt::format("ошибка ввода-вывода {}: конец файла", platform::path_text(file_.path())),
                ErrorKind::kNotFound);
  }
  return {};
}

Status JournalFile::write_at(std::uint64_t offset, BytesView data) {
  // The layer's write counts as the fault seam's write.
  auto written = file_.write_at(offset, data);
  if (!written) return fail(std::move(written.error()));
  return {};
}

Status JournalFile::close() {
  // The sweeps count the close of a month file as its flush, as when writes were buffered.
  if (file_.is_open()) {
    if (const int e = platform::fault_point(platform::FaultCall::kFlush, file_.path()); e != 0) {
      file_.close();
      return fail(fmt::format("ошибка ввода-вывода {}: {}", platform::path_text(file_.path()),
                              std::generic_category().message(e)),
                  ErrorKind::kIo);
    }
  }
  // Writes go straight to the system (no buffer of ours), so closing cannot lose any.
  file_.close();
  return {};
}

}  // namespace qor

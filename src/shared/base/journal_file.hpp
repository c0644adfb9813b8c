// Positioned whole-block reads and writes of one journal file (month file or INFLATIO.TMP), kept
// open for the life of the object, through the platform layer (64-bit offsets everywhere). It
// knows nothing of records; shared/base/journal_database and shared/base/journal_modifier cut
// the blocks. Failures are kIo errors naming the file; reading past the end is kNotFound so that
// callers can tell "no such record" from a broken file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/random_file.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

class JournalFile {
 public:
  enum class Mode {
    kRead,         // existing file, read only
    kWrite,        // existing file, read and write, no truncation
    kCreate,       // read and write, created when missing, never truncated
    kCreateEmpty,  // write, made new (a temporary: whatever held the name is removed first)
  };

  static Result<JournalFile> open(const std::filesystem::path& path, Mode mode);

  JournalFile(JournalFile&& other) noexcept = default;
  JournalFile& operator=(JournalFile&& other) noexcept = default;
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  Result<std::uint64_t> size();
  // Fills the whole buffer from the offset; a short read is kNotFound.
  Status read_exact(std::uint64_t offset, std::span<Byte> out);
  // Reads up to out.size() bytes from the offset; returns how many.
  Result<std::size_t> read_some(std::uint64_t offset, std::span<Byte> out);
  Status write_at(std::uint64_t offset, BytesView data);
  // Closes the file; nothing is held back, so only an injected flush fault can fail here.
  Status close();

 private:
  explicit JournalFile(platform::RandomAccessFile file) : file_(std::move(file)) {}

  platform::RandomAccessFile file_;
};

}  // namespace qor

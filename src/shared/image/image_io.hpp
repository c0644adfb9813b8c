// The checked primitives of the base image _BASEIMG_.QOR: every byte of the file is read through
// one BaseImageReader and written through one BaseImageWriter.
//
// Encoding (the whole file): little-endian, no alignment, padding, markers or section lengths.
//   count     u32, the number of elements that follow
//   string    u32 byte length, then that many bytes of UTF-8 (no terminator)
//   bool      one byte, 0 or 1
//   f64       the 8 bytes of the value's bit pattern (NaN-boxed words stay as they are)
//   index     u64 optional index: all ones when absent; on reading any value with the top bit
//             set is absent
//   checksum  the last 8 bytes of the file: u64 XXH3-64 (shared/hash.hpp) of every byte before
//             them; the reader hashes the bytes as it loads them, the writer as it hands them to
//             the file, so neither goes over the file twice
//
// The file is not trusted: the reader knows how many bytes are left and refuses any length or
// count that cannot fit before anything is allocated for it (a count is checked against a
// minimum size per element), so a damaged or hostile file ends with an error, never with a
// huge allocation. The writer refuses any count or length that does not fit a u32.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/random_file.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/hash.hpp"

namespace qor {

inline constexpr std::size_t kImageBufferBytes = std::size_t{1} << 20;
inline constexpr std::uint64_t kImageNoIndex = ~std::uint64_t{0};

inline constexpr std::string_view kImageTruncated = "Образ базы обрезан.";
inline constexpr std::string_view kImageBadBool = "Образ базы: неверное логическое значение.";
inline constexpr std::string_view kImageBadUtf8 = "Образ базы: строка не в UTF-8.";
inline constexpr std::string_view kImageTooMany = "Образ базы: слишком большое число элементов.";
inline constexpr std::string_view kImageBadChecksum =
    "Образ базы поврежден: контрольная сумма не совпадает.";
inline constexpr std::string_view kImageTrailingBytes =
    "Образ базы содержит лишние данные в конце файла.";
inline constexpr std::size_t kImageChecksumBytes = 8;

// An error of the kind invalid data with a fixed text.
Error invalid_data_error(std::string_view text);

// Reads from a source of bytes: an open file (through a 1 MiB buffer) or bytes in memory.
class BaseImageReader {
 public:
  // `length` is the file's length: the bytes left at the start.
  BaseImageReader(platform::RandomAccessFile& file, std::uint64_t length);
  explicit BaseImageReader(BytesView bytes);

  std::uint64_t bytes_left() const { return left_; }

  // Exactly n bytes; "Образ базы обрезан." when fewer are left (nothing is read then).
  Result<Bytes> read_bytes(std::uint64_t n);
  // The same into a caller's buffer of exactly the bytes wanted.
  Status read_into(std::span<Byte> out) {
    // Most items lie whole in the bytes at hand: one copy, no call.
    if (out.size() <= left_ && out.size() <= window_size_ - window_pos_) {
      // An empty item may come with no buffer at all (an empty table's data() is null).
      if (!out.empty()) std::memcpy(out.data(), window_ + window_pos_, out.size());
      window_pos_ += out.size();
      left_ -= out.size();
      return {};
    }
    return read_spanning(out);
  }
  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<std::int64_t> read_i64();
  Result<double> read_f64();
  Result<bool> read_bool();
  Result<std::string> read_string();
  // A u32 count c, refused when c times `minimum` is more than the bytes left.
  Result<std::uint32_t> read_count(std::uint64_t minimum);
  // An optional index: absent when the top bit is set.
  Result<std::optional<std::uint64_t>> read_index();
  // After the last item of the image: exactly the 8 bytes of the checksum must be left (more:
  // "Образ базы содержит лишние данные в конце файла.", fewer: truncated).
  Status expect_checksum_left() const;
  // Then those 8 bytes must equal the XXH3-64 of every byte before them.
  Status verify_checksum();

 private:
  Status read_spanning(std::span<Byte> out);
  Status fill(std::span<Byte> out);
  // Hashes what was just loaded from `offset` of the source, up to the checksum's first byte.
  void hash_loaded(std::uint64_t offset, BytesView bytes);

  platform::RandomAccessFile* file_ = nullptr;
  Bytes buffer_;
  // The bytes at hand: all of them in memory, else the buffer's.
  const Byte* window_ = nullptr;
  std::size_t window_size_ = 0;
  std::size_t window_pos_ = 0;
  std::uint64_t file_offset_ = 0;  // of the first byte not yet in the buffer
  std::uint64_t left_ = 0;
  std::uint64_t total_ = 0;  // the source's length
  // Of the bytes before the checksum, those loaded so far, in source order.
  Xxh3Stream checksum_;
  std::uint64_t hashed_ = 0;
};

// Writes to an open file through a 1 MiB buffer, or into bytes in memory.
class BaseImageWriter {
 public:
  explicit BaseImageWriter(platform::RandomAccessFile& file);
  explicit BaseImageWriter(Bytes& out);

  Status write_bytes(BytesView bytes);
  Status write_u8(std::uint8_t value);
  Status write_u16(std::uint16_t value);
  Status write_u32(std::uint32_t value);
  Status write_u64(std::uint64_t value);
  Status write_i64(std::int64_t value);
  Status write_f64(double value);
  Status write_bool(bool value);
  // Refused above 4,294,967,295 with nothing written.
  Status write_count(std::uint64_t count);
  Status write_string(std::string_view text);
  Status write_index(std::optional<std::uint64_t> index);
  // Writes out what the buffer holds.
  Status flush();
  // Ends the image: the checksum of everything written so far, then a flush. Nothing may be
  // written after it.
  Status write_checksum();
  std::uint64_t written() const { return written_; }

 private:
  Status append_to_file(BytesView bytes);

  platform::RandomAccessFile* file_ = nullptr;
  Bytes* memory_ = nullptr;
  std::size_t memory_start_ = 0;  // where this writer's bytes begin in `memory_`
  Bytes buffer_;
  Xxh3Stream checksum_;  // of the bytes handed to the file so far
  std::uint64_t written_ = 0;
};

}  // namespace qor

/*
 * Moves little-endian numbers, strings, counts and raw bytes between a caller and either an open
 * file or a block of memory, keeping a running hash on the way. On reading, items are copied from
 * a window over the bytes at hand; fill reloads the window from the file when it runs out, and
 * left_ bounds each length before memory is allocated for it. On writing, items pass through
 * write_bytes into a buffer that flush hands to the file. The checksum comes last on both sides:
 * write_checksum after the final item, verify_checksum once just its own bytes remain.
 */
#include "shared/image/image_io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "shared/text_util.hpp"

namespace qor {
namespace {

// Shifts make the result independent of the host's byte order and of p's alignment: bytes 0x34,
// 0x12 give 0x1234. T{p[i]} widens the byte first, since shifting an int by 32 or more is
// undefined.
template <class T>
T load_le(const Byte* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{p[i]} << (8 * i));
  return value;
}

// The inverse of load_le: the cast keeps the low eight bits of each shifted value. p must have
// room for sizeof(T) bytes.
template <class T>
void store_le(T value, Byte* p) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<Byte>(value >> (8 * i));
}

std::unexpected<Error> truncated() { return fail(invalid_data_error(kImageTruncated)); }

// Where the checksum begins in a source of `total` bytes; a source too short to hold one has
// nothing to hash.
std::uint64_t checksum_offset(std::uint64_t total) {
  // The test keeps the unsigned subtraction from wrapping: 100 bytes give offset 92, while 5 bytes
  // give 0.
  return total < kImageChecksumBytes ? 0 : total - kImageChecksumBytes;
}

}  // namespace

Error invalid_data_error(std::string_view text) {
  return Error{std::string(text), ErrorKind::kInvalidData};
}

// Only a pointer is kept, so the file must outlive the reader. The window starts empty, so the
// first non-empty read goes through fill and loads from offset 0.
BaseImageReader::BaseImageReader(platform::RandomAccessFile& file, std::uint64_t length)
    : file_(&file), left_(length), total_(length) {}

// The whole input is the window and file_ stays null, which is how fill and verify_checksum tell a
// memory source. The bytes must stay alive and in place while the reader is used.
BaseImageReader::BaseImageReader(BytesView bytes)
    : window_(bytes.data()),
      window_size_(bytes.size()),
      left_(bytes.size()),
      total_(bytes.size()) {}

// Copies out.size() bytes from the buffer, refilling it from the file; the caller has checked
// the bytes left. A file that became shorter while read ends with the truncation text.
Status BaseImageReader::fill(std::span<Byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (window_pos_ == window_size_) {
      if (file_ == nullptr) return truncated();
      // left_ still includes the `done` bytes, as read_spanning lowers it only after fill. With 4
      // bytes copied and 6 still in the file, want is 10; the buffer is then cut to the count that
      // read_at reports.
      const std::uint64_t want = std::min<std::uint64_t>(kImageBufferBytes, left_);
      // A large item goes straight into its place, past the buffer.
      if (out.size() - done >= kImageBufferBytes) {
        auto got = file_->read_at(file_offset_, out.subspan(done));
        if (!got) return fail(got.error());
        // This path makes a single read for all the rest, so a short count means the file ended
        // early. The window stays used up, and the next read loads from the advanced file_offset_.
        if (*got != out.size() - done) return truncated();
        hash_loaded(file_offset_, BytesView(out.data() + done, *got));
        file_offset_ += *got;
        return {};
      }
      // The read overwrites the buffer at once: no zero fill first.
      const auto room = static_cast<std::size_t>(std::max<std::uint64_t>(want, out.size() - done));
      // The callback can return only a length, so an error leaves through this variable and the
      // buffer becomes empty.
      Status read_status;
      buffer_.resize_and_overwrite(room, [&](Byte* data, std::size_t size) -> std::size_t {
        auto got = file_->read_at(file_offset_, std::span<Byte>(data, size));
        if (!got) {
          read_status = fail(got.error());
          return 0;
        }
        return *got;
      });
      if (!read_status) return read_status;
      // Must run before file_offset_ moves, because it needs the offset where this load began.
      hash_loaded(file_offset_, buffer_);
      // Taken anew after each load, since resizing may move the buffer's storage.
      window_ = buffer_.data();
      window_size_ = buffer_.size();
      window_pos_ = 0;
      file_offset_ += buffer_.size();
      // Without this test an empty load would leave the window used up and the loop would never
      // end.
      if (buffer_.empty()) return truncated();
    }
    const std::size_t take = std::min(out.size() - done, window_size_ - window_pos_);
    std::memcpy(out.data() + done, window_ + window_pos_, take);
    window_pos_ += take;
    done += take;
  }
  return {};
}

// The slow path of read_into. left_ drops only on success, but a failed fill may already have
// moved the window, so reading must not go on after an error.
Status BaseImageReader::read_spanning(std::span<Byte> out) {
  if (out.size() > left_) return truncated();
  if (auto filled = fill(out); !filled) return filled;
  left_ -= out.size();
  return {};
}

Result<Bytes> BaseImageReader::read_bytes(std::uint64_t n) {
  if (n > left_) return truncated();
  Bytes bytes(static_cast<std::size_t>(n), 0);
  if (auto read = read_into(bytes); !read) return fail(read.error());
  return bytes;
}

Result<std::uint8_t> BaseImageReader::read_u8() {
  Byte b = 0;
  if (auto read = read_into({&b, 1}); !read) return fail(read.error());
  return b;
}

Result<std::uint16_t> BaseImageReader::read_u16() {
  Byte b[2];
  if (auto read = read_into(b); !read) return fail(read.error());
  return load_le<std::uint16_t>(b);
}

Result<std::uint32_t> BaseImageReader::read_u32() {
  Byte b[4];
  if (auto read = read_into(b); !read) return fail(read.error());
  return load_le<std::uint32_t>(b);
}

Result<std::uint64_t> BaseImageReader::read_u64() {
  Byte b[8];
  if (auto read = read_into(b); !read) return fail(read.error());
  return load_le<std::uint64_t>(b);
}

Result<std::int64_t> BaseImageReader::read_i64() {
  auto value = read_u64();
  if (!value) return fail(value.error());
  return static_cast<std::int64_t>(*value);
}

Result<double> BaseImageReader::read_f64() {
  auto value = read_u64();
  if (!value) return fail(value.error());
  return std::bit_cast<double>(*value);
}

Result<bool> BaseImageReader::read_bool() {
  auto value = read_u8();
  if (!value) return fail(value.error());
  if (*value > 1) return fail(invalid_data_error(kImageBadBool));
  return *value == 1;
}

Result<std::string> BaseImageReader::read_string() {
  auto length = read_u32();
  if (!length) return fail(length.error());
  // Checked before text.resize, so a damaged length cannot ask for up to 4 GiB.
  if (*length > left_) return truncated();
  std::string text;
  // A string wholly in the window is copied once, without the zero fill that resize would do.
  if (*length <= window_size_ - window_pos_) {
    text.assign(reinterpret_cast<const char*>(window_ + window_pos_), *length);
    window_pos_ += *length;
    left_ -= *length;
  } else {
    text.resize(*length);
    if (auto read = read_into({reinterpret_cast<Byte*>(text.data()), text.size()}); !read) {
      return fail(read.error());
    }
  }
  if (!is_valid_utf8(text)) return fail(invalid_data_error(kImageBadUtf8));
  return text;
}

Result<std::uint32_t> BaseImageReader::read_count(std::uint64_t minimum) {
  auto count = read_u32();
  if (!count) return fail(count.error());
  // Widened to 64 bits so the product does not wrap at 32. With 10 bytes left and a minimum of 4,
  // a count of 2 passes and 3 is refused, as 12 is more than 10.
  if (std::uint64_t{*count} * minimum > left_) {
    return fail(
        invalid_data_error(fmt::format("Образ базы поврежден: недопустимая длина {}.", *count)));
  }
  return *count;
}

void BaseImageReader::hash_loaded(std::uint64_t offset, BytesView bytes) {
  // Loads follow one another through the file, so each begins where the hashed bytes end.
  const std::uint64_t end = std::min(offset + bytes.size(), checksum_offset(total_));
  // A load that does not continue the hashed bytes, or lies wholly in the checksum, adds nothing.
  // For a 100-byte source loaded at once, end is 92 and the last 8 bytes stay out of the hash.
  if (offset != hashed_ || end <= offset) return;
  checksum_.update(bytes.substr(0, static_cast<std::size_t>(end - offset)));
  hashed_ = end;
}

Status BaseImageReader::expect_checksum_left() const {
  if (left_ > kImageChecksumBytes) return fail(invalid_data_error(kImageTrailingBytes));
  if (left_ < kImageChecksumBytes) return truncated();
  return {};
}

Status BaseImageReader::verify_checksum() {
  if (auto left = expect_checksum_left(); !left) return left;
  // Bytes in memory are all at hand from the start: hashed here, once.
  if (file_ == nullptr) hash_loaded(0, BytesView(window_, window_size_));
  Byte stored[kImageChecksumBytes];
  if (auto read = read_into(stored); !read) return read;
  // Every byte before the checksum has been taken, and so loaded and hashed.
  if (hashed_ != checksum_offset(total_) || load_le<std::uint64_t>(stored) != checksum_.digest()) {
    return fail(invalid_data_error(kImageBadChecksum));
  }
  return {};
}

Result<std::optional<std::uint64_t>> BaseImageReader::read_index() {
  auto value = read_u64();
  if (!value) return fail(value.error());
  // An absent index is a success holding an empty optional, distinct from a failed read.
  if ((*value >> 63) != 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(*value);
}

BaseImageWriter::BaseImageWriter(platform::RandomAccessFile& file) : file_(&file) {
  buffer_.reserve(kImageBufferBytes);
}

// Appends after what `out` already holds; memory_start_ keeps those earlier bytes out of the
// checksum. `out` must outlive the writer.
BaseImageWriter::BaseImageWriter(Bytes& out) : memory_(&out), memory_start_(out.size()) {}

Status BaseImageWriter::write_bytes(BytesView bytes) {
  // Counts bytes still in the buffer too, so that differences of written() measure a section
  // exactly.
  written_ += bytes.size();
  if (memory_ != nullptr) {
    memory_->append(bytes);
    return {};
  }
  if (buffer_.size() + bytes.size() <= kImageBufferBytes) {
    buffer_.append(bytes);
    return {};
  }
  // Older bytes must reach the file first, even when the new item bypasses the buffer. With
  // 1,000,000 bytes held, 100,000 more would pass 1,048,576, so the buffer is flushed and the item
  // starts it afresh.
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() < kImageBufferBytes) {
    buffer_.append(bytes);
    return {};
  }
  return append_to_file(bytes);
}

// Every byte reaches the file through here, so the checksum sees each once, in file order.
Status BaseImageWriter::append_to_file(BytesView bytes) {
  checksum_.update(bytes);
  return file_->append(bytes);
}

Status BaseImageWriter::flush() {
  if (file_ == nullptr || buffer_.empty()) return {};
  Status appended = append_to_file(buffer_);
  // Emptied even if the append failed, so a failed flush cannot be retried.
  buffer_.clear();
  return appended;
}

Status BaseImageWriter::write_checksum() {
  // Buffered bytes enter the hash only on their way to the file, so they must go before the digest
  // is taken. A memory writer hashes all its bytes at once instead.
  if (auto flushed = flush(); !flushed) return flushed;
  if (memory_ != nullptr) checksum_.update(BytesView(*memory_).substr(memory_start_));
  Byte b[kImageChecksumBytes];
  store_le(checksum_.digest(), b);
  written_ += kImageChecksumBytes;
  if (memory_ != nullptr) {
    memory_->append(b, kImageChecksumBytes);
    return {};
  }
  // Goes straight to the file rather than through append_to_file, since the checksum does not
  // cover itself.
  return file_->append({b, kImageChecksumBytes});
}

Status BaseImageWriter::write_u8(std::uint8_t value) { return write_bytes({&value, 1}); }

Status BaseImageWriter::write_u16(std::uint16_t value) {
  Byte b[2];
  store_le(value, b);
  return write_bytes({b, 2});
}

Status BaseImageWriter::write_u32(std::uint32_t value) {
  Byte b[4];
  store_le(value, b);
  return write_bytes({b, 4});
}

Status BaseImageWriter::write_u64(std::uint64_t value) {
  Byte b[8];
  store_le(value, b);
  return write_bytes({b, 8});
}

Status BaseImageWriter::write_i64(std::int64_t value) {
  return write_u64(static_cast<std::uint64_t>(value));
}

Status BaseImageWriter::write_f64(double value) {
  return write_u64(std::bit_cast<std::uint64_t>(value));
}

Status BaseImageWriter::write_bool(bool value) { return write_u8(value ? 1 : 0); }

Status BaseImageWriter::write_count(std::uint64_t count) {
  // Without the test the cast would turn 4,294,967,296 into 0.
  if (count > 0xFFFFFFFFULL) return fail(invalid_data_error(kImageTooMany));
  return write_u32(static_cast<std::uint32_t>(count));
}

// Callers must pass UTF-8, because read_string refuses anything else.
Status BaseImageWriter::write_string(std::string_view text) {
  if (auto counted = write_count(text.size()); !counted) return counted;
  return write_bytes({reinterpret_cast<const Byte*>(text.data()), text.size()});
}

// A present index must be below 2^63, or read_index would take it for an absent one.
Status BaseImageWriter::write_index(std::optional<std::uint64_t> index) {
  return write_u64(index ? *index : kImageNoIndex);
}

}  // namespace qor

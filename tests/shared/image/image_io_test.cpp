// The checked primitives of the base image: what the reader refuses before it allocates, and
// that the buffered file reader and writer give back what was written across buffer refills.
#include "shared/image/image_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/hash.hpp"

namespace qor {
namespace {

Bytes le32(std::uint32_t v) {
  return Bytes{static_cast<Byte>(v), static_cast<Byte>(v >> 8), static_cast<Byte>(v >> 16),
               static_cast<Byte>(v >> 24)};
}

TEST(ImageReaderTest, RefusalsComeBeforeAnyAllocation) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::function<Status(BaseImageReader&)> read;
    std::string message;
  };
  const auto as_status = [](auto result) -> Status {
    if (!result) return fail(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"count of 4294967295 with 1 byte each", le32(0xFFFFFFFF) + Bytes(10, 0),
       [&](BaseImageReader& r) { return as_status(r.read_count(1)); },
       "Образ базы поврежден: недопустимая длина 4294967295."},
      {"count that needs one byte more", le32(3) + Bytes(5, 0),
       [&](BaseImageReader& r) { return as_status(r.read_count(2)); },
       "Образ базы поврежден: недопустимая длина 3."},
      {"string longer than the file", le32(0x7FFFFFFF) + Bytes(3, 'a'),
       [&](BaseImageReader& r) { return as_status(r.read_string()); }, "Образ базы обрезан."},
      {"string one byte short", le32(4) + Bytes(3, 'a'),
       [&](BaseImageReader& r) { return as_status(r.read_string()); }, "Образ базы обрезан."},
      {"bool of 2", Bytes{2}, [&](BaseImageReader& r) { return as_status(r.read_bool()); },
       "Образ базы: неверное логическое значение."},
      {"lone first byte of a Cyrillic letter", le32(3) + Bytes{0xD0, 0x90, 0xD0},
       [&](BaseImageReader& r) { return as_status(r.read_string()); },
       "Образ базы: строка не в UTF-8."},
      {"u64 of 7 bytes", Bytes(7, 1), [&](BaseImageReader& r) { return as_status(r.read_u64()); },
       "Образ базы обрезан."},
      {"nothing for a u8", Bytes(), [&](BaseImageReader& r) { return as_status(r.read_u8()); },
       "Образ базы обрезан."},
  };
  for (const Case& c : cases) {
    BaseImageReader reader(c.bytes);
    const Status result = c.read(reader);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
    EXPECT_EQ(result.error().kind, ErrorKind::kInvalidData) << c.what;
  }
}

TEST(ImageReaderTest, CountThatFitsExactlyIsTaken) {
  const Bytes bytes = le32(3) + Bytes(6, 0);
  BaseImageReader reader(bytes);
  EXPECT_EQ(reader.read_count(2), 3U);
  EXPECT_EQ(reader.bytes_left(), 6U);
}

TEST(ImageReaderTest, ItemsReadBackAsWritten) {
  Bytes bytes;
  BaseImageWriter w(bytes);
  ASSERT_TRUE(w.write_string("Счёт №1 ёЁ"));
  ASSERT_TRUE(w.write_bool(true));
  ASSERT_TRUE(w.write_u16(0xBEEF));
  ASSERT_TRUE(w.write_i64(-5));
  ASSERT_TRUE(w.write_f64(-0.0));
  ASSERT_TRUE(w.write_u64(0x7FF4000000000007ULL));
  ASSERT_TRUE(w.write_index(std::nullopt));
  ASSERT_TRUE(w.write_index(12));
  ASSERT_TRUE(w.write_u64(0x8000000000000000ULL));
  EXPECT_EQ(w.written(), bytes.size());
  BaseImageReader r(bytes);
  EXPECT_EQ(r.read_string(), "Счёт №1 ёЁ");
  EXPECT_EQ(r.read_bool(), true);
  EXPECT_EQ(r.read_u16(), 0xBEEF);
  EXPECT_EQ(r.read_i64(), -5);
  const auto zero = r.read_f64();
  ASSERT_TRUE(zero);
  EXPECT_TRUE(std::signbit(*zero));
  EXPECT_EQ(r.read_u64(), 0x7FF4000000000007ULL);
  EXPECT_EQ(r.read_index().value(), std::optional<std::uint64_t>());
  EXPECT_EQ(r.read_index().value(), std::optional<std::uint64_t>(12));
  EXPECT_EQ(r.read_index().value(), std::optional<std::uint64_t>()) << "the top bit means absent";
  EXPECT_EQ(r.bytes_left(), 0U);
}

TEST(ImageWriterTest, CountsPastU32AreRefused) {
  Bytes bytes;
  BaseImageWriter w(bytes);
  const Status refused = w.write_count(4294967296ULL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Образ базы: слишком большое число элементов.");
  EXPECT_TRUE(bytes.empty()) << "nothing is written for a refused count";
  EXPECT_TRUE(w.write_count(4294967295ULL));
  EXPECT_EQ(bytes, le32(0xFFFFFFFF));
}

// Items of every size around the 1 MiB buffer, written to a file and read back from it.
TEST(ImageFileTest, BufferedFileReadsBackAcrossRefills) {
  qor::testing::TempFolder folder;
  const auto path = folder.path() / "image";
  std::vector<std::string> texts;
  for (std::size_t size :
       {std::size_t{3}, kImageBufferBytes - 5, std::size_t{17}, kImageBufferBytes,
        kImageBufferBytes + 1, std::size_t{0}, std::size_t{1}}) {
    texts.push_back(std::string(size, static_cast<char>('a' + texts.size())));
  }
  {
    auto file = platform::RandomAccessFile::create_new(path);
    ASSERT_TRUE(file);
    BaseImageWriter w(*file);
    for (const std::string& t : texts) {
      ASSERT_TRUE(w.write_string(t));
      ASSERT_TRUE(w.write_u32(0xA5A5A5A5));
    }
    ASSERT_TRUE(w.flush());
  }
  auto file = platform::RandomAccessFile::open_read_write(path);
  ASSERT_TRUE(file);
  BaseImageReader r(*file, std::filesystem::file_size(path));
  for (const std::string& t : texts) {
    EXPECT_EQ(r.read_string(), t);
    EXPECT_EQ(r.read_u32(), 0xA5A5A5A5U);
  }
  EXPECT_EQ(r.bytes_left(), 0U);
  EXPECT_FALSE(r.read_u8());
}

// A file that is shorter than the length the reader was given (it shrank while read).
TEST(ImageFileTest, FileShorterThanItsLengthIsTruncated) {
  qor::testing::TempFolder folder;
  const auto path = folder.path() / "image";
  ASSERT_TRUE(platform::write_file(path, le32(5) + Bytes(2, 'x')));
  auto file = platform::RandomAccessFile::open_read_write(path);
  ASSERT_TRUE(file);
  BaseImageReader r(*file, 9);
  const auto text = r.read_string();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "Образ базы обрезан.");
}

// The items of the checksum tests: one larger than the buffer, so that it is read straight into
// its place past the buffer, and the refills around it.
const std::string kBig(kImageBufferBytes + 100, 'b');

Status write_items(BaseImageWriter& w) {
  for (const Status& step : {w.write_u32(7), w.write_string(kBig), w.write_string("конец")}) {
    if (!step) return step;
  }
  return w.write_checksum();
}

// The image ends with the XXH3-64 of every byte before it, little-endian, however the writer
// handed the bytes on (through its buffer to a file, or into memory): the digest is part of the
// file format.
TEST(ImageChecksumTest, ImageEndsWithTheXxh3OfEveryByteBeforeIt) {
  EXPECT_EQ(xxh3_64(BytesView()), 0x2D06800538D394C2ULL) << "the hash is XXH3-64 itself";
  qor::testing::TempFolder folder;
  const auto path = folder.path() / "image";
  {
    auto file = platform::RandomAccessFile::create_new(path);
    ASSERT_TRUE(file);
    BaseImageWriter w(*file);
    ASSERT_TRUE(write_items(w));
    EXPECT_EQ(w.written(), 4 + 4 + kBig.size() + 4 + 10 + kImageChecksumBytes);
  }
  Bytes in_memory = to_bytes("before");
  BaseImageWriter w(in_memory);
  ASSERT_TRUE(write_items(w));
  const Bytes on_disk = *platform::read_file(path);
  EXPECT_EQ(BytesView(in_memory).substr(6), on_disk) << "the writer's own bytes only";
  const std::size_t end = on_disk.size() - kImageChecksumBytes;
  std::uint64_t stored = 0;
  for (std::size_t i = 0; i < kImageChecksumBytes; ++i) {
    stored |= std::uint64_t{on_disk[end + i]} << (8 * i);
  }
  EXPECT_EQ(stored, xxh3_64(BytesView(on_disk).substr(0, end)));
}

// The reader hashes the bytes as it loads them (through its buffer, or straight into a large
// item) and, once every item is read, finds the checksum sound, from a file or from memory; a
// changed byte anywhere is refused, and nothing but the checksum may be left after the items.
TEST(ImageChecksumTest, ReaderChecksWhatItLoaded) {
  qor::testing::TempFolder folder;
  const auto path = folder.path() / "image";
  Bytes sound;
  BaseImageWriter w(sound);
  ASSERT_TRUE(write_items(w));
  const auto read_back = [&](const Bytes& bytes, bool from_file) -> Status {
    if (auto written = platform::write_file(path, bytes); !written) return written;
    auto file = platform::RandomAccessFile::open_read(path);
    if (!file) return fail(file.error());
    std::optional<BaseImageReader> r;
    if (from_file) {
      r.emplace(*file, bytes.size());
    } else {
      r.emplace(BytesView(bytes));
    }
    if (auto first = r->read_u32(); !first) return fail(first.error());
    for (int i = 0; i < 2; ++i) {
      if (auto text = r->read_string(); !text) return fail(text.error());
    }
    if (auto verified = r->verify_checksum(); !verified) return verified;
    EXPECT_EQ(r->bytes_left(), 0U) << "the checksum is no data";
    return {};
  };
  const std::size_t last_item_byte = sound.size() - kImageChecksumBytes - 1;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    std::string message;
  };
  const std::string bad = "Образ базы поврежден: контрольная сумма не совпадает.";
  std::vector<Case> cases = {
      {"appended byte", [](Bytes& b) { b.push_back(0); },
       "Образ базы содержит лишние данные в конце файла."},
      {"checksum cut short", [](Bytes& b) { b.pop_back(); }, "Образ базы обрезан."},
  };
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{12}, kImageBufferBytes - 1, kImageBufferBytes,
        std::size_t{8} + kBig.size() - 1, last_item_byte - 4, sound.size() - 1}) {
    cases.push_back({"changed byte", [at](Bytes& b) { b[at] ^= 0x20; }, bad});
  }
  for (const bool from_file : {false, true}) {
    EXPECT_TRUE(read_back(sound, from_file)) << from_file;
    for (const Case& c : cases) {
      Bytes changed = sound;
      c.change(changed);
      const Status refused = read_back(changed, from_file);
      ASSERT_FALSE(refused) << c.what << " " << from_file;
      EXPECT_EQ(refused.error().message, c.message) << c.what << " " << from_file;
    }
  }
  // Too short to hold a checksum at all.
  BaseImageReader short_one(BytesView(sound).substr(0, 7));
  const Status cut = short_one.verify_checksum();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "Образ базы обрезан.");
}

}  // namespace
}  // namespace qor

// The checked primitives of the base image: what the reader refuses before it allocates, and
// that the buffered file reader and writer give back what was written across buffer refills.
#include "shared/image/image_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"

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
  for (std::size_t size : {std::size_t{3}, kImageBufferBytes - 5, std::size_t{17},
                           kImageBufferBytes, kImageBufferBytes + 1, std::size_t{0}, std::size_t{1}}) {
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

TEST(ImageChecksumTest, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  Bytes data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<Byte>(i * 37 + (i >> 3)));
  ImageChecksum whole;
  whole.update(data);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{31}, std::size_t{32},
                                  std::size_t{33}, std::size_t{100}, std::size_t{999}}) {
    ImageChecksum pieces;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      pieces.update(BytesView(data).substr(at, piece));
    }
    pieces.update(BytesView());
    EXPECT_EQ(pieces.digest(), whole.digest()) << piece;
  }
  // The digest is part of the file format: it never changes without a new format version.
  EXPECT_EQ(ImageChecksum().digest(), 0x9D5F99392FC44861ULL);
  ImageChecksum abc;
  abc.update(as_bytes("abc"));
  EXPECT_EQ(abc.digest(), 0x453EA18DF2D4082DULL);
}

// Every change of one byte, to any value, and every change of the length is seen.
TEST(ImageChecksumTest, EveryChangedByteChangesTheDigest) {
  Bytes data;
  for (int i = 0; i < 77; ++i) data.push_back(static_cast<Byte>(i));
  const auto digest_of = [](BytesView bytes) {
    ImageChecksum c;
    c.update(bytes);
    return c.digest();
  };
  const std::uint64_t sound = digest_of(data);
  for (std::size_t at = 0; at < data.size(); ++at) {
    for (int flip = 1; flip < 256; ++flip) {
      Bytes changed = data;
      changed[at] ^= static_cast<Byte>(flip);
      ASSERT_NE(digest_of(changed), sound) << at << " " << flip;
    }
  }
  EXPECT_NE(digest_of(data + Bytes(1, 0)), sound);
  EXPECT_NE(digest_of(BytesView(data).substr(0, data.size() - 1)), sound);
  EXPECT_NE(digest_of(Bytes(32, 0)), digest_of(Bytes(33, 0)));
}

// The checksum the writer ends a file with is found sound by the reader, whether the reader has
// read nothing yet, a few bytes, or from memory; one changed byte anywhere is refused.
TEST(ImageChecksumTest, WrittenFilesVerifyAcrossRefills) {
  qor::testing::TempFolder folder;
  const auto path = folder.path() / "image";
  const std::string big(kImageBufferBytes + 100, 'b');
  {
    auto file = platform::RandomAccessFile::create_new(path);
    ASSERT_TRUE(file);
    BaseImageWriter w(*file);
    ASSERT_TRUE(w.write_u32(7));
    ASSERT_TRUE(w.write_string(big));
    ASSERT_TRUE(w.write_string("конец"));
    ASSERT_TRUE(w.write_checksum());
    EXPECT_EQ(w.written(), 4 + 4 + big.size() + 4 + 10 + kImageChecksumBytes);
  }
  const auto read_back = [&](const Bytes& bytes, bool read_first, bool from_file) -> Status {
    if (auto written = platform::write_file(path, bytes); !written) return written;
    auto file = platform::RandomAccessFile::open_read(path);
    if (!file) return fail(file.error());
    std::optional<BaseImageReader> r;
    if (from_file) {
      r.emplace(*file, bytes.size());
    } else {
      r.emplace(BytesView(bytes));
    }
    if (read_first) {
      if (auto first = r->read_u32(); !first) return fail(first.error());
    }
    if (auto verified = r->verify_checksum(); !verified) return verified;
    if (!read_first) {
      EXPECT_EQ(r->read_u32(), 7U);
    }
    EXPECT_EQ(r->read_string(), big);
    EXPECT_EQ(r->read_string(), "конец");
    EXPECT_EQ(r->bytes_left(), 0U) << "the checksum is no data";
    return {};
  };
  const Bytes sound = *platform::read_file(path);
  for (const bool read_first : {false, true}) {
    for (const bool from_file : {false, true}) {
      EXPECT_TRUE(read_back(sound, read_first, from_file)) << read_first << from_file;
      for (const std::size_t at : {std::size_t{0}, std::size_t{9}, kImageBufferBytes - 1,
                                   kImageBufferBytes, sound.size() - 9, sound.size() - 1}) {
        Bytes changed = sound;
        changed[at] ^= 0x40;
        const Status refused = read_back(changed, read_first, from_file);
        ASSERT_FALSE(refused) << at;
        EXPECT_EQ(refused.error().message, "Образ базы поврежден: контрольная сумма не совпадает.");
      }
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

// The profiler's section of the base image: a snapshot comes back as it was written, the bytes
// follow the layout exactly, and a damaged section is refused before anything large is made.
#include <gtest/gtest.h>

#include <cstdint>

#include "shared/image/image_sections.hpp"

namespace qor {
namespace {

// The counters differ from one another, so swapped fields would break the comparison after a round
// trip, and 0x0102030405060708 would come back as 0x05060708 if it were kept in 32 bits. The names
// mix ASCII and Cyrillic, and the library flag is off in one instruction entry and on in the
// other.
ProfilerSnapshot sample() {
  ProfilerSnapshot s;
  s.region_ms = 1;
  s.region_entries = 2;
  s.region_exits = 3;
  s.operations_recounted = 0x0102030405060708;
  s.instruction_counts.assign(256, 0);
  s.instruction_counts[112] = 5;
  s.builtin_counts.assign(256, 7);
  s.instruction_ms.assign(256, 0);
  s.builtin_ms.assign(256, 0);
  s.phase_ms.assign(12, 0);
  s.phase_ms[9] = 40;
  s.file_runs = {{"A.RPT", 2}, {"КОЭФ.RPT", 1}};
  s.file_ms = {{"A.RPT", 17}};
  s.instruction_times = {{5, "A.RPT", 3, 112, false, 9, 4}, {0, "X.LIB", 1, 99, true, 2, 2}};
  return s;
}

// Low byte first: 40 becomes 28 00 00 00 in hex. The shifts give the same bytes on any host, and
// the expected images are built without BaseImageWriter, so a mistake in the writer cannot appear
// on both sides of a comparison.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<Byte>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<Byte>(v >> (8 * i)));
}

// Four counters, five empty tables, three empty maps: the smallest section before the entries.
Bytes empty_head() {
  Bytes b;
  for (int i = 0; i < 4; ++i) put_u64(b, 0);
  for (int i = 0; i < 8; ++i) put_u32(b, 0);
  return b;
}

Bytes written(const ProfilerSnapshot& s) {
  Bytes bytes;
  BaseImageWriter w(bytes);
  // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
  // returning Bytes cannot do.
  EXPECT_TRUE(write_profiler_snapshot(w, s));
  return bytes;
}

TEST(ImageProfilerTest, RoundTripLeavesTheRestOfTheInput) {
  const ProfilerSnapshot s = sample();
  Bytes bytes = written(s);
  // The sections of the body follow one another without a gap, so the reader must stop exactly at
  // the end of its own section. One byte too many or too few would change the five bytes read
  // below.
  bytes.append(to_bytes("after"));
  BaseImageReader in(bytes);
  auto back = read_profiler_snapshot(in);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  auto rest = in.read_bytes(in.bytes_left());
  ASSERT_TRUE(rest);
  EXPECT_EQ(as_chars(*rest), "after");
}

TEST(ImageProfilerTest, BytesFollowTheLayout) {
  ProfilerSnapshot s;
  s.region_ms = 0x11;
  s.phase_ms = {0, 6};
  // Given as B, A on purpose: the expected bytes hold A first, so the layout does not depend on
  // the order of insertion.
  s.file_ms = {{"B", 4}, {"A", 3}};
  s.instruction_times = {{7, "A", 2, 33, true, 5, 1}};
  Bytes expected;
  put_u64(expected, 0x11);
  // The three counters left at 0, then the counts of the four tables that precede phase_ms. An
  // empty table still takes its 4-byte count.
  for (int i = 0; i < 3; ++i) put_u64(expected, 0);
  for (int i = 0; i < 4; ++i) put_u32(expected, 0);
  put_u32(expected, 2);
  put_u64(expected, 0);
  put_u64(expected, 6);
  put_u32(expected, 0);  // file_runs
  put_u32(expected, 2);  // file_ms, by name
  put_u32(expected, 1);
  expected.push_back('A');
  put_u64(expected, 3);
  put_u32(expected, 1);
  expected.push_back('B');
  put_u64(expected, 4);
  put_u32(expected, 0);  // file_library_ms
  // One instruction entry: 8 bytes for the first number, 4 + 1 for the name, 4 for the line, 4 for
  // the code, 1 for the flag and 8 + 8 for the two times, 38 in all.
  put_u32(expected, 1);
  put_u64(expected, 7);
  put_u32(expected, 1);
  expected.push_back('A');
  put_u32(expected, 2);
  put_u32(expected, 33);
  expected.push_back(1);
  put_u64(expected, 5);
  put_u64(expected, 1);
  EXPECT_EQ(written(s), expected) << "names of a map in byte order, line and code as u32";
}

TEST(ImageProfilerTest, DamagedSectionsAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  {
    Bytes b;
    put_u64(b, 1);
    cases.push_back({"cut inside the counters", b, std::string(kImageTruncated)});
  }
  {
    Bytes b;
    for (int i = 0; i < 4; ++i) put_u64(b, 0);
    put_u32(b, 0xFFFFFFFF);
    cases.push_back({"a table longer than the input", b,
                     "Образ базы поврежден: недопустимая длина 4294967295."});
  }
  {
    Bytes b;
    for (int i = 0; i < 4; ++i) put_u64(b, 0);
    // Two counters need 2 * 8 = 16 bytes. Comparing the count 2 with the 12 bytes left would let
    // it pass; the check has to allow for the size of an element.
    put_u32(b, 2);
    put_u64(b, 0);
    put_u32(b, 0);  // 12 bytes left for a table of 2 counters
    cases.push_back({"a table just too long", b,
                     "Образ базы поврежден: недопустимая длина 2."});
  }
  {
    Bytes b;
    for (int i = 0; i < 4; ++i) put_u64(b, 0);
    for (int i = 0; i < 5; ++i) put_u32(b, 0);
    put_u32(b, 2);
    for (int i = 0; i < 2; ++i) {
      put_u32(b, 1);
      b.push_back('A');
      put_u64(b, 1);
    }
    // Two empty maps and an empty entry list complete the section, so the repeated name is its one
    // defect.
    put_u32(b, 0);
    put_u32(b, 0);
    put_u32(b, 0);
    cases.push_back({"a repeated name", b, std::string(kImageRepeatedProfile)});
  }
  {
    Bytes b;
    for (int i = 0; i < 4; ++i) put_u64(b, 0);
    for (int i = 0; i < 5; ++i) put_u32(b, 0);
    put_u32(b, 1);
    // After the count 16 bytes are left and the smallest pair takes 4 + 8 = 12, so one pair is
    // possible. It is the length 40 against the remaining 12 bytes that fails, hence the message
    // for truncated input.
    put_u32(b, 40);  // a name longer than what is left
    b.append(Bytes(12, 'x'));
    cases.push_back({"a name past the end", b, std::string(kImageTruncated)});
  }
  {
    Bytes b = empty_head();
    put_u32(b, 1);
    put_u64(b, 1);
    put_u32(b, 1);
    b.push_back(0xD0);  // a lone lead byte
    put_u32(b, 1);
    put_u32(b, 1);
    b.push_back(0);
    put_u64(b, 0);
    put_u64(b, 0);
    cases.push_back({"a file name that is not UTF-8", b, std::string(kImageBadUtf8)});
  }
  {
    Bytes b = empty_head();
    put_u32(b, 1);
    put_u64(b, 1);
    // With an empty name the entry has its smallest size, 8 + 4 + 4 + 4 + 1 + 8 + 8 = 37 bytes, so
    // the count of 1 fits and the flag is what gets refused.
    put_u32(b, 0);
    put_u32(b, 1);
    put_u32(b, 1);
    b.push_back(2);
    put_u64(b, 0);
    put_u64(b, 0);
    cases.push_back({"a library flag of 2", b, std::string(kImageBadBool)});
  }
  {
    Bytes b = empty_head();
    put_u32(b, 1);
    // The message names the count, not a truncated field: the entry is refused for its minimum of
    // 37 bytes before its fields are read.
    b.append(Bytes(36, 0));  // one byte short of the smallest entry
    cases.push_back({"an entry count that cannot fit", b,
                     "Образ базы поврежден: недопустимая длина 1."});
  }
  for (const Case& c : cases) {
    BaseImageReader in(c.bytes);
    auto read = read_profiler_snapshot(in);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().message, c.message) << c.what;
    EXPECT_EQ(read.error().kind, ErrorKind::kInvalidData) << c.what;
  }
}

// The profiler counts lines and codes in 64 bits, the image keeps 32: the largest that fits is
// written and read back, one more is refused, never cut to its low half.
TEST(ImageProfilerTest, LinesAndCodesBeyondTheirFieldAreNotWritten) {
  struct Case {
    std::uint64_t line;
    std::uint64_t code;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{{0xFFFFFFFF, 0xFFFFFFFF, true},
                                         {0x100000000, 1, false},
                                         {1, 0x100000001, false}}) {
    ProfilerSnapshot s;
    s.instruction_times = {{1, "A", c.line, c.code, false, 0, 0}};
    Bytes out;
    BaseImageWriter w(out);
    auto wrote = write_profiler_snapshot(w, s);
    ASSERT_EQ(static_cast<bool>(wrote), c.fits) << c.line << " " << c.code;
    if (!c.fits) {
      EXPECT_EQ(wrote.error().message, kImageTooMany);
      continue;
    }
    BaseImageReader in(out);
    auto back = read_profiler_snapshot(in);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
  }
}

}  // namespace
}  // namespace qor

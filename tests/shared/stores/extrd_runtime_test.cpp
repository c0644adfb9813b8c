/*
 * Drives a key/value store kept in EXTRD.DAT by comparing raw file bytes with what puts and gets
 * report. A record is one length byte, Cp866 text and zero fill, and the text reads as key, blank,
 * tag, equals sign, value. Opening fixes the mode and builds the index, so a test must lay out the
 * data file and the "fastged" marker before it calls open(). The parameterized tests run once with
 * the marker and once without it. The others cover what differs between the modes, how the file is
 * found, how values are parsed, and compaction, which can replace the file.
 */
#include "shared/stores/extrd_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"
#include "shared/stores/compact.hpp"

namespace qor {
namespace {

using testing::TempFolder;

// One record as the file holds it, written by hand from the layout: length, Cp866 text, zeros.
Bytes record(std::string_view text) {
  // The length byte counts converted Cp866 bytes, not the bytes of the source literal: "Счет
  // S=Москва" gives 13.
  const Bytes bytes = to_cp866_bytes(text);
  // The text must leave room for the length byte, because the copy below has no bound of its own.
  Bytes out(kExtrdRecordBytes, 0);
  out[0] = static_cast<Byte>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  return out;
}

Bytes records(const std::vector<std::string_view>& texts) {
  Bytes out;
  for (std::string_view text : texts) out += record(text);
  return out;
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it stands in qor itself and the unnamed
// namespace is closed around it.
void PrintTo(const ExtrdValue& value, std::ostream* out) {
  *out << "{\"" << value.text << "\", " << value.number << "}";
}

namespace {

// Least significant byte first, as in the backup page: 4 becomes 04 followed by seven zero bytes.
Bytes u64_le(std::uint64_t value) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<Byte>(value >> (8 * i)));
  return out;
}

// An unreadable file is recorded as a failure before empty bytes are returned, so it cannot pass
// for an empty file where a test expects Bytes().
Bytes file_bytes(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  EXPECT_TRUE(content.has_value());
  return content ? *content : Bytes();
}

class ExtrdTest : public ::testing::Test {
 protected:
  std::filesystem::path dat() const { return dir_.path() / "EXTRD.DAT"; }
  // ASSERT_TRUE leaves just this helper when the write fails; the calling test is marked failed
  // but goes on.
  void write_dat(BytesView content) const { ASSERT_TRUE(platform::write_file(dat(), content)); }
  // The error text is streamed only when the expectation fails, so error() is not touched on a
  // good result. A failed open yields a default runtime and the test continues with it.
  ExtrdRuntime open(bool compact = false) const {
    auto runtime = open_extrd_runtime(dir_.path(), compact);
    EXPECT_TRUE(runtime.has_value()) << runtime.error().message;
    return runtime ? std::move(*runtime) : ExtrdRuntime{};
  }

  TempFolder dir_;
};

// Every behaviour below must be the same whether value texts live in the index or in the file.
class ExtrdModes : public ExtrdTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The marker's presence selects the mode, its content being empty. It has to exist before the
  // test body calls open().
  void SetUp() override {
    if (GetParam()) dir_.write("fastged", "");
  }
};

TEST_P(ExtrdModes, PutWritesTheRecordBytesAndGetReadsThemBack) {
  ExtrdRuntime runtime = open();
  EXPECT_EQ(runtime.fastged, GetParam());
  // A blank ends the key in a record, so one inside the key is stored as an underscore. kNoNumber
  // as the number means that the text is the value; with a real number the text is ignored.
  ASSERT_TRUE(extrd_put(runtime, "a b", "x", kNoNumber));
  ASSERT_TRUE(extrd_put(runtime, "K", "ignored", 5));
  // The place before the first digit holds a blank or a minus, so positive and negative numbers
  // take the same width.
  EXPECT_EQ(file_bytes(dat()), records({"a_b S=x", "K N= 5.00000000000000e+000"}));
  // The key is already indexed, so its record is rewritten in place and the count stays as it was.
  ASSERT_TRUE(extrd_put(runtime, "K", "", -0.5));
  ASSERT_TRUE(extrd_put(runtime, "Счет", "Москва", 3.145e27));  // anywhere in the marker band
  EXPECT_EQ(file_bytes(dat()), records({"a_b S=x", "K N=-5.00000000000000e-001", "Счет S=Москва"}));
  EXPECT_EQ(runtime.record_count, 3u);

  EXPECT_EQ(extrd_get(runtime, "a b"), (ExtrdValue{"x", kNoNumber}));
  EXPECT_EQ(extrd_get(runtime, "K"), (ExtrdValue{"", -0.5}));
  // last_index is the zero-based record of the last lookup: K is the second record, hence 1. A
  // lookup that finds nothing sets it to -1.
  EXPECT_EQ(runtime.last_index, 1);
  EXPECT_EQ(extrd_get(runtime, "Счет"), (ExtrdValue{"Москва", kNoNumber}));
  EXPECT_EQ(extrd_get(runtime, "missing"), (ExtrdValue{"", 0.0}));
  EXPECT_EQ(runtime.last_index, -1);
  // The first runtime is still alive here, so the records must already have reached the file.
  ExtrdRuntime reopened = open();
  EXPECT_EQ(reopened.record_count, 3u);
  EXPECT_EQ(extrd_get(reopened, "a_b"), (ExtrdValue{"x", kNoNumber}));
  EXPECT_EQ(extrd_get(reopened, "K"), (ExtrdValue{"", -0.5}));
}

TEST_P(ExtrdModes, RecordsWrittenByHand) {
  struct Case {
    std::vector<std::string_view> texts;
    std::string_view key;
    ExtrdValue expected;
  };
  const std::vector<Case> cases = {
      {{"K T=abc"}, "K", {"abc", kNoNumber}},  // any tag holds a text
      {{"K N=abc"}, "K", {"", 0.0}},           // a number that is none reads as 0
      {{"K N= 1.5"}, "K", {"", 1.5}},
      {{"K S="}, "K", {"", kNoNumber}},
      {{"K X"}, "K", {"", kNoNumber}},                // a value too short for a tag
      {{"K"}, "K", {"", 0.0}},                        // no blank: not indexed
      {{" K N=1"}, " K", {"", 0.0}},                  // blank first: not indexed
      {{"K N=1", "L S=l", "K N=2"}, "K", {"", 2.0}},  // the later record wins
  };
  // Each case replaces the whole file and opens a new runtime, so no index entry carries over from
  // the case before.
  for (const Case& c : cases) {
    write_dat(records(c.texts));
    ExtrdRuntime runtime = open();
    EXPECT_EQ(extrd_get(runtime, c.key), c.expected) << c.texts.front();
  }
}

TEST_P(ExtrdModes, PartialTailIsIgnoredAndDuplicateKeysRewriteTheLaterRecord) {
  Bytes content = records({"K N=1", "K N=2"});
  // These ten bytes are shorter than a record, so the count stays at the two whole ones.
  content += as_bytes("K N=3 tail");
  write_dat(content);
  ExtrdRuntime runtime = open();
  EXPECT_EQ(runtime.record_count, 2u);
  // The index points at the second K, so the first K and the tail keep their bytes.
  ASSERT_TRUE(extrd_put(runtime, "K", "", 3));
  Bytes expected = records({"K N=1", "K N= 3.00000000000000e+000"});
  expected += as_bytes("K N=3 tail");
  EXPECT_EQ(file_bytes(dat()), expected);
  ASSERT_TRUE(extrd_put(runtime, "L", "", 1));  // a new record lands over the tail
  // The append goes to record_count * kExtrdRecordBytes, not to the end of the file. substr runs
  // to the end of the file, so leftovers of the tail would show up here.
  EXPECT_EQ(file_bytes(dat()).substr(2 * kExtrdRecordBytes), record("L N= 1.00000000000000e+000"));
  EXPECT_EQ(runtime.record_count, 3u);
}

TEST_P(ExtrdModes, RequestRollbackUndoesIndexAndCountAndSavesEachOldRecordOnce) {
  const Bytes original = records({"A N=1", "B N=2", "C N=3", "D N=4"});
  write_dat(original);
  ExtrdRuntime runtime = open();
  // Neither the test nor the hook creates these folders; the page can be read below only if the
  // put made them.
  const std::filesystem::path page = dir_.path() / "txn" / "BACKUP" / "00000001";
  int hook_calls = 0;
  // The hook supplies the path for saved records. It is asked once although five puts follow.
  set_extrd_write_hook(runtime, [&]() -> Result<std::filesystem::path> {
    ++hook_calls;
    return page;
  });
  // C had a record when the request began, so its old bytes are saved on the first put and not
  // again on the second. E and F are new; the later rewrite of E touches record 4, past the
  // original four, and saves nothing.
  ASSERT_TRUE(extrd_put(runtime, "C", "", 30));
  ASSERT_TRUE(extrd_put(runtime, "C", "", 300));
  ASSERT_TRUE(extrd_put(runtime, "E", "", 5));
  ASSERT_TRUE(extrd_put(runtime, "F", "f", kNoNumber));
  ASSERT_TRUE(extrd_put(runtime, "E", "", 50));
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(runtime.record_count, 6u);
  // The page starts with the record count before the request, 4, then holds the index and the old
  // bytes of the changed record: C is record 2.
  Bytes expected_page = u64_le(4);
  expected_page += u64_le(2);
  expected_page += record("C N=3");
  EXPECT_EQ(file_bytes(page), expected_page);

  write_dat(original);  // what the request's own rollback does from the page file
  // This resets index and count but not the file. The old bytes are put back first because plain
  // mode reads its values from there.
  rollback_extrd(runtime);
  EXPECT_FALSE(runtime.hook_state.has_value());
  EXPECT_EQ(runtime.record_count, 4u);
  EXPECT_EQ(extrd_get(runtime, "C"), (ExtrdValue{"", 3.0}));
  EXPECT_EQ(extrd_get(runtime, "E"), (ExtrdValue{"", 0.0}));
  EXPECT_EQ(extrd_get(runtime, "F"), (ExtrdValue{"", 0.0}));
  // With the count back at 4, G takes the place where E had been.
  ASSERT_TRUE(extrd_put(runtime, "G", "", 7));
  Bytes expected = original;
  expected += record("G N= 7.00000000000000e+000");
  EXPECT_EQ(file_bytes(dat()), expected);
}

TEST_P(ExtrdModes, CommitKeepsTheChanges) {
  ExtrdRuntime runtime = open();
  set_extrd_write_hook(runtime,
                       [&]() -> Result<std::filesystem::path> { return dir_.path() / "page"; });
  ASSERT_TRUE(extrd_put(runtime, "K", "", 1));
  // Dropping the hook ends the request and keeps its changes, which is why the rollback after it
  // alters nothing.
  drop_extrd_write_hook(runtime);
  EXPECT_FALSE(runtime.hook_state.has_value());
  rollback_extrd(runtime);  // nothing left to undo
  EXPECT_EQ(extrd_get(runtime, "K"), (ExtrdValue{"", 1.0}));
  EXPECT_EQ(file_bytes(dir_.path() / "page"), u64_le(0));  // appended records are not saved
}

TEST_P(ExtrdModes, FailedHookWritesNothing) {
  write_dat(records({"K N=1"}));
  ExtrdRuntime runtime = open();
  set_extrd_write_hook(
      runtime, []() -> Result<std::filesystem::path> { return fail("нет места", ErrorKind::kIo); });
  // The hook's error comes back unchanged and stops the put before file, index or count is
  // touched, for a rewrite as for an append.
  auto put = extrd_put(runtime, "K", "", 2);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().message, "нет места");
  auto added = extrd_put(runtime, "L", "", 2);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(file_bytes(dat()), records({"K N=1"}));
  EXPECT_EQ(runtime.record_count, 1u);
  EXPECT_EQ(extrd_get(runtime, "K"), (ExtrdValue{"", 1.0}));
  EXPECT_EQ(extrd_get(runtime, "L"), (ExtrdValue{"", 0.0}));
}

TEST_P(ExtrdModes, OverlongKeyIsRefusedAndEmptyKeyAlwaysAppends) {
  ExtrdRuntime runtime = open();
  // One byte over the limit of 255. A get with such a key reports no match rather than an error.
  const std::string overlong(256, 'k');
  auto put = extrd_put(runtime, overlong, "", 1);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().message, "длина ключа не может превышать 255 байт");
  EXPECT_EQ(extrd_get(runtime, overlong), (ExtrdValue{"", 0.0}));
  EXPECT_EQ(file_bytes(dat()), Bytes());

  ASSERT_TRUE(extrd_put(runtime, "", "", 1));
  ASSERT_TRUE(extrd_put(runtime, "", "", 1));
  // An empty key makes the text start with a blank, and such records are not indexed. The second
  // put therefore finds no earlier record and appends again.
  EXPECT_EQ(file_bytes(dat()), records({" N= 1.00000000000000e+000", " N= 1.00000000000000e+000"}));
  EXPECT_EQ(extrd_get(runtime, ""), (ExtrdValue{"", 0.0}));
}

INSTANTIATE_TEST_SUITE_P(Fastged, ExtrdModes, ::testing::Bool());

TEST_F(ExtrdTest, FastgedAnswersFromMemoryAndPlainModeFromTheFile) {
  write_dat(records({"K N=1"}));
  // Opened before the marker exists, this runtime stays in plain mode after the marker appears.
  ExtrdRuntime plain = open();
  dir_.write("fastged", "");
  ExtrdRuntime fast = open();
  write_dat(records({"Z N=1"}));                            // changed behind the runtimes' backs
  // The index still leads to record 0, but the key read there is Z, so the lookup counts as not
  // found.
  EXPECT_EQ(extrd_get(plain, "K"), (ExtrdValue{"", 0.0}));  // the record holds another key now
  EXPECT_EQ(extrd_get(fast, "K"), (ExtrdValue{"", 1.0}));
  // With the file gone, a right answer can come only from memory.
  ASSERT_TRUE(platform::remove_file(dat()));
  EXPECT_EQ(extrd_get(fast, "K"), (ExtrdValue{"", 1.0}));
}

TEST_F(ExtrdTest, TheFileOfTheDataDirectoryIsUsedNeverOneOfTheCurrentFolder) {
  TempFolder cwd;
  cwd.write("EXTRD.DAT", as_chars(records({"K N=9"})));
  // The current folder belongs to the whole process, so it is restored before the test ends and
  // the temporary folder goes.
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());

  ExtrdRuntime created = open();  // none in the data directory yet: made there
  EXPECT_EQ(created.path, dat());
  EXPECT_EQ(extrd_get(created, "K"), (ExtrdValue{"", 0.0}));
  EXPECT_EQ(file_bytes(dat()), Bytes());
  // Removed so that the lower-case name written next is the sole candidate.
  ASSERT_TRUE(platform::remove_file(dat()));

  dir_.write("extrd.dat", as_chars(records({"K N=1"})));  // found ignoring letter case
  ExtrdRuntime found = open();
  EXPECT_EQ(found.path, dir_.path() / "extrd.dat");
  EXPECT_EQ(extrd_get(found, "K"), (ExtrdValue{"", 1.0}));

  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(file_bytes(cwd.path() / "EXTRD.DAT"), records({"K N=9"}));
}

TEST(ExtrdNumberField, Values) {
  struct Case {
    std::string_view value;
    ExtrdValue expected;
  };
  // The input is what follows the key's blank. Two bytes are taken as the tag: "N=" leads to a
  // number, and other tags leave the rest as text. In "NЖ" the cut falls between the two bytes of
  // Ж, so the text is empty.
  const std::vector<Case> cases = {
      {"", {"", kNoNumber}},
      {"N", {"", kNoNumber}},
      {"N=", {"", 0.0}},
      {"N=2.5", {"", 2.5}},
      {"N=x", {"", 0.0}},
      {"N= 1", {"", 1.0}},
      {"S=", {"", kNoNumber}},
      {"S=abc", {"abc", kNoNumber}},
      {"S= a ", {" a ", kNoNumber}},
      {"ЖЖ", {"Ж", kNoNumber}},  // the tag is two bytes of the text
      {"NЖ", {"", kNoNumber}},   // the text would begin inside a character
  };
  for (const Case& c : cases) EXPECT_EQ(extrd_number_field(c.value), c.expected) << c.value;
}

TEST_F(ExtrdTest, CompactionDropsVanishingNumbersOnly) {
  // The limit lies above 1e-31 and no higher than 1e-30, by absolute value. "N=" counts as zero
  // and goes, while "N=abc" stays although a get reads it as 0. Of nine records K, K1, K4 and K6
  // go, which leaves five.
  Bytes content = records({"K N= 0.00000000000000e+000", "K1 N=1e-31", "K2 N=1e-30", "K3 S=0",
                           "NOBLANK", "K4 N=-1e-31", "K5 N=abc", "K6 N=", "K7 N=-2"});
  content += as_bytes("partial");
  write_dat(content);
  ExtrdRuntime runtime = open(/*compact=*/true);
  EXPECT_EQ(file_bytes(dat()), records({"K2 N=1e-30", "K3 S=0", "NOBLANK", "K5 N=abc", "K7 N=-2"}));
  EXPECT_FALSE(platform::exists(dir_.path() / "extrd.rfn"));
  EXPECT_EQ(runtime.record_count, 5u);
  EXPECT_DOUBLE_EQ(extrd_get(runtime, "K2").number, 1e-30);
  EXPECT_EQ(extrd_get(runtime, "K7"), (ExtrdValue{"", -2.0}));
  EXPECT_EQ(extrd_get(runtime, "K"), (ExtrdValue{"", 0.0}));
  EXPECT_EQ(runtime.last_index, -1);
}

TEST_F(ExtrdTest, CompactionWithoutDropLeavesTheFileAsItIs) {
  Bytes content = records({"K N=1", "L S=0"});
  content += as_bytes("partial");
  write_dat(content);
  // nullopt says that no record is to be dropped. The file is then not rewritten, so even the
  // partial tail survives.
  EXPECT_EQ(compact_extrd_records(content), std::nullopt);
  ExtrdRuntime runtime = open(/*compact=*/true);
  EXPECT_EQ(file_bytes(dat()), content);
}

TEST_F(ExtrdTest, FailedCompactionKeepsTheOldFileWhole) {
  const Bytes content = records({"K N=0", "L N=1"});
  write_dat(content);
  ASSERT_TRUE(
      platform::create_directories(dir_.path() / "extrd.rfn"));  // the temporary is in the way
  // Opening still succeeds when compaction cannot write its temporary, and the zero record K stays
  // counted.
  ExtrdRuntime runtime = open(/*compact=*/true);
  EXPECT_EQ(file_bytes(dat()), content);
  EXPECT_EQ(runtime.record_count, 2u);
  EXPECT_EQ(extrd_get(runtime, "L"), (ExtrdValue{"", 1.0}));
}

TEST_F(ExtrdTest, CompactionOfAnOpenRuntimeClosesItsFileSoLaterWritesReachTheNewOne) {
  ExtrdRuntime runtime = open();
  ASSERT_TRUE(extrd_put(runtime, "Z", "", 0));
  ASSERT_TRUE(extrd_put(runtime, "Y", "", 1));
  // Z holds 0 and is dropped, so Y moves from record 1 to record 0. The index must be rebuilt
  // before the next put, or it would still point at the old place.
  compact_extrd_file(runtime);
  ASSERT_TRUE(open_extrd_index(runtime));
  EXPECT_EQ(runtime.record_count, 1u);
  ASSERT_TRUE(extrd_put(runtime, "Y", "", 2));
  EXPECT_EQ(file_bytes(dat()), records({"Y N= 2.00000000000000e+000"}));
}

}  // namespace
}  // namespace qor

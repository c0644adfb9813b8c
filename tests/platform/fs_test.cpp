/*
 * Exercises file reads and writes, replacement, metadata, listings, tree walks and name lookup
 * against a real disk, checking results through the library's own readers and through the standard
 * library. Tests that touch the disk set up files in a TempFolder of their own, so no state passes
 * from one test to the next. Whole-folder listings through names_in count on that folder being
 * empty at the start, and this is how a leftover temporary file shows up. Table-driven tests share
 * the helpers expect_bounded_reads and expect_lookups. Where Windows and other systems differ in
 * behaviour, the expected values are chosen by the preprocessor.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_folder.hpp"
#include "support/skips.hpp"

namespace qor::platform {
namespace {

namespace sfs = std::filesystem;
using qor::testing::TempFolder;

// Keeps the order in which list_directory gives the entries, so callers compare order as well as
// content. A failed listing marks the test as failed but still returns, with an empty vector, so
// the caller's own comparison runs too.
std::vector<std::string> names_in(const Path& folder) {
  std::vector<std::string> names;
  auto entries = list_directory(folder);
  EXPECT_TRUE(entries.has_value());
  if (entries) {
    for (const auto& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

TEST(Files, ReadReturnsEveryByteWritten) {
  TempFolder temp;
  // These bytes are the ones a text-mode stream or a C string would damage: a zero byte, a CR LF
  // pair and 0x1A, which Windows text mode takes as end of file. Reading back all six shows that
  // neither side translates anything.
  const Bytes data = {0x00, 0x8D, 0x0D, 0x0A, 0x1A, 0xFF};
  ASSERT_TRUE(write_file(temp.path() / "RAW.DAT", data));
  auto read = read_file(temp.path() / "RAW.DAT");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, data);

  // One byte over six: without truncation the last five old bytes would follow the "x".
  ASSERT_TRUE(write_file(temp.path() / "RAW.DAT", std::string_view("x")));
  EXPECT_EQ(read_file(temp.path() / "RAW.DAT").value(), to_bytes("x")) << "write truncates";

  ASSERT_TRUE(append_file(temp.path() / "RAW.DAT", to_bytes("yz")));
  EXPECT_EQ(read_file(temp.path() / "RAW.DAT").value(), to_bytes("xyz"));
}

TEST(Files, FailuresNameTheFileAndTellMissingFromBroken) {
  TempFolder temp;
  const Path missing = temp.path() / "NONE.DAT";
  auto absent = read_file(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, ErrorKind::kNotFound);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". What
  // follows the colon is left unchecked and only printed on failure.
  EXPECT_EQ(absent.error().message.rfind("не удалось открыть файл " + missing.string() + ": ", 0),
            0u)
      << absent.error().message;

  // The folder does exist, so the error must not be kNotFound: callers use that kind to tell an
  // absent file from one that cannot be read.
  auto folder = read_file(temp.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, ErrorKind::kIo);

  // write_file creates no parent folders; a missing parent gives the same kind as a missing file.
  auto deep = write_file(temp.path() / "NO" / "SUCH" / "F.DAT", std::string_view("x"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, ErrorKind::kNotFound);

  EXPECT_EQ(remove_file(missing).error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(file_info(missing).error().kind, ErrorKind::kNotFound);
}

TEST(Files, ReplaceLeavesOnlyTheNewContent) {
  TempFolder temp;
  const Path target = temp.path() / "ACNT.A4Z";
  ASSERT_TRUE(write_file(target, std::string_view("old content")));

  ASSERT_TRUE(replace_file(target, std::string_view("new")));
  EXPECT_EQ(read_file(target).value(), to_bytes("new"));
  // The listing must hold the target and nothing else, which proves that the temporary file
  // written on the way was renamed and not copied and left behind.
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"ACNT.A4Z"});

  // A missing target is simply created; a named temporary is used and gone afterwards.
  const Path status = temp.path() / "_STATUS_.QOR";
  ASSERT_TRUE(
      replace_file(status, std::string_view("state=serving\n"), temp.path() / "_STATUS_.QOR.tmp"));
  EXPECT_EQ(read_file(status).value(), to_bytes("state=serving\n"));
  EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"ACNT.A4Z", "_STATUS_.QOR"}));
}

TEST(Files, FailedReplaceKeepsTargetAndRemovesTemporary) {
  TempFolder temp;
  // A non-empty folder cannot be renamed over, so the last step fails.
  temp.write("BLOCKED.DAT/inside", "keep");
  // The default temporary would be BLOCKED.TMP beside the target. After the failed rename the
  // folder must list only BLOCKED.DAT, so the error path has to delete what it wrote, and the old
  // content must still be readable.
  auto replaced = replace_file(temp.path() / "BLOCKED.DAT", std::string_view("data"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().kind, ErrorKind::kIo);
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"BLOCKED.DAT"});
  EXPECT_EQ(read_file(temp.path() / "BLOCKED.DAT" / "inside").value(), to_bytes("keep"));
}

TEST(Files, TemporarySiblingReplacesTheExtension) {
  // The last extension is swapped for .TMP, and a name without one gets it appended. The temporary
  // stays in the target's folder, which keeps the final rename within one file system.
  EXPECT_EQ(temp_sibling("/d/ACNT.A4Z"), Path("/d/ACNT.TMP"));
  EXPECT_EQ(temp_sibling("/d/_BASEIMG_.QOR"), Path("/d/_BASEIMG_.TMP"));
  EXPECT_EQ(temp_sibling("/d/REQUEST"), Path("/d/REQUEST.TMP"));
}

TEST(Files, MetadataOfFilesFoldersAndLinks) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  TempFolder temp;
  const Path file = temp.write("F.DAT", "12345");
  // A time 50 hours back cannot be mistaken for the creation time, so a modified field filled from
  // the wrong stamp would fail the comparison.
  const auto stamp = sfs::file_time_type::clock::now() - std::chrono::hours(50);
  sfs::last_write_time(file, stamp);
  sfs::create_symlink(file, temp.path() / "LINK");

  auto info = file_info(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, EntryType::kFile);
  EXPECT_EQ(info->size, 5u);
  // The file clock may count from another epoch than the system clock, so the stamp is converted
  // with to_sys before it is cut to whole seconds, the unit of modified.seconds.
  const auto expected_seconds = std::chrono::duration_cast<std::chrono::seconds>(
      sfs::file_time_type::clock::to_sys(stamp).time_since_epoch());
  EXPECT_EQ(info->modified.seconds, expected_seconds.count());

  // The same name is asked twice: file_info goes through the link and describes F.DAT, link_info
  // describes the link itself.
  EXPECT_EQ(file_info(temp.path() / "LINK").value().type, EntryType::kFile);
  EXPECT_EQ(link_info(temp.path() / "LINK").value().type, EntryType::kSymlink);
  EXPECT_EQ(file_info(temp.path()).value().type, EntryType::kDirectory);

  EXPECT_TRUE(platform::exists(file));
  EXPECT_FALSE(platform::exists(temp.path() / "NONE"));
  // A link may be made to a name that does not exist. It separates the two questions: exists
  // follows the link and finds nothing, entry_exists looks at the name in the folder.
  sfs::create_symlink(temp.path() / "NONE", temp.path() / "DANGLING");
  EXPECT_FALSE(platform::exists(temp.path() / "DANGLING"));
  EXPECT_TRUE(platform::entry_exists(temp.path() / "DANGLING")) << "the link itself is there";
  EXPECT_FALSE(platform::entry_exists(temp.path() / "NONE"));
  EXPECT_TRUE(platform::is_regular_file(file));
  EXPECT_FALSE(platform::is_regular_file(temp.path()));
  EXPECT_TRUE(platform::is_directory(temp.path()));
  EXPECT_FALSE(platform::is_directory(file));
}

// One bounded read and its outcome. With content set the read must succeed and kind is ignored;
// without it the read must fail with exactly that kind.
struct BoundedCase {
  std::string name;
  std::uint64_t limit;
  std::optional<std::string> content;  // none: refused
  ErrorKind kind = ErrorKind::kOther;
};

// The ASSERT macros return from this helper only: a failed one drops the remaining cases, but the
// calling test goes on after the call. Each case gets a fresh FileInfo, so no value is carried
// over from the read before.
void expect_bounded_reads(const Path& folder, const std::vector<BoundedCase>& cases) {
  for (const BoundedCase& c : cases) {
    FileInfo info;
    auto read = read_file_bounded(folder / c.name, c.limit, info);
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, to_bytes(*c.content)) << c.name;
      // The size reported beside the data must match the bytes returned, here 5 for "12345".
      EXPECT_EQ(info.size, c.content->size()) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().kind, c.kind) << c.name << ": " << read.error().message;
    }
  }
}

TEST(Files, BoundedReadRefusesLargeFilesAndCountsNames) {
  TempFolder temp;
  const Path small = temp.write("SMALL.IN", "12345");
  const Path sparse = temp.path() / "SPARSE.IN";
  { std::ofstream(sparse).flush(); }
#ifdef _WIN32
  // mingw's C runtime extends no file past the disk's free space: past 4 GiB all the same, so
  // that a size cut to 32 bits (5 bytes) would pass the bound.
  const std::uint64_t sparse_size = (std::uint64_t{1} << 32) + 5;
#else
  const std::uint64_t sparse_size = std::uint64_t{1} << 40;  // 1 TB of holes: never read
#endif
  // Growing a file this way moves its end without writing data, so on file systems with sparse
  // files the huge size costs almost no space. The assertion after it makes sure the size was
  // really taken before the bound is tested against it.
  sfs::resize_file(sparse, sparse_size);
  ASSERT_EQ(sfs::file_size(sparse), sparse_size);
  sfs::create_hard_link(small, temp.path() / "HARD.IN");
  temp.write("DIR.IN/x", "");

  // The limit is inclusive: five bytes pass with limit 5 and are refused with limit 4. A file over
  // the limit counts as kInvalidData, apart from a missing one, and a second hard link is no
  // reason to refuse.
  expect_bounded_reads(temp.path(),
                       {
                           {"SMALL.IN", 5, "12345"},
                           {"SMALL.IN", 4, std::nullopt, ErrorKind::kInvalidData},
                           {"SPARSE.IN", 1 << 20, std::nullopt, ErrorKind::kInvalidData},
                           {"NONE.IN", 100, std::nullopt, ErrorKind::kNotFound},
                           {"HARD.IN", 100, "12345"},
                       });
  FileInfo info;
  EXPECT_FALSE(read_file_bounded(temp.path() / "DIR.IN", 100, info)) << "a folder";
  // The count belongs to the file and not to the name, so opening it as HARD.IN or as SMALL.IN has
  // to report 2 either way.
  ASSERT_TRUE(read_file_bounded(temp.path() / "HARD.IN", 100, info));
  EXPECT_EQ(info.links, 2u);
  ASSERT_TRUE(read_file_bounded(temp.path() / "SMALL.IN", 100, info));
  EXPECT_EQ(info.links, 2u) << "both names count";
}

TEST(Files, BoundedReadRefusesLinksAndSpecialFiles) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  TempFolder temp;
  const Path small = temp.write("SMALL.IN", "12345");
  sfs::create_symlink(small, temp.path() / "LINK.IN");
  // The link leads to a readable five-byte file well under the limit, so the refusal can only come
  // from the name being a link.
  std::vector<BoundedCase> cases = {{"LINK.IN", 100, std::nullopt, ErrorKind::kIo}};
#ifndef _WIN32
  // A plain blocking open of a FIFO for reading waits until somebody opens it for writing. Nobody
  // does here, so an implementation that opened it that way would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo((temp.path() / "FIFO.IN").c_str(), 0600), 0);
  cases.push_back({"FIFO.IN", 100, std::nullopt, ErrorKind::kIo});
#endif
  expect_bounded_reads(temp.path(), cases);
}

// A request answered while its client already put the next one under the same name: only the
// file that was read goes.
TEST(Files, RemoveIfSameLeavesAFilePutUnderTheNameSince) {
  TempFolder temp;
  const Path request = temp.write("C0001.IN", "first");
  FileInfo first;
  ASSERT_TRUE(read_file_bounded(request, 100, first));
  // The id must be known here, since an unknown one makes remove_file_if_same delete whatever
  // holds the name, and the check below would then prove nothing.
  ASSERT_TRUE(first.id.known());
  const Path next = temp.write("NEXT.TMP", "second");
  // The second file is made under another name while the first still exists, then renamed over it.
  // Both exist at once, so their ids must differ; rewriting in place would keep the id, and
  // deleting first could let the file system hand the same one out again.
  ASSERT_TRUE(platform::rename(next, request));
  FileInfo second;
  ASSERT_TRUE(read_file_bounded(request, 100, second));
  EXPECT_NE(second.id, first.id);

  auto kept = remove_file_if_same(request, first.id);
  ASSERT_FALSE(kept);
  // A name now held by another file is reported just like a name that is gone: in both cases the
  // file with that id is no longer there.
  EXPECT_EQ(kept.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(read_file(request).value(), to_bytes("second"));

  EXPECT_TRUE(remove_file_if_same(request, second.id));
  EXPECT_FALSE(entry_exists(request));
  auto missing = remove_file_if_same(request, second.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);

  temp.write("C0001.IN", "third");
  EXPECT_TRUE(remove_file_if_same(request, FileId{})) << "an unknown file: whatever is there";
  EXPECT_FALSE(entry_exists(request));
}

// A claim and a put-back: the rename happens only where the target name is free, and a taken
// name leaves both files as they were.
TEST(Files, RenameIfFreeNeverReplaces) {
  // Each case sets which of the two names exist beforehand. The result has three outcomes: true
  // for moved, false for a taken target, and an error when there is no source.
  struct Case {
    std::string what;
    bool target_there;
    bool source_there;
    std::optional<bool> moved;  // none: an error of kind kNotFound
  };
  const std::vector<Case> cases = {
      {"free", false, true, true},
      {"taken", true, true, false},
      {"source gone", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const Path from = temp.path() / "R.IN";
    const Path to = temp.path() / "R.CLM";
    if (c.source_there) temp.write("R.IN", "request");
    if (c.target_there) temp.write("R.CLM", "other");
    auto moved = rename_if_free(from, to);
    if (!c.moved) {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().kind, ErrorKind::kNotFound);
      continue;
    }
    // This tests only that the call succeeded; the answer is the bool inside. For "taken" the call
    // succeeds with false, so a caller has to look at both.
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, *c.moved);
    // A move must take the source name away and a refusal must leave it. With "taken", R.IN is
    // still there and R.CLM still reads "other"; with "free", R.IN is gone and R.CLM reads
    // "request".
    EXPECT_EQ(entry_exists(from), !*c.moved);
    EXPECT_EQ(read_file(to).value(), to_bytes(*c.moved ? "request" : "other"));
  }
}

// A request its client still writes is not read on Windows, where the reading open shuts
// writers out; elsewhere it is read and the folder watch tells whether its writer is done.
TEST(Files, BoundedReadShutsWritersOutOnWindows) {
  TempFolder temp;
  const Path request = temp.path() / "W.IN";
  {
    // The stream stays open until the end of this block. The flush hands "half" to the system, so
    // elsewhere than on Windows the read below finds four bytes although the writer is not done.
    std::ofstream writer(request, std::ios::binary);
    writer << "half";
    writer.flush();
    FileInfo info;
    auto read = read_file_bounded(request, 100, info);
#ifdef _WIN32
    EXPECT_FALSE(read) << "read while its writer holds it";
#else
    ASSERT_TRUE(read);
    EXPECT_FALSE(info.writers_shut_out);
#endif
  }
  // The writer has been closed by the end of the block above, so the same read has to succeed on
  // both kinds of system.
  FileInfo info;
  auto read = read_file_bounded(request, 100, info);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, to_bytes("half"));
#ifdef _WIN32
  EXPECT_TRUE(info.writers_shut_out);
#endif
  // The stamp must carry the size and id of the file just read, 4 bytes for "half".
  EXPECT_EQ(info.stamp().size, 4u);
  EXPECT_EQ(info.stamp().id, info.id);
}

TEST(Files, FreshWriteReplacesTheNameNeverWhatItNames) {
  TempFolder temp;
  const Path data = temp.write("DATA.DAT", "precious");
  const Path hard = temp.path() / "HARD.ANS";
  // Both names now lead to one file, so writing through HARD.ANS in place would change DATA.DAT as
  // well. A fresh write must put a new file under the name: DATA.DAT keeps "precious" and the link
  // count of HARD.ANS falls from 2 to 1.
  sfs::create_hard_link(data, hard);
  ASSERT_TRUE(platform::create_directories(temp.path() / "DIR.ANS" / "x"));

  ASSERT_TRUE(write_file_fresh(hard, to_bytes("answer")));
  ASSERT_TRUE(write_file_fresh(temp.path() / "NEW.ANS", to_bytes("")));
  EXPECT_EQ(read_file(data).value(), to_bytes("precious"));
  EXPECT_EQ(read_file(hard).value(), to_bytes("answer"));
  EXPECT_EQ(file_info(hard).value().links, 1u);
  EXPECT_TRUE(read_file(temp.path() / "NEW.ANS").value().empty());

  // Two failures at different points: DIR.ANS is a folder with something in it and cannot be
  // replaced by a file, and a name of 256 characters is over the 255 that common file systems
  // allow. The listing below shows that neither leaves a temporary.
  EXPECT_FALSE(write_file_fresh(temp.path() / "DIR.ANS", to_bytes("x")));
  EXPECT_FALSE(write_file_fresh(temp.path() / std::string(256, 'N'), to_bytes("x")));
  EXPECT_EQ(names_in(temp.path()),
            (std::vector<std::string>{"DATA.DAT", "DIR.ANS", "HARD.ANS", "NEW.ANS"}))
      << "no temporary stays";
}

TEST(Files, FreshWriteReplacesALinkNeverItsTarget) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  TempFolder temp;
  const Path data = temp.write("DATA.DAT", "precious");
  const Path soft = temp.path() / "SOFT.ANS";
  sfs::create_symlink(data, soft);

  ASSERT_TRUE(write_file_fresh(soft, to_bytes("answer")));
  EXPECT_EQ(read_file(data).value(), to_bytes("precious"));
  // link_info does not follow links, so kFile means that SOFT.ANS itself became a plain file. With
  // file_info the check would pass even if the link were still there.
  EXPECT_EQ(link_info(soft).value().type, EntryType::kFile);
  EXPECT_EQ(read_file(soft).value(), to_bytes("answer"));
  EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"DATA.DAT", "SOFT.ANS"}))
      << "no temporary stays";
}

TEST(Files, FoldersAreMadeRecursivelyAndRenameReplaces) {
  TempFolder temp;
  const Path deep = temp.path() / "TXA" / "A-JAN" / "X";
  ASSERT_TRUE(platform::create_directories(deep));
  EXPECT_TRUE(platform::is_directory(deep));
  EXPECT_TRUE(platform::create_directories(deep)) << "an existing folder is success";
  const Path file = temp.write("PLAIN", "x");
  // PLAIN is a file, so no folder can be made below it. Success for what already exists holds for
  // folders only.
  EXPECT_FALSE(platform::create_directories(file / "SUB").has_value());

  temp.write("A.ANS", "answer");
  temp.write("A.OUT", "older");
  ASSERT_TRUE(platform::rename(temp.path() / "A.ANS", temp.path() / "A.OUT"));
  EXPECT_EQ(read_file(temp.path() / "A.OUT").value(), to_bytes("answer"));
  EXPECT_FALSE(platform::exists(temp.path() / "A.ANS"));
  // A.ANS went away with the rename above, so this second attempt has no source.
  EXPECT_EQ(platform::rename(temp.path() / "A.ANS", temp.path() / "B").error().kind,
            ErrorKind::kNotFound);

  ASSERT_TRUE(remove_file(temp.path() / "A.OUT"));
  EXPECT_FALSE(platform::exists(temp.path() / "A.OUT"));
  ASSERT_TRUE(remove_directory(deep));
  EXPECT_FALSE(platform::exists(deep));
}

TEST(Listing, SortedByNameWithEntryTypesAndNoDots) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  TempFolder temp;
  temp.write("b.in", "");
  temp.write("A.IN", "");
  temp.write("c/inner", "");
  sfs::create_directory_symlink(temp.path() / "c", temp.path() / "a-link");

  auto entries = list_directory(temp.path());
  ASSERT_TRUE(entries.has_value());
  // Names are ordered by byte value, not by alphabet: "A.IN" (0x41) comes before "a-link" (0x61).
  // The link to folder c is listed as a link, since the listing does not look at what it leads to.
  const std::vector<DirEntry> expected = {
      {"A.IN", EntryType::kFile},
      {"a-link", EntryType::kSymlink},
      {"b.in", EntryType::kFile},
      {"c", EntryType::kDirectory},
  };
  EXPECT_EQ(*entries, expected);

  auto missing = list_directory(temp.path() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

// One picked name of a listing with metadata: what it should give, or none.
struct EntryInfoCase {
  const char* name;
  bool follow_links;
  std::optional<EntryType> type;  // none: no metadata
  std::uint64_t size = 0;
  std::uint64_t links = 0;
};

TEST(Listing, MetadataThroughTheOpenFolder) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  TempFolder temp;
  const Path file = temp.write("F.DAT", "12345");
  const auto stamp = sfs::file_time_type::clock::now() - std::chrono::hours(50);
  sfs::last_write_time(file, stamp);
  temp.write("DIR/inner", "");
  temp.write("GONE.DAT", "xyz");
  sfs::create_symlink(file, temp.path() / "LINK");
  sfs::create_symlink(temp.path() / "NONE", temp.path() / "DANGLING");
  sfs::create_hard_link(file, temp.path() / "SECOND.DAT");
  temp.write("UNPICKED", "1");

  // Removed by the pick itself, after the listing saw it and before its metadata is read.
  const auto pick = [&](const DirEntry& entry) {
    if (entry.name == "GONE.DAT") sfs::remove(temp.path() / entry.name);
    // Refusing a name withholds only its metadata: UNPICKED still appears in the listing, with an
    // empty info.
    return entry.name != "UNPICKED";
  };
#ifdef _WIN32
  // The listing itself carries the metadata there.
  const std::optional<EntryType> gone_type = EntryType::kFile;
#else
  const std::optional<EntryType> gone_type;
#endif
  const std::vector<EntryInfoCase> cases = {
      {"F.DAT", true, EntryType::kFile, 5},     {"F.DAT", false, EntryType::kFile, 5},
      {"DIR", true, EntryType::kDirectory, 0},  {"LINK", true, EntryType::kFile, 5},
      {"LINK", false, EntryType::kSymlink},     {"DANGLING", true, std::nullopt},
      {"DANGLING", false, EntryType::kSymlink}, {"GONE.DAT", true, gone_type, 3},
      {"UNPICKED", true, std::nullopt},
  };
  for (const EntryInfoCase& c : cases) {
    // The pick deletes GONE.DAT during each listing, so it has to be put back before the next one
    // or its own case would not find the entry at all.
    temp.write("GONE.DAT", "xyz");
    auto listed = list_directory_info(temp.path(), pick, {.follow_links = c.follow_links});
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    const auto found = std::ranges::find(*listed, std::string(c.name),
                                         [](const DirEntryInfo& e) { return e.entry.name; });
    ASSERT_NE(found, listed->end()) << c.name;
    const std::optional<FileInfo>& info = found->info;
    SCOPED_TRACE(std::string(c.name) + (c.follow_links ? ", links followed" : ", not followed"));
    // An empty type expects an entry without metadata. DANGLING shows both sides: with links
    // followed there is nothing to describe, without it the link itself is described.
    ASSERT_EQ(info.has_value(), c.type.has_value());
    if (!info) continue;
    EXPECT_EQ(info->type, *c.type);
    // Size and link count are compared for plain files only. The count stays 0 because link_count
    // was not set in the options.
    if (c.type != EntryType::kFile) continue;
    EXPECT_EQ(info->size, c.size);
    EXPECT_EQ(info->links, 0u) << "not asked for";
  }

  // GONE.DAT is not put back before this call. The last pass of the loop removed it, so it is
  // absent both here and in the names_in listing below; if it were written again, the pick would
  // delete it between the two and the name lists would differ.
  auto listed = list_directory_info(temp.path(), pick, {.link_count = true});
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const DirEntryInfo& e : *listed) {
    names.push_back(e.entry.name);
    // F.DAT and SECOND.DAT are two names of one file, so both must report two links and the
    // modification time set through F.DAT.
    if (e.entry.name == "F.DAT" || e.entry.name == "SECOND.DAT") {
      ASSERT_TRUE(e.info.has_value());
      EXPECT_EQ(e.info->links, 2u) << e.entry.name;
      const auto expected_seconds = std::chrono::duration_cast<std::chrono::seconds>(
          sfs::file_time_type::clock::to_sys(stamp).time_since_epoch());
      EXPECT_EQ(e.info->modified.seconds, expected_seconds.count());
    }
  }
  EXPECT_EQ(names, names_in(temp.path())) << "the entries and order of list_directory";

  auto missing = list_directory_info(temp.path() / "none", pick);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

TEST(Listing, StopsAtTheEntryItsCallerGivesUpOn) {
  TempFolder temp;
  for (int n = 0; n < 40; ++n) temp.write("F" + std::to_string(n), "");
  struct Case {
    int allowed;  // calls answered yes
    bool completes;
  };
  // With 25 allowed, calls 1 to 25 say yes and the 26th says no, so asked ends at 26 and the
  // listing fails as interrupted, giving no partial list. With 40 allowed, all 40 entries pass and
  // no further question follows the last one.
  for (const Case c : {Case{0, false}, Case{25, false}, Case{40, true}}) {
    SCOPED_TRACE(c.allowed);
    int asked = 0;
    const ListingGoesOn go_on = [&] { return ++asked <= c.allowed; };
    auto listed = list_directory(temp.path(), go_on);
    if (c.completes) {
      ASSERT_TRUE(listed) << listed.error().message;
      EXPECT_EQ(listed->size(), 40u);
      EXPECT_EQ(asked, 40);  // once an entry
      continue;
    }
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, ErrorKind::kInterrupted);
    EXPECT_EQ(asked, c.allowed + 1) << "not asked again once it said no";
  }
}

// A copy of what the visitor was shown, comparable as a whole so that one check covers order, type
// and depth together.
struct Walked {
  std::string relative;
  EntryType type;
  int depth;
  bool operator==(const Walked&) const = default;
};

TEST(Walk, DepthFirstInNameOrderWithoutFollowingLinks) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  TempFolder temp;
  temp.write("b/z.in", "");
  temp.write("b/a/deep.in", "");
  temp.write("a.in", "");
  temp.write("c.in", "");
  // A link back to the root would loop for ever if it were followed.
  sfs::create_directory_symlink(temp.path(), temp.path() / "b" / "loop");

  std::vector<Walked> seen;
  ASSERT_TRUE(walk_directory(temp.path(), [&](const WalkEntry& entry) {
    EXPECT_EQ(entry.path, temp.path() / entry.relative);
    EXPECT_EQ(entry.name, entry.relative.filename().string());
    seen.push_back({entry.relative.string(), entry.type, entry.depth});
    return WalkStep::kContinue;
  }));
  // A folder is visited before its contents, and its contents before its next sibling, so
  // b/a/deep.in comes ahead of b/z.in. Depth is 0 for the root's own entries, which makes
  // b/a/deep.in 2; the root itself is not visited. The loop entry appears once, as a link.
  const std::vector<Walked> expected = {
      {"a.in", EntryType::kFile, 0},      {"b", EntryType::kDirectory, 0},
      {"b/a", EntryType::kDirectory, 1},  {"b/a/deep.in", EntryType::kFile, 2},
      {"b/loop", EntryType::kSymlink, 1}, {"b/z.in", EntryType::kFile, 1},
      {"c.in", EntryType::kFile, 0},
  };
  EXPECT_EQ(seen, expected);
}

TEST(Walk, VisitorSkipsFoldersAndStops) {
  TempFolder temp;
  temp.write(".QOR_TXN/x/REQUEST", "");
  temp.write("a.in", "");
  temp.write("b.in", "");
  temp.write("c.in", "");

  std::vector<std::string> seen;
  // Stopping on request is success, not an error. The dot sorts before letters, so .QOR_TXN comes
  // first and is itself seen, but nothing below it is; the stop at b.in keeps c.in from being
  // visited.
  ASSERT_TRUE(walk_directory(temp.path(), [&](const WalkEntry& entry) {
    seen.push_back(entry.relative.string());
    if (entry.name == ".QOR_TXN") return WalkStep::kSkipChildren;
    return entry.name == "b.in" ? WalkStep::kStop : WalkStep::kContinue;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{".QOR_TXN", "a.in", "b.in"}));
}

TEST(Walk, MissingRootFailsAndVanishedFolderIsReportedAndSkipped) {
  TempFolder temp;
  // A root that cannot be listed fails the whole walk, unlike a folder further down, whose failure
  // goes to the error callback.
  auto missing =
      walk_directory(temp.path() / "none", [](const WalkEntry&) { return WalkStep::kContinue; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);

  // The visitor takes the folder away before the walk lists it, as a client might.
  temp.write("gone/hidden.in", "");
  temp.write("open.in", "");
  std::vector<std::string> seen;
  std::vector<Path> failed;
  // The visitor sees "gone" before the walk opens it, so the name is recorded although listing it
  // then fails. The error callback gets the folder's full path, the walk goes on to open.in and
  // ends in success.
  ASSERT_TRUE(walk_directory(
      temp.path(),
      [&](const WalkEntry& entry) {
        seen.push_back(entry.relative.string());
        if (entry.name == "gone") sfs::remove_all(entry.path);
        return WalkStep::kContinue;
      },
      [&](const Path& folder, const Error& error) {
        failed.push_back(folder);
        EXPECT_EQ(error.kind, ErrorKind::kNotFound);
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"gone", "open.in"}));
  EXPECT_EQ(failed, std::vector<Path>{temp.path() / "gone"});
}

struct LookupCase {
  std::string asked;
  std::optional<std::string> found;
};

// What is found must be the folder joined with the name as spelled on disk, not as asked. A failed
// ASSERT skips the remaining cases of this table only.
void expect_lookups(const Path& folder, const std::vector<LookupCase>& cases) {
  for (const LookupCase& c : cases) {
    auto found = find_entry(folder, c.asked);
    if (c.found) {
      ASSERT_TRUE(found.has_value()) << c.asked;
      EXPECT_EQ(*found, folder / *c.found) << c.asked;
    } else {
      EXPECT_FALSE(found.has_value()) << c.asked;
    }
  }
}

#ifdef _WIN32
// The file system ignores letter case (Cyrillic too) and holds one spelling of a name: the
// lookup gives that spelling.
TEST(NameLookup, FindsTheSpellingOnDiskWhateverTheCase) {
  TempFolder temp;
  temp.write("acnt.a4z", "");
  temp.write("Cas.Rul", "");
  temp.write("\xD0\xB0.rpt", "");  // Cyrillic small a
  // "ACNT.A4" and "ACNT.*" guard against a lookup that accepts a prefix or hands wildcards to the
  // system's file search: both would match acnt.a4z. An empty name finds nothing and does not
  // stand for the folder itself.
  expect_lookups(temp.path(), {
                                  {"ACNT.A4Z", "acnt.a4z"},
                                  {"acnt.a4z", "acnt.a4z"},
                                  {"cas.rul", "Cas.Rul"},
                                  {"\xD0\x90.RPT", "\xD0\xB0.rpt"},
                                  {"ACNT.A4", std::nullopt},
                                  {"ACNT.*", std::nullopt},
                                  {"", std::nullopt},
                              });
  EXPECT_FALSE(find_entry(temp.path() / "none", "X").has_value());
}
#else
TEST(NameLookup, IgnoresAsciiCaseOnlyAndPrefersTheExactName) {
  TempFolder temp;
  temp.write("acnt.a4z", "");
  temp.write("Cas.Rul", "");
  temp.write("cas.rul", "");
  temp.write("\xD0\xB0.rpt", "");  // Cyrillic small a

  using Case = LookupCase;
  // For CAS.RUL neither spelling is exact, and Cas.Rul wins because 'C' (0x43) sorts before 'c'
  // (0x63). In the last Cyrillic case the letter's bytes already match and only the ASCII
  // extension is folded.
  const std::vector<Case> cases = {
      {"ACNT.A4Z", "acnt.a4z"},
      {"acnt.a4z", "acnt.a4z"},
      {"cas.rul", "cas.rul"},          // exact beats the earlier match "Cas.Rul"
      {"CAS.RUL", "Cas.Rul"},          // first match in name order
      {"\xD0\x90.RPT", std::nullopt},  // Cyrillic capital A is not folded
      {"\xD0\xB0.RPT", "\xD0\xB0.rpt"},
      {"ACNT.A4", std::nullopt},
      {"", std::nullopt},
  };
  expect_lookups(temp.path(), cases);
  EXPECT_FALSE(find_entry(temp.path() / "none", "X").has_value());
}
#endif

TEST(NameLookup, BackslashPathsFindEveryComponent) {
  TempFolder temp;
  temp.write("txa/a-jan/f.rpt", "form");
  const Path base = temp.path();

  struct Case {
    std::string text;
    Path expected;
  };
  // Each component is looked up in the folder found so far, with either slash as separator;
  // doubled and trailing ones add no component. B-FEB is missing, so it and the rest keep the
  // caller's spelling, which gives a usable path for a new file.
  const std::vector<Case> cases = {
      {"TXA\\A-JAN\\F.RPT", base / "txa" / "a-jan" / "f.rpt"},
      {"TXA/A-JAN\\F.RPT", base / "txa" / "a-jan" / "f.rpt"},
      {"TXA\\\\A-JAN\\F.RPT", base / "txa" / "a-jan" / "f.rpt"},
      {"TXA\\B-FEB\\NEW.RPT", base / "txa" / "B-FEB" / "NEW.RPT"},  // missing part as written
      {"TXA\\", base / "txa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_path(base, c.text), c.expected) << c.text;
  }
  EXPECT_EQ(read_file(find_path(base, "txa\\A-JAN\\F.rpt")).value(), to_bytes("form"));
  // Text that already starts with an absolute path is not joined to the base again; its last part
  // is still matched to the spelling on disk.
  EXPECT_EQ(find_path(base, base.string() + "\\TXA"), base / "txa") << "absolute text";

  // native_path changes separators only and keeps the letter case, where find_path above turned
  // TXA into txa. A leading backslash becomes the root slash.
  EXPECT_EQ(native_path("TXA\\A-JAN\\F.RPT"), Path("TXA/A-JAN/F.RPT"));
  EXPECT_EQ(native_path("\\box\\in"), Path("/box/in"));
}

}  // namespace
}  // namespace qor::platform

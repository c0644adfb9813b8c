// Which images a start takes: every reason an image is stale, every way it is damaged, the
// EXTRD.DAT index it restores, its removal, and a write that fails half way.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstring>
#include <functional>

#include "platform/fs.hpp"
#include "server/image_fixture.hpp"
#include "shared/image/base_image.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "support/image_seal.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

// Saves one good image over the fixture's base and keeps its bytes; each test then alters the
// base, the dispatcher or the bytes and looks at what a start makes of them. restore() builds a
// new dispatcher, applies the caller's change, runs restore_base_image and notes in loaded_state_
// whether a state came of it. An image that no longer fits is kSkipped with its reason in text,
// while a damaged one is kError with a message in error. Bytes must be laid down with put_image
// before restore() is called.
class ImageLoadTest : public ImageBaseTest {
 protected:
  void SetUp() override {
    ImageBaseTest::SetUp();
    // Both forms must exist before the image is saved. Later cases touch or grow them and expect a
    // changed file, which a form added afterwards would not give: that changes the set of files.
    ASSERT_TRUE(platform::write_file(data() / "FIRST.RPT", std::string_view("* пролог\r\n")));
    ASSERT_TRUE(platform::write_file(data() / "A.RPT", std::string_view("* форма\r\n")));
    BasicDispatcher first = rebuilt();
    ASSERT_EQ(save_base_image(first).outcome, ImageSave::kWritten);
    auto bytes = platform::read_file(image());
    ASSERT_TRUE(bytes);
    image_bytes_ = *bytes;
  }
  fs::path image() const { return data() / "_BASEIMG_.QOR"; }

  // What a start on the base makes of the image, and the dispatcher it starts with.
  ImageRestore restore(const std::function<void(BasicDispatcher&)>& change = {}) {
    BasicDispatcher d = dispatcher();
    // The change comes before the restore, so that settings and trees are already altered when the
    // image is compared with them.
    if (change) change(d);
    const ImageRestore result = restore_base_image(d);
    // Describes the latest call only; the dispatcher itself ends with this function.
    loaded_state_ = d.knowledge.accounting_state != nullptr;
    return result;
  }
  void put_image(const Bytes& bytes) { ASSERT_TRUE(platform::write_file(image(), bytes)); }

  Bytes image_bytes_;
  bool loaded_state_ = false;
};

TEST_F(ImageLoadTest, UnchangedBaseTakesTheImage) {
  EXPECT_EQ(restore().outcome, ImageRestore::kLoaded);
  EXPECT_TRUE(loaded_state_);
}

// Each case lays down an image that fits, changes one thing, checks the outcome and puts the base
// back. The image must survive every skip byte for byte.
TEST_F(ImageLoadTest, StaleImagesAreSkippedWithTheirReasonAndKept) {
  // Moves only the time and leaves the contents alone, so the time by itself must make the image
  // stale. Five seconds is more than the coarsest step in which common file systems keep it.
  const auto later = [](fs::path p) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  };
  // Either change may be empty, which means that side stays as it was. An empty reason marks a
  // case where the image must still be taken.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change_files;
    std::function<void(BasicDispatcher&)> change_dispatcher;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another working day",
       {},
       [](BasicDispatcher& d) { d.settings.working_date->day = 16; },
       "сменился рабочий год, текущий месяц или день"},
      {"another working month",
       {},
       [](BasicDispatcher& d) { d.settings.working_date->month = 10; },
       "сменился рабочий год, текущий месяц или день"},
      {"another working year",
       {},
       [](BasicDispatcher& d) { d.settings.working_date->year = 2025; },
       "сменился рабочий год, текущий месяц или день"},
      {"--factmonths given now",
       {},
       [](BasicDispatcher& d) { d.settings.factmonths = std::array<bool, 12>{}; },
       ""},
      {"--factmonths with a month",
       {},
       [](BasicDispatcher& d) {
         d.settings.factmonths = std::array<bool, 12>{false, true};
       },
       "изменились параметры --factmonths"},
      {"one more form",
       [](const fs::path& dir) {
         // A form the image has never seen changes the set of files, and the reason names no file;
         // a form it knows is reported by name.
         ASSERT_TRUE(platform::write_file(dir / "B.RPT", std::string_view("*\r\n")));
       },
       {},
       "изменился набор файлов базы"},
      {"one more library",
       [](const fs::path& dir) {
         ASSERT_TRUE(platform::write_file(dir / "X.lib", std::string_view("*\r\n")));
       },
       {},
       "изменился набор файлов базы"},
      {"touched prologue",
       [&](const fs::path& dir) { later(dir / "FIRST.RPT"); },
       {},
       "изменился файл FIRST.RPT"},
      {"grown form",
       [](const fs::path& dir) {
         // The append changes the size as well as the time of a form that is already in the set.
         ASSERT_TRUE(platform::append_file(dir / "A.RPT", to_cp866_bytes("*\r\n")));
       },
       {},
       "изменился файл A.RPT"},
      {"touched month file",
       [&](const fs::path& dir) { later(dir / "202403.F4Z"); },
       {},
       "изменился файл 202403.F4Z"},
      {"removed fixed file",
       [](const fs::path& dir) { fs::remove(dir / "EXTRA.B"); },
       {},
       "изменился файл EXTRA.B"},
      {"new marker file",
       [](const fs::path& dir) {
         // The file is new, yet the reason names it and not the set of files. For this name, as
         // for EXTRA.B above, being there or not counts as a change of the file itself.
         ASSERT_TRUE(platform::write_file(dir / "fastged", std::string_view("")));
       },
       {},
       "изменился файл fastged"},
  };
  for (const Case& c : cases) {
    put_image(image_bytes_);
    // Taken before the change, since the case of the touched prologue moves this time and it is
    // put back below.
    const auto before = fs::directory_entry(data() / "FIRST.RPT").last_write_time();
    if (c.change_files) c.change_files(data());
    const ImageRestore result = restore(c.change_dispatcher);
    if (c.reason.empty()) {
      // An option that sets no month is written as no option at all.
      EXPECT_EQ(result.outcome, ImageRestore::kLoaded) << c.what;
    } else {
      EXPECT_EQ(result.outcome, ImageRestore::kSkipped) << c.what;
      EXPECT_EQ(result.text, c.reason) << c.what;
      EXPECT_FALSE(loaded_state_) << c.what;
    }
    EXPECT_EQ(platform::read_file(image()), image_bytes_) << c.what << ": the image stays";
    // Put the base back for the next case.
    fs::remove(data() / "B.RPT");
    fs::remove(data() / "X.lib");
    fs::remove(data() / "fastged");
    // Only the case that removes EXTRA.B gets here; the contents come back, but with a new time.
    if (!fs::exists(data() / "EXTRA.B")) {
      ASSERT_TRUE(platform::write_file(data() / "EXTRA.B",
                                       to_cp866_bytes("КУРС USD N=91.5\nКУРС EUR S=сто\n")));
    }
    fs::last_write_time(data() / "FIRST.RPT", before);
    // Not everything is put back: A.RPT stays longer, and 202403.F4Z and EXTRA.B keep their new
    // times. A new image is therefore saved over the base as it now is, and the next case starts
    // from it; the old one would be stale for the wrong reason.
    BasicDispatcher again = rebuilt();
    ASSERT_EQ(save_base_image(again).outcome, ImageSave::kWritten);
    image_bytes_ = *platform::read_file(image());
  }
}

// Bytes 4..7: the format version; 8..11 the banner's length, then the banner. Each field is read
// in its turn, before the checksum: a banner with one byte changed is another server's image,
// stale and kept, not damage.
TEST_F(ImageLoadTest, HeaderFieldsThatDoNotFit) {
  struct Case {
    const char* what;
    std::size_t at;
    Byte value;
    std::string reason;
  };
  // The XOR with 1 makes the banner's first byte differ whatever it is, so the case does not
  // depend on the banner's text.
  const std::vector<Case> cases = {
      {"format version 6", 4, 6, "другая версия формата образа"},
      {"banner byte", 12, static_cast<Byte>(image_bytes_[12] ^ 0x01),
       "образ записан другой версией сервера"},
  };
  for (const Case& c : cases) {
    Bytes bytes = image_bytes_;
    bytes[c.at] = c.value;
    put_image(bytes);
    const ImageRestore result = restore();
    EXPECT_EQ(result.outcome, ImageRestore::kSkipped) << c.what;
    EXPECT_EQ(result.text, c.reason) << c.what;
    EXPECT_FALSE(loaded_state_) << c.what;
    EXPECT_EQ(platform::read_file(image()), bytes) << c.what << ": the image stays";
  }
}

// Each fault of an image as it lies on disk (its checksum as written) is an error with the text of
// the check it fails, read in the image's order; the checksum refuses only what the structure
// does not show.
TEST_F(ImageLoadTest, DamagedImagesAreErrorsAndChangeNothing) {
  // Edits a copy, so each case has exactly one fault and image_bytes_ stays good.
  const auto with = [&](const std::function<void(Bytes&)>& edit) {
    Bytes bytes = image_bytes_;
    edit(bytes);
    return bytes;
  };
  // The offset is found in the image and not written down as a number; the check below keeps the
  // turnover case from writing at npos.
  const std::size_t record = qor::testing::account_record_at(image_bytes_, "10.1");
  ASSERT_NE(record, std::string::npos);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // The edits address fixed offsets: 12 bytes of magic, version and banner length, then 14 of
  // banner. So 12 + 14 + 12 = 38 is a month flag, and 12 + 14 + 24 = 50, twelve flag bytes further
  // on, starts the four bytes of the file count; filled with 0xFF they read as 4294967295. A
  // banner of another length moves both offsets.
  const std::vector<Case> cases = {
      {"only the magic", to_cp866_bytes("QOR1"), "Образ базы обрезан."},
      {"three bytes", to_cp866_bytes("QOR"), "Образ базы обрезан."},
      {"empty file", Bytes(), "Образ базы обрезан."},
      {"one more byte", with([](Bytes& b) { b.push_back(0); }),
       "Образ базы содержит лишние данные в конце файла."},
      {"last byte missing", with([](Bytes& b) { b.pop_back(); }), "Образ базы обрезан."},
      {"huge banner length", with([](Bytes& b) { b[8] = b[9] = b[10] = b[11] = 0xFF; }),
       "Образ базы обрезан."},
      {"bad month flag", with([](Bytes& b) { b[12 + 14 + 12] = 2; }),
       "Образ базы: неверное логическое значение."},
      {"huge file count", with([](Bytes& b) { std::memset(&b[12 + 14 + 24], 0xFF, 4); }),
       "Образ базы поврежден: недопустимая длина 4294967295."},
      {"changed turnover", with([&](Bytes& b) {
         // Another amount is as plausible as the one it replaces, so no structural check can
         // object and the checksum has to. memcpy is used because the field may lie at any
         // alignment.
         const double amount = 1234.5;
         std::memcpy(&b[record + qor::testing::kRecordMonth1Debit], &amount, sizeof amount);
       }),
       "Образ базы поврежден: контрольная сумма не совпадает."},
      {"changed checksum", with([](Bytes& b) { b.back() ^= 0x01; }),
       "Образ базы поврежден: контрольная сумма не совпадает."},
  };
  for (const Case& c : cases) {
    put_image(c.bytes);
    const ImageRestore result = restore();
    EXPECT_EQ(result.outcome, ImageRestore::kError) << c.what;
    EXPECT_EQ(result.error.message, c.message) << c.what;
    EXPECT_FALSE(loaded_state_) << c.what;
  }
  // Cut anywhere, the image is an error: truncated, or a count that no longer fits.
  for (std::size_t length = 1; length < image_bytes_.size(); length += 331) {
    // The lengths are 1, 332, 663 and so on. Length 0 is the empty file above, and the full length
    // is excluded because it would load.
    put_image(image_bytes_.substr(0, length));
    const ImageRestore result = restore();
    ASSERT_EQ(result.outcome, ImageRestore::kError) << length;
    EXPECT_TRUE(result.error.message == "Образ базы обрезан." ||
                result.error.message.starts_with("Образ базы поврежден: недопустимая длина "))
        << length << ": " << result.error.message;
    EXPECT_FALSE(loaded_state_);
  }
  // The message is searched for the expected magic and the file's name; its other wording is left
  // open.
  put_image(with([](Bytes& b) { b[0] = 'X'; }));
  const ImageRestore magic = restore();
  EXPECT_EQ(magic.outcome, ImageRestore::kError);
  EXPECT_NE(magic.error.message.find("QOR1"), std::string::npos) << magic.error.message;
  EXPECT_NE(magic.error.message.find("_BASEIMG_.QOR"), std::string::npos) << magic.error.message;
}

// Both halves change only the trees in memory. The files on disk still fit the image, so it is not
// stale, and the comparison with the trees is what refuses it.
TEST_F(ImageLoadTest, TreesThatDoNotMatchTheImageAreRefusedAndLeftAlone) {
  // The chart of the running server has an account the image does not know.
  BasicDispatcher more = dispatcher();
  add_subaccount(*more.knowledge.accounts, 1, "10.9", "Новый", 1);
  // Taken after the account was added, so that a later difference could come only from the
  // restore.
  const Bytes records_before = more.knowledge.accounts->node(1).record.to_bytes();
  ImageRestore result = restore_base_image(more);
  EXPECT_EQ(result.outcome, ImageRestore::kError);
  EXPECT_EQ(result.error.message, "Образ базы: число записей счетов не совпадает с деревом.");
  EXPECT_EQ(more.knowledge.accounts->node(1).record.to_bytes(), records_before);
  EXPECT_FALSE(more.knowledge.accounting_state);

  // The kinds of the running server have one node fewer.
  BasicDispatcher fewer = dispatcher();
  // One kind in place of the fixture's three gives a tree with fewer nodes than the image stores.
  auto one_kind = read_cas_tree(cas_file_bytes({cas_kind("K1", {"10.1 20.1"})}));
  ASSERT_TRUE(one_kind);
  fewer.knowledge.cas_tree = std::make_shared<CasTree>(std::move(*one_kind));
  result = restore_base_image(fewer);
  EXPECT_EQ(result.outcome, ImageRestore::kError);
  EXPECT_EQ(result.error.message, "Образ базы: число узлов дерева видов не совпадает с CAS.RUL.");
}

// The save writes the link as it finds it and seals the image with a matching checksum, so only
// the range check at loading can refuse it.
TEST_F(ImageLoadTest, KindLinkPastTheCrossMatrixIsRefused) {
  BasicDispatcher d = rebuilt();
  // A million is far beyond the cells that three kinds can produce. Lines without a compiled form
  // have no link to spoil.
  for (const std::size_t i : cas_preorder(*d.knowledge.cas_tree)) {
    if (d.knowledge.cas_tree->node(i).compiled)
      cas_node_mut(*d.knowledge.cas_tree, i).compiled->pair_cell = 1000000;
  }
  ASSERT_EQ(save_base_image(d).outcome, ImageSave::kWritten);
  BasicDispatcher next = dispatcher();
  const ImageRestore result = restore_base_image(next);
  EXPECT_EQ(result.outcome, ImageRestore::kError);
  EXPECT_EQ(result.error.message, "Образ базы: неверная ссылка дерева видов на шахматку.");
  // A new dispatcher's lines hold no links yet, and after the refusal there must still be none:
  // the restore may not stop with part of them applied.
  for (const std::size_t i : cas_preorder(*next.knowledge.cas_tree)) {
    if (next.knowledge.cas_tree->node(i).compiled) {
      EXPECT_FALSE(next.knowledge.cas_tree->node(i).compiled->pair_cell);
    }
  }
}

TEST_F(ImageLoadTest, ExtrdIndexIsCheckedAgainstItsFile) {
  const fs::path extrd = data() / "EXTRD.DAT";
  const std::uint64_t count = fs::file_size(extrd) / 256;
  // With at least two records, the numbers 1 and count used below are both valid and different.
  ASSERT_GE(count, 2U);
  // Records are numbered from 1 to count. The fixture writes no key like the second one, yet the
  // entry is taken: the restore checks numbers and lengths but does not compare keys with the
  // records.
  const std::vector<ImageExtrdEntry> good = {{"A1", 1, std::nullopt}, {"Ключ", count, "текст"}};
  auto restored = restore_extrd_from_image(data(), count, good);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(restored->record_count, count);
  EXPECT_FALSE(restored->file);
  EXPECT_FALSE(restored->fastged);
  ASSERT_TRUE(key_index_lookup(restored->key_index, "Ключ"));
  // The entry's text goes in as UTF-8, and the index holds it in CP866.
  EXPECT_EQ(key_index_lookup(restored->key_index, "Ключ")->text, to_cp866_bytes("текст"));

  struct Case {
    const char* what;
    std::uint64_t count;
    std::vector<ImageExtrdEntry> entries;
    std::string message;
  };
  const std::string bad_entry = "Образ базы: повреждена запись индекса EXTRD.DAT.";
  // The first three cases give the right count and one bad entry. The last has no entries, so
  // nothing but the count can fail.
  const std::vector<Case> cases = {
      {"record 0", count, {{"A1", 0, std::nullopt}}, bad_entry},
      {"record past the count", count, {{"A1", count + 1, std::nullopt}}, bad_entry},
      {"key of 256 bytes", count, {{std::string(256, 'k'), 1, std::nullopt}}, bad_entry},
      {"count of another file",
       count + 1,
       {},
       "Образ базы: размер индекса EXTRD.DAT не совпадает с файлом."},
  };
  for (const Case& c : cases) {
    auto result = restore_extrd_from_image(data(), c.count, c.entries);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
  }
  // The other side of the limit: a key of 255 bytes is taken, one of 256 is refused above.
  EXPECT_TRUE(restore_extrd_from_image(data(), count, {{std::string(255, 'k'), 1, std::nullopt}}));
  // One byte more still divides to the same count; 256 more do not.
  ASSERT_TRUE(platform::append_file(extrd, Bytes(1, 0)));
  // For two records, 513 / 256 is still 2, while 768 / 256 is 3 and no longer matches.
  EXPECT_TRUE(restore_extrd_from_image(data(), count, good));
  ASSERT_TRUE(platform::append_file(extrd, Bytes(255, 0)));
  EXPECT_FALSE(restore_extrd_from_image(data(), count, good));
}

// The result is a tail for a longer message, hence the leading semicolon, and it is empty when
// there was no image to remove.
TEST_F(ImageLoadTest, DeleteSaysWhatItDid) {
  EXPECT_EQ(delete_base_image(data()), "; файл образа удалён");
  EXPECT_FALSE(fs::exists(image()));
  EXPECT_EQ(delete_base_image(data()), "");
  // A directory under the image's name cannot be removed as a file, which brings out the failure
  // text. Only its beginning is compared, since the rest is the cause.
  fs::create_directory(image());
  EXPECT_TRUE(delete_base_image(data()).starts_with("; удалить файл образа не удалось: "));
}

TEST_F(ImageLoadTest, LeftoverTemporaryFileIsReplaced) {
  // Stands for what an interrupted save leaves behind: the next save must succeed in spite of it
  // and leave no such file.
  ASSERT_TRUE(platform::write_file(data() / "_BASEIMG_.TMP", std::string_view("старое")));
  BasicDispatcher d = rebuilt();
  ASSERT_EQ(save_base_image(d).outcome, ImageSave::kWritten);
  EXPECT_FALSE(fs::exists(data() / "_BASEIMG_.TMP"));
  EXPECT_EQ(restore().outcome, ImageRestore::kLoaded);
}

#ifndef _WIN32
// A write that the file system refuses half way (here: the file may not grow past 4 KiB) leaves
// the old image byte for byte and no temporary file. It needs a forked child with a file size
// limit, which Windows has not.
TEST_F(ImageLoadTest, WriteFailingHalfWayKeepsTheOldImage) {
  // The image must be well above the limit of 4096 bytes, or the write would finish and nothing
  // would fail.
  ASSERT_GT(image_bytes_.size(), 8192U);
  // The limit holds for a whole process, and a lowered hard limit cannot be raised again without
  // privilege, so a child takes it and the parent's later tests are not affected.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process at the first write past the limit. Ignored, the
    // write returns an error instead, which the save can then handle.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    BasicDispatcher d = rebuilt();
    const ImageSave saved = save_base_image(d);
    // The result travels as the exit code, because a failed expectation in the child would not
    // reach the parent. _exit skips destructors and the test's tear-down, so the child does not
    // clean up a folder the parent still uses.
    const bool tmp_left = fs::exists(data() / "_BASEIMG_.TMP");
    ::_exit(saved.outcome == ImageSave::kError && !tmp_left ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exit code is meaningful only after a normal exit, so death by a signal must be ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write must fail and remove its temporary file";
  // Checked in the parent after the child has ended, on the folder both share: the old image is
  // whole, not partly overwritten.
  EXPECT_EQ(platform::read_file(image()), image_bytes_);
  EXPECT_FALSE(fs::exists(data() / "_BASEIMG_.TMP"));
}
#endif

}  // namespace
}  // namespace qor

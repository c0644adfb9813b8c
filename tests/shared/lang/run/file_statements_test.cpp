// The file statements of a run over a real folder: the keys the load statements write into
// EXTRD.DAT, the wildcard match, renames and deletes with the before-write hook, and the
// confinement of client programs to the data directory.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <fmt/format.h>

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/run/run_case.hpp"
#include "shared/lang/run/run_internal.hpp"
#include "shared/stores/extrd_runtime.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Selects the expectation in LoadDirGivesTheFileAttributes: with true a file must show its own
// value from the case table, with false plain 0x20.
constexpr bool kAttributeBitsKept = true;
#else
constexpr bool kAttributeBitsKept = false;
#endif

// GoogleTest builds a new fixture for each test, so the folder, the store, the policy and the hook
// record start afresh, and a test may change environment_ without restoring it.
class FileStatementsTest : public ::testing::Test {
 protected:
  // The store and the data directory share one folder, so EXTRD.DAT lies among the files a test
  // creates and can turn up in a broad listing. environment_ receives a bare pointer; extrd_ keeps
  // the ownership.
  void SetUp() override {
    auto runtime = open_extrd_runtime(folder_.path(), false);
    ASSERT_TRUE(runtime) << runtime.error().message;
    extrd_ = std::make_unique<ExtrdRuntime>(std::move(*runtime));
    environment_.policy.base_dir = folder_.path();
    environment_.stores.extrd = extrd_.get();
    // Notes the bare file name and returns success, so the write goes ahead. Tests compare both
    // the names and their order; a test that needs a refusal replaces this hook.
    environment_.hooks.before_write_hook = [this](const fs::path& path) -> Status {
      hooked_.push_back(path.filename().string());
      return {};
    };
  }

  // Writes directly, past environment_ and its hook, so preparing files leaves no entry in hooked_
  // and still works while a refusing hook is installed.
  void write(const std::string& name, std::string_view bytes) {
    ASSERT_TRUE(platform::write_file(folder_.path() / name, bytes));
  }

  // Variables start empty at each call, but the store and environment_ carry over: keys written by
  // one run stay readable until a later run overwrites them.
  RunOutput run(std::vector<std::string> source) {
    VariableTable variables = variable_table_new();
    return testing::run_source(source, variables, environment_);
  }

  // The streamed message is evaluated only if the check fails, so out.error is dereferenced only
  // when it holds an error.
  void expect_ok(std::vector<std::string> source) {
    const RunOutput out = run(std::move(source));
    EXPECT_FALSE(out.error) << out.error->message;
  }

  // The message after its "line:column " place.
  static std::string without_place(const RunOutput& out) {
    if (!out.error) return "<no error>";
    const std::string& m = out.error->message;
    // For "2:5 text" the space is at index 3 and the result starts at 4, giving "text". With no
    // space, npos + 1 wraps to 0 and the whole message is returned.
    return m.substr(m.find(' ') + 1);
  }

  ExtrdValue get(std::string_view key) { return extrd_get(*extrd_, key); }
  std::string text(std::string_view key) { return get(key).text; }
  double number(std::string_view key) { return get(key).number; }

  // Declared before extrd_ and therefore destroyed after it: the runtime is gone before its folder
  // is.
  testing::TempFolder folder_;
  std::unique_ptr<ExtrdRuntime> extrd_;
  RunEnvironment environment_;
  // Grows over all the runs of a test, so a check on it covers everything since the start or the
  // last clear().
  std::vector<std::string> hooked_;
};

// In "a*b?c" the star takes XX from AXXBYC and nothing from ABBC; ABC fails because ? uses up the
// C and leaves none for the final letter. "*.*" also accepts a name without a dot. Letter case is
// ignored for the Latin names here, but not for the Cyrillic one.
TEST(WildcardTest, MatchesAsTheListingDoes) {
  struct Case {
    std::string name;
    std::string pattern;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"A.TXT", "*.TXT", true}, {"b.txt", "*.TXT", true},  {"C.TXT1", "*.TXT", false},
      {"NODOT", "*.*", true},   {"AXXBYC", "a*b?c", true}, {"ABBC", "a*b?c", true},
      {"ABC", "a*b?c", false},  {"", "**", true},          {"", "?", false},
      {"abc", "abc*", true},    {"abcd", "abc", false},    {"файл.txt", "ФАЙЛ.TXT", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_matches_pattern(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
  }
}

TEST_F(FileStatementsTest, LoadDirListsMatchingEntries) {
  write("A.TXT", "12345");
  write("b.txt", "");
  write("C.TXT1", "");
  fs::create_directory(folder_.path() / "SUB");
  expect_ok({"loaddir '*.TXT'"});
  EXPECT_EQ(number("ld.N"), 2);
  EXPECT_EQ(text("ld.1"), "A.TXT");
  EXPECT_EQ(number("lds.1"), 5);
  EXPECT_EQ(number("lda.1"), 0x20);
  // 33554432 is 2^25, the weight of one year counted from 1980, so the bound is 40 * 2^25 =
  // 1342177280. Only a lower bound can be tested, since the file gets the current time.
  EXPECT_GT(number("ldt.1"), (2020 - 1980) * 33554432.0);
  EXPECT_EQ(text("ld.2"), "b.txt");

  expect_ok({"loaddir 'SUB\\*.*'"});
  // A listing without matches is stored as one entry with a single space for its name and
  // attributes 0. The count is therefore 1, and only the name tells this from a real match.
  EXPECT_EQ(number("ld.N"), 1);
  EXPECT_EQ(text("ld.1"), " ");
  EXPECT_EQ(number("lda.1"), 0);

  expect_ok({"loaddir 'S*'"});
  EXPECT_EQ(text("ld.1"), "SUB");
  EXPECT_EQ(number("lda.1"), 0x10);
}

// The attribute bits of each entry: on Windows those the file system keeps, elsewhere folder
// (0x10) or archive (0x20) alone.
TEST_F(FileStatementsTest, LoadDirGivesTheFileAttributes) {
  struct Case {
    std::string name;
    std::uint32_t set;  // besides the archive bit; POSIX keeps none of them
    double windows;
  };
  // The Windows value is the archive bit 0x20 joined with the bits set, as in 0x20 | 0x03 = 0x23
  // for BOTH.ATR.
  const std::vector<Case> cases = {{"PLAIN.ATR", 0, 0x20},
                                   {"READONLY.ATR", 0x01, 0x21},
                                   {"HIDDEN.ATR", 0x02, 0x22},
                                   {"BOTH.ATR", 0x03, 0x23}};
  for (const Case& c : cases) {
    write(c.name, "x");
#ifdef _WIN32
    const std::wstring wide = (folder_.path() / c.name).wstring();
    ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_ARCHIVE | c.set)) << c.name;
#else
    if ((c.set & 0x01) != 0) {
      fs::permissions(folder_.path() / c.name, fs::perms::owner_write, fs::perm_options::remove);
    }
#endif
  }
  fs::create_directory(folder_.path() / "SUB.ATR");
  expect_ok({"loaddir '*.ATR'"});
  // Four files and one folder. This is an ASSERT because the loop below reads entries 1 to 5 by
  // index; it looks them up by name, so the listing order doesn't matter here.
  ASSERT_EQ(number("ld.N"), 5);
  for (int i = 1; i <= 5; ++i) {
    const std::string name = text(fmt::format("ld.{}", i));
    const double attributes = number(fmt::format("lda.{}", i));
    if (name == "SUB.ATR") {
      // Where the file system keeps its own bits, the folder may carry others besides 0x10, so
      // only that bit is tested; elsewhere the value must be exactly 0x10.
      EXPECT_NE(static_cast<std::uint32_t>(attributes) & 0x10, 0u) << name;
      if (!kAttributeBitsKept) {
        EXPECT_EQ(attributes, 0x10);
      }
      continue;
    }
    const auto c =
        std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.name == name; });
    ASSERT_NE(c, cases.end()) << name;
    EXPECT_EQ(attributes, kAttributeBitsKept ? c->windows : 0x20) << name;
  }
#ifdef _WIN32
  // A read-only file must become writable again for the folder to go.
  for (const Case& c : cases) {
    ::SetFileAttributesW((folder_.path() / c.name).wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
#endif
}

TEST_F(FileStatementsTest, LoadTxtKeysAndOverflow) {
  // The byte 0x1A ends the text: "three" is not loaded and lt.N is 2. The escape stops by itself
  // before the t, which is not a hex digit.
  write("CUT.TXT", "one\r\ntwo\r\n\x1Athree\r\n");
  expect_ok({"loadtxt 'cut.txt'"});  // the name is found ignoring letter case
  EXPECT_EQ(number("lt.N"), 2);
  EXPECT_EQ(text("lt.2"), "two");
  EXPECT_EQ(number("lt.overflow"), 0);

  struct Case {
    std::size_t line;
    std::size_t length;
    double overflow;
  };
  // The limit covers key and text together, 252 characters here: "lt.5" (4) + 248 fits and 249
  // overflows, while "lt.10" (5) + 247 fits and 248 overflows.
  for (const Case& c : std::vector<Case>{{5, 249, 1}, {5, 248, 0}, {10, 248, 1}, {10, 247, 0}}) {
    std::string body;
    for (std::size_t k = 1; k <= c.line; ++k)
      body += (k == c.line ? std::string(c.length, 'x') : "a") + "\n";
    write("LONG.TXT", body);
    expect_ok({"loadtxt 'LONG.TXT'"});
    EXPECT_EQ(number("lt.overflow"), c.overflow) << c.line << " " << c.length;
    // The store keeps what fits its record; the statement hands the whole line over.
    EXPECT_TRUE(text(fmt::format("lt.{}", c.line)).starts_with("xxxxxxxx"));
  }
}

TEST_F(FileStatementsTest, LoadBinPieces) {
  // 385 = 2 * 192 + 1, so there are two full pieces and a third of one byte. Each stored piece
  // opens with a character holding its length, hence "\x01" before the last byte, 0x80, which is
  // the Cyrillic А in CP866.
  std::string bytes(385, 'a');
  bytes.back() = '\x80';
  write("B.BIN", bytes);
  expect_ok({"loadbin 'B.BIN'"});
  EXPECT_EQ(number("lb.N"), 3);
  EXPECT_EQ(text("lb.3"),
            "\x01"
            "А");
  EXPECT_EQ(utf8_length(text("lb.1")), 1 + 192u);
  write("EMPTY.BIN", "");
  expect_ok({"loadbin 'EMPTY.BIN'"});
  // An empty file gives no pieces at all, unlike an empty listing, which stores one blank entry.
  EXPECT_EQ(number("lb.N"), 0);
}

// A load reads its file a piece of some 64 KiB at a time: lines and records cut by a piece's end
// are stored as the whole file cuts them (what the text functions make of its bytes at once).
TEST_F(FileStatementsTest, LoadsCutTheirFileAcrossItsPiecesAsAWholeFile) {
  // 65472, the largest multiple of 192 within 65536, so a piece ends on a record boundary. The
  // cases below place their line ends relative to this number and must follow it if the read size
  // changes.
  constexpr std::size_t kPiece = 192 * 341;
  std::string many;  // past the first piece
  // About 94 KB in all, so the 0x1A put after it falls in the second piece. The text is UTF-8 read
  // as CP866, which is harmless because both sides of the comparison decode it alike.
  for (int k = 0; k < 5000; ++k) many += fmt::format("строка {}\r\n", k);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // In the first case the CR is byte 65471, the last of its piece, and the LF opens the next.
  // "\x1A" stands apart from "after" because a is a hex digit and would be drawn into the escape.
  const Case cases[] = {
      {"CR LF cut by the piece", std::string(kPiece - 1, 'a') + "\r\nnext\r\n"},
      {"LF the piece's last byte", std::string(kPiece - 1, 'a') + "\nb\n"},
      {"a line over three pieces", "x\n" + std::string(150000, 'y') + "\r\nz"},
      {"0x1A in a later piece", many + "\x1A" + "after\r\n"},
      {"a last line with a lone CR", many + "last\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write("T.TXT", c.bytes);
    expect_ok({"loadtxt 'T.TXT'", "loadbin 'T.TXT'"});
    // The expected values go through a second store in a folder of its own, so whatever a record
    // does to a long text happens to both sides.
    testing::TempFolder other;
    auto whole = open_extrd_runtime(other.path(), false);
    ASSERT_TRUE(whole) << whole.error().message;
    const std::vector<std::string> lines = cp866_to_lines(as_bytes(c.bytes));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_TRUE(extrd_put(*whole, fmt::format("lt.{}", i + 1), lines[i], kNoNumber));
    }
    std::size_t pieces = 0;
    for (std::size_t at = 0; at < c.bytes.size(); at += 192) {
      const std::string piece = c.bytes.substr(at, 192);
      // The length goes in front as one byte, which is enough because a piece has at most 192
      // bytes.
      ASSERT_TRUE(extrd_put(*whole, fmt::format("lb.{}", ++pieces),
                            cp866_to_string(as_bytes(static_cast<char>(piece.size()) + piece)),
                            kNoNumber));
    }
    // Numbers as the records keep them.
    ASSERT_TRUE(extrd_put(*whole, "lt.N", "", static_cast<double>(lines.size())));
    ASSERT_TRUE(extrd_put(*whole, "lb.N", "", static_cast<double>(pieces)));
    EXPECT_EQ(number("lt.N"), extrd_get(*whole, "lt.N").number);
    EXPECT_EQ(number("lb.N"), extrd_get(*whole, "lb.N").number);
    for (std::size_t i = 1; i <= lines.size(); ++i) {
      ASSERT_EQ(text(fmt::format("lt.{}", i)), extrd_get(*whole, fmt::format("lt.{}", i)).text)
          << i;
    }
    for (std::size_t i = 1; i <= pieces; ++i) {
      ASSERT_EQ(text(fmt::format("lb.{}", i)), extrd_get(*whole, fmt::format("lb.{}", i)).text)
          << i;
    }
  }
}

TEST_F(FileStatementsTest, RenameAndDeleteAskTheHookFirst) {
  write("OLD.TXT", "new");
  write("TARGET.TXT", "old");
  expect_ok({"renamefile 'OLD.TXT' to 'TARGET.TXT'"});
  // One rename asks twice, first for the source and then for the target, which already exists here
  // and is replaced.
  EXPECT_EQ(hooked_, (std::vector<std::string>{"OLD.TXT", "TARGET.TXT"}));
  auto moved = platform::read_file(folder_.path() / "TARGET.TXT");
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::string(moved->begin(), moved->end()), "new");
  EXPECT_FALSE(platform::exists(folder_.path() / "OLD.TXT"));

  const RunOutput missing = run({"x = 1", "renamefile 'NONE' to 'B'"});
  // The expected Russian messages contain a Latin p in some words, as in this one; retyping them
  // with Cyrillic letters alone would break the comparison.
  EXPECT_EQ(without_place(missing), "Не могу пеpеименовать файл NONE в B");

  expect_ok({"deletefile 'TARGET.TXT'"});
  EXPECT_FALSE(platform::exists(folder_.path() / "TARGET.TXT"));
  const RunOutput again = run({"deletefile 'TARGET.TXT'"});
  EXPECT_EQ(without_place(again), "Не могу удалить файл TARGET.TXT");

  environment_.hooks.before_write_hook = [](const fs::path&) -> Status {
    return fail("нет места");
  };
  write("KEEP.TXT", "k");
  const RunOutput refused = run({"deletefile 'KEEP.TXT'"});
  // The hook's own text becomes the statement's error, in place of the usual message about a
  // failed delete, and the file stays.
  EXPECT_EQ(without_place(refused), "нет места");
  EXPECT_TRUE(platform::exists(folder_.path() / "KEEP.TXT"));
}

TEST_F(FileStatementsTest, ClientProgramsStayInTheDataDirectory) {
  testing::TempFolder outside;
  ASSERT_TRUE(platform::write_file(outside.path() / "SECRET.TXT", "s"));
  const std::string secret = (outside.path() / "SECRET.TXT").string();
  environment_.policy.client_program = true;
  struct Case {
    std::string statement;
    std::string message;
  };
  const std::string up = "..\\" + outside.path().filename().string() + "\\SECRET.TXT";
  // A refused name yields the same wording as an ordinary failure, with the name as the program
  // wrote it. 'A\..\..\x' goes down one folder and up two, so it ends one level above the data
  // directory.
  const std::vector<Case> cases = {
      {"deletefile '" + secret + "'", "Не могу удалить файл " + secret},
      {"loadtxt '" + up + "'", "Не могу откpыть файл " + up},
      {"loadtxt 'C:\\x.txt'", "Не могу откpыть файл C:\\x.txt"},
      {"renamefile 'A\\..\\..\\x' to 'y'", "Не могу пеpеименовать файл A\\..\\..\\x в y"},
      {"printstr 'x' to > file '/tmp/qor_outside'", "Не могу создать файл /tmp/qor_outside"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_place(run({c.statement})), c.message) << c.statement;
  }
  EXPECT_TRUE(platform::exists(outside.path() / "SECRET.TXT"));
  // The refusal comes before the hook is asked, so a forbidden name never reaches it.
  EXPECT_TRUE(hooked_.empty());
  // A name that climbs and comes back in stays allowed.
  write("IN.TXT", "a\n");
  fs::create_directory(folder_.path() / "SUB");
  expect_ok({"loadtxt 'SUB\\..\\IN.TXT'"});
  EXPECT_EQ(text("lt.1"), "a");
  // Forms of the base keep absolute names.
  environment_.policy.client_program = false;
  expect_ok({"loadtxt '" + secret + "'"});
  EXPECT_EQ(text("lt.1"), "s");
}

TEST_F(FileStatementsTest, ClientProgramsTouchOnlyOrdinaryFiles) {
  environment_.policy.client_program = true;
  environment_.policy.client_files.box = std::vector<std::string>{"BOX"};
  write("CAS.RUL", "kinds");
  write("MINE.TXT", "m");
  fs::create_directory(folder_.path() / "CACHE");
  fs::create_directory(folder_.path() / "BOX");
  fs::create_directory(folder_.path() / "OWN");
  // Listings show what the program may touch, in name order; EXTRD.DAT is the stores' own.
  expect_ok({"loaddir '*.*'"});
  // CAS.RUL and the folders CACHE and BOX exist but are left out, BOX because the policy above
  // names it.
  EXPECT_EQ(number("ld.N"), 2);
  EXPECT_EQ(text("ld.1"), "MINE.TXT");
  EXPECT_EQ(text("ld.2"), "OWN");
  expect_ok({"loaddir 'CACHE\\*.*'"});
  // A folder closed to the program lists just like an empty one, as a single blank name.
  EXPECT_EQ(text("ld.1"), " ");
  hooked_.clear();
  // The refusal ignores letter case: the file on disk is CAS.RUL.
  EXPECT_EQ(without_place(run({"deletefile 'cas.rul'"})), "Не могу удалить файл cas.rul");
  EXPECT_EQ(without_place(run({"f = 'BOX\\A.IN'", "x > file f"})),
            "Не могу откpыть файл BOX\\A.IN");
  // The target alone causes this refusal; MINE.TXT itself may be changed, as the delete below gets
  // as far as the hook.
  EXPECT_EQ(without_place(run({"renamefile 'MINE.TXT' to 'NEW.RPT'"})),
            "Не могу пеpеименовать файл MINE.TXT в NEW.RPT");
  EXPECT_TRUE(hooked_.empty());
  EXPECT_TRUE(platform::exists(folder_.path() / "CAS.RUL"));
  // An allowed change asks the hook first, whose refusal is the statement's error.
  environment_.hooks.before_write_hook = [](const fs::path&) -> Status {
    return fail("нет места");
  };
  EXPECT_EQ(without_place(run({"deletefile 'mine.txt'"})), "нет места");
  EXPECT_TRUE(platform::exists(folder_.path() / "MINE.TXT"));
}

TEST_F(FileStatementsTest, RedirectedLinesAndPrintstrToFile) {
  write("OUT.TXT", "старое");
  VariableTable variables = variable_table_new();
  const RunOutput run_out = testing::run_source(
      {"f = 'OUT.TXT'", "первая > file f", "вторая >> file f", "на экран",
       "printstr 'x' to >> file 'P.TXT'", "printstr 'y' + [ch(10)] to >> file 'P.TXT'"},
      variables, environment_);
  EXPECT_FALSE(run_out.error);
  // Only the line without a redirection reaches the run's output.
  EXPECT_EQ(run_out.lines, std::vector<std::string>{"на экран"});
  auto out = platform::read_file(folder_.path() / "OUT.TXT");
  ASSERT_TRUE(out);
  // ">" replaced the old content and ">>" appended. The space before the redirection sign stays in
  // the line, and CR LF is added after it.
  EXPECT_EQ(cp866_to_string(*out), "первая \r\nвторая \r\n");
  auto printed = platform::read_file(folder_.path() / "P.TXT");
  ASSERT_TRUE(printed);
  EXPECT_EQ(cp866_to_string(*printed), "xy\n");  // PRINTSTR writes no line end of its own
  // The hook is asked at every writing statement, not once per file, so two writes to one file
  // leave two entries.
  EXPECT_EQ(hooked_, (std::vector<std::string>{"OUT.TXT", "OUT.TXT", "P.TXT", "P.TXT"}));
}

TEST_F(FileStatementsTest, WithoutARuntimeNothingIsStored) {
  // Only the environment loses the store; the fixture's extrd_ stays open, so the read at the end
  // can show that lt.N was not written. Both statements still succeed.
  environment_.stores.extrd = nullptr;
  write("T.TXT", "a\n");
  expect_ok({"loadtxt 'T.TXT'", "loaddir '*.*'"});
  EXPECT_EQ(number("lt.N"), 0);
}

}  // namespace
}  // namespace qor

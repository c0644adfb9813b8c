#include "core/box/answer_spool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/box/answer_files.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/bytes.hpp"
#include "shared/hash.hpp"
#include "support/answer_steps.hpp"
#include "support/file_text.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

const auto read_text = testing::read_text_or_missing;

Bytes bytes_of(std::string_view text) { return Bytes(as_bytes(text)); }

// A directive takes back what it handed on (cut_to), and a request that stops on its answer
// keeps that part alone (keep_from): held in memory or partly in the file, the answer is then
// those bytes, and goes on growing after them; the file's digest is of what it holds.
TEST(AnswerSpool, KeepsAPartOfItselfWhereverItIs) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string what;
    std::size_t appended;  // of text, in pieces of 5
    bool keep_from;
    std::size_t at;
  };
  const std::vector<Case> cases = {
      {"cut in memory", 10, false, 4},
      {"kept from in memory", 10, true, 4},
      {"cut inside the file", 30, false, 7},
      {"cut inside what is held past the file", 30, false, 27},
      {"kept from inside the file", 30, true, 7},
      {"kept from inside what is held", 30, true, 27},
      {"kept from the start", 30, true, 0},
      {"cut to nothing", 30, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder box;
    AnswerSpool spool(box.path() / "R.ANS", 12, {});
    for (std::size_t at = 0; at < c.appended; at += 5) {
      ASSERT_TRUE(spool.append(as_bytes(std::string_view(text).substr(at, 5))));
    }
    ASSERT_TRUE(c.keep_from ? spool.keep_from(c.at) : spool.cut_to(c.at));
    std::string kept = c.keep_from ? text.substr(c.at, c.appended - c.at) : text.substr(0, c.at);
    EXPECT_EQ(spool.size(), kept.size());
    ASSERT_TRUE(spool.append(as_bytes(std::string_view("+more"))));
    kept += "+more";
    ASSERT_TRUE(spool.keep_in_file(false));
    EXPECT_EQ(read_text(spool.file()), kept);
    EXPECT_EQ(spool.digest(), xxh3_64(kept));
    spool.close_file();
  }
}

// An answer made of pieces, past a bound of 10 bytes: what is held never passes the bound, what
// passes it goes to the file in order, and the file with what is held is the whole answer.
TEST(AnswerSpool, PastItsBoundTheAnswerGoesToItsFileInOrder) {
  struct Case {
    std::string what;
    std::vector<std::string> pieces;
    bool on_disk;
  };
  const std::vector<Case> cases = {
      {"within the bound", {"abc", "defg", "hij"}, false},
      {"one piece past it", {"abc", "defghijklmnop"}, true},
      {"many small pieces", {"ab", "cd", "ef", "gh", "ij", "kl", "mn"}, true},
      {"a first piece larger than the bound", {"0123456789abcdef", "x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder box;
    const fs::path file = box.path() / "R.ANS";
    std::string whole;
    {
      AnswerSpool spool(file, 10, {});
      for (const std::string& piece : c.pieces) {
        ASSERT_TRUE(spool.append(as_bytes(piece)));
        whole += piece;
        EXPECT_LE(spool.held().size(), 10u);
      }
      EXPECT_EQ(spool.size(), whole.size());
      EXPECT_EQ(spool.on_disk(), c.on_disk);
      if (!c.on_disk) {
        EXPECT_EQ(std::string(as_chars(spool.held())), whole);
        EXPECT_FALSE(fs::exists(file));
        continue;
      }
      ASSERT_TRUE(spool.finish_file(false));
      EXPECT_EQ(read_text(file), whole);
      EXPECT_EQ(spool.digest(), xxh3_64(whole));
    }
    EXPECT_EQ(read_text(file), whole) << "a finished file stays for its delivery";
  }
}

// An answer dropped (a stopping line replaces it, or its request is refused) takes its file with
// it, and the spool serves the answer that replaces it.
TEST(AnswerSpool, AClearedOrDroppedAnswerLeavesNoFile) {
  testing::TempFolder box;
  const fs::path file = box.path() / "R.ANS";
  {
    AnswerSpool spool(file, 4, {});
    ASSERT_TRUE(spool.append(as_bytes("0123456789")));
    ASSERT_TRUE(fs::exists(file));
    spool.clear();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(spool.size(), 0u);
    ASSERT_TRUE(spool.append(as_bytes("E-1")));
    EXPECT_FALSE(spool.on_disk());
    ASSERT_TRUE(spool.append(as_bytes("23456")));
  }
  EXPECT_FALSE(fs::exists(file));
}

// The file is made new: whatever a client left under its name is removed, never written into.
TEST(AnswerSpool, TheFileReplacesWhatHeldItsName) {
  testing::TempFolder box;
  const fs::path outside = box.write("outside.txt", "keep");
  const fs::path file = box.path() / "R.ANS";
  ASSERT_TRUE(platform::write_file(file, std::string_view("old answer")));
  std::error_code no_links;
  fs::create_hard_link(outside, box.path() / "L.ANS", no_links);
  for (const fs::path& name : {file, box.path() / "L.ANS"}) {
    AnswerSpool spool(name, 2, {});
    ASSERT_TRUE(spool.append(as_bytes("new bytes")));
    ASSERT_TRUE(spool.finish_file(false));
    EXPECT_EQ(read_text(name), "new bytes");
  }
  EXPECT_EQ(read_text(outside), "keep");
}

// The disk is asked for every piece before it goes out, each counted as many times as the answer
// is written, and only for the bytes past the first kAnswerBeforeReserve of the answer, which go
// out whatever the reserve; past the reserve the answer stops with the refusal, nothing more goes
// to the file, and a finished answer in memory is asked too.
TEST(AnswerSpool, TheBoxsReserveHoldsTheAnswerBack) {
  constexpr std::uint64_t kFree = kAnswerBeforeReserve;
  struct Case {
    std::string what;
    std::uint64_t hold;
    unsigned copies;
    std::uint64_t room;  // bytes the disk takes above its reserve
    std::uint64_t first;  // bytes of the answer before its pieces
    std::vector<std::string> pieces;
    bool refused;
    std::uint64_t asked;  // what the disk was asked for in all
  };
  const std::vector<Case> cases = {
      {"in memory, asked at the end", kFree + 100, 1, 10, kFree, {"0123456789"}, false, 10},
      {"in memory, too large at the end", kFree + 100, 1, 9, kFree, {"0123456789"}, true, 10},
      {"written twice", kFree + 100, 2, 19, kFree, {"0123456789"}, true, 20},
      {"past the bound", 4, 1, 6, kFree, {"012", "345", "678"}, true, 9},
      {"short, on a disk at its reserve", kFree + 100, 2, 0, kFree - 10, {"0123456789"}, false, 0},
      {"short, in its file", 4, 2, 0, 0, {"012", "345", "678"}, false, 0},
      {"one byte past the short ones", kFree + 100, 2, 0, kFree, {"0"}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder box;
    std::uint64_t left = c.room;
    std::uint64_t asked = 0;
    const AnswerRoom room = [&](std::uint64_t bytes) -> std::optional<std::string> {
      asked += bytes;
      if (bytes > left) return std::string("E-96: нет места");
      left -= bytes;
      return std::nullopt;
    };
    AnswerSpool spool(box.path() / "R.ANS", c.hold, room, c.copies);
    bool grew = spool.append(Bytes(c.first, 'a'));
    for (const std::string& piece : c.pieces) grew = grew && spool.append(as_bytes(piece));
    grew = grew && spool.ask_room();
    EXPECT_EQ(!grew, c.refused);
    EXPECT_EQ(asked, c.asked);
    if (!c.refused) continue;
    ASSERT_TRUE(spool.failure());
    EXPECT_EQ(spool.failure()->message, "E-96: нет места");
    EXPECT_FALSE(spool.append(as_bytes("more")));
    EXPECT_FALSE(spool.finish_file(false));
    // Only what the disk took before the refusal was written.
    EXPECT_LE(read_text(box.path() / "R.ANS").size(), c.first + c.room / c.copies);
  }
}

TEST(AnswerSpool, CopyFileFreshCopiesEveryByteAndItsHash) {
  testing::TempFolder box;
  std::string text;
  for (int i = 0; text.size() < 3 * kSpoolPiece + 7; ++i) text += std::to_string(i) + ",";
  const fs::path from = box.write("from", text);
  const fs::path to = box.write("to", "older and longer content that goes");
  auto copied = copy_file_fresh(from, to, true);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(copied->size, text.size());
  EXPECT_EQ(copied->hash, xxh3_64(text));
  EXPECT_EQ(read_text(to), text);
  EXPECT_FALSE(copy_file_fresh(box.path() / "missing", to, false));
}

// A finished answer in its file takes the place of NAME.OUT; one held in memory is written.
TEST(AnswerSpool, WriteAnswerFileDeliversEitherKind) {
  testing::TempFolder box;
  for (const std::uint64_t hold : {std::uint64_t{100}, std::uint64_t{3}}) {
    const fs::path request = box.write("Q.IN", "request");
    AnswerSpool spool(answer_spool_path(box.path()), hold, {});
    ASSERT_TRUE(spool.append(bytes_of("the whole answer")));
    ASSERT_TRUE(write_answer_file(*hold_request(box.path(), request), spool));
    EXPECT_EQ(read_text(box.path() / "Q.OUT"), "the whole answer") << hold;
    EXPECT_FALSE(fs::exists(request));
    EXPECT_FALSE(fs::exists(box.path() / "Q.ANS"));
  }
}

// The box's own spool names: none seen tells another, and one a client holds beforehand (a
// folder there) sends the answer, or its copy, to another fresh name instead of failing it.
TEST(AnswerSpool, SpoolNamesAreUnforeseeableAndATakenOneIsPassedOver) {
  testing::TempFolder box;
  std::set<std::string> tokens;
  std::set<std::string> heads;
  for (int i = 0; i < 64; ++i) {
    const fs::path path = answer_spool_path(box.path());
    ASSERT_TRUE(is_answer_spool(box.path(), path));
    // What lies between the server's prefix and the extension is new each time, its first half
    // too: no part of it stays from name to name.
    const std::string name = path.filename().string();
    const std::size_t start = name.find('-') + 1;
    const std::string token = name.substr(start, name.rfind('.') - start);
    EXPECT_TRUE(tokens.insert(token).second) << name;
    EXPECT_TRUE(heads.insert(token.substr(0, token.size() / 2)).second) << name;
  }

  const fs::path taken = answer_spool_path(box.path());
  fs::create_directories(taken / "x");
  AnswerSpool spool(taken, 2, {});
  ASSERT_TRUE(spool.append(bytes_of("a long answer"))) << spool.failure()->message;
  ASSERT_TRUE(spool.finish_file(false));
  EXPECT_NE(spool.file(), taken);
  EXPECT_TRUE(is_answer_spool(box.path(), spool.file()));
  EXPECT_EQ(read_text(spool.file()), "a long answer");
  auto copied = copy_file_fresh(spool.file(), taken, false);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_NE(copied->file, taken);
  EXPECT_EQ(read_text(copied->file), "a long answer");
  EXPECT_TRUE(fs::is_directory(taken / "x"));

  // A name that is not the server's own is never exchanged: a folder there fails the answer.
  fs::create_directories(box.path() / "R.ANS" / "x");
  AnswerSpool named(box.path() / "R.ANS", 2, {});
  EXPECT_FALSE(named.append(bytes_of("a long answer")));
}

// A spool of the box's own draws its name when the answer first goes to its file, not before:
// an answer held in memory to the end draws none and leaves the box as it was, and every file it
// makes (after a clear too, and for an answer kept in its file whole) has a fresh name.
TEST(AnswerSpool, ASpoolInTheBoxNamesItsFileOnlyWhenTheAnswerGoesThere) {
  testing::TempFolder box;
  const auto entries = [&] {
    return std::distance(fs::directory_iterator(box.path()), fs::directory_iterator());
  };
  std::set<fs::path> names;
  {
    AnswerSpool spool(AnswerSpool::InBox{box.path()}, 4, {});
    ASSERT_TRUE(spool.append(bytes_of("0123")));
    EXPECT_FALSE(spool.on_disk());
    EXPECT_TRUE(spool.file().empty()) << "no name is drawn for an answer in memory";
    EXPECT_EQ(entries(), 0);
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(spool.append(bytes_of("456789"))) << spool.failure()->message;
      ASSERT_TRUE(spool.on_disk());
      EXPECT_TRUE(is_answer_spool(box.path(), spool.file())) << spool.file();
      EXPECT_TRUE(names.insert(spool.file()).second) << "a name seen before: " << spool.file();
      const fs::path made = spool.file();
      spool.clear();
      EXPECT_FALSE(fs::exists(made));
      ASSERT_TRUE(spool.append(bytes_of("0123")));
    }
    ASSERT_TRUE(spool.keep_in_file(false));
    EXPECT_TRUE(is_answer_spool(box.path(), spool.file()));
    EXPECT_TRUE(names.insert(spool.file()).second) << spool.file();
    EXPECT_EQ(read_text(spool.file()), "0123");
    spool.close_file();
  }
  EXPECT_EQ(entries(), 1) << "only the kept answer stays";
  {
    AnswerSpool held(AnswerSpool::InBox{box.path()}, 64, {});
    ASSERT_TRUE(held.append(bytes_of("a short answer")));
    EXPECT_TRUE(held.file().empty());
  }
  EXPECT_EQ(entries(), 1);
}

// A client that takes the spool's name in the box away before the answer is moved beside the
// request (a file of its own of the same length put there, the name removed, a folder made
// there) never has what it put go out, and never takes the answer away: the bytes the spool
// wrote go out from the spool's own file.
TEST(AnswerSpool, WhatAClientPutsUnderTheSpoolsNameNeverGoesOut) {
  struct Case {
    const char* what;
    void (*take)(testing::TempFolder& box, const fs::path& spool);
  };
  // Windows refuses each of them while the server holds the file open; what is tried is the same.
  const Case cases[] = {
      {"swapped",
       [](testing::TempFolder& box, const fs::path& spool) {
         std::error_code refused;
         fs::rename(box.write("forged", "FORGED ANSWER!!"), spool, refused);
       }},
      {"removed",
       [](testing::TempFolder&, const fs::path& spool) {
         std::error_code refused;
         fs::remove(spool, refused);
       }},
      {"a folder",
       [](testing::TempFolder&, const fs::path& spool) {
         std::error_code refused;
         fs::remove(spool, refused);
         fs::create_directories(spool / "x", refused);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder box;
    const fs::path request = box.write("Q.IN", "request");
    AnswerSpool spool(answer_spool_path(box.path()), 2, {});
    ASSERT_TRUE(spool.append(bytes_of("the true answer")));
    ASSERT_TRUE(spool.finish_file(false));
    c.take(box, spool.file());
    auto held = hold_request(box.path(), request);
    ASSERT_TRUE(held);
    const Status written = write_answer_file(*held, spool);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_text(box.path() / "Q.OUT"), "the true answer");
    EXPECT_FALSE(fs::exists(box.path() / "Q.ANS"));
    EXPECT_FALSE(fs::exists(request));
  }
}

}  // namespace
}  // namespace qor

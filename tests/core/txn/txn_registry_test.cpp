#include "core/txn/txn_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_fixture.hpp"
#include "core/txn/txn_folder.hpp"
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/hash.hpp"
#include "support/held_answers.hpp"
#include "support/txn_probe.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using txn_testing::read_text;
using txn_testing::TxnFixture;

TEST(TxnRegistryHashTest, Fnv1a64KnownValues) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& [text, hash] : cases) EXPECT_EQ(fnv1a64(as_bytes(text)), hash) << text;
}

// The registry outlives the server that wrote it: its lines are what a later recovery reads.
TEST_F(TxnFixture, RegistryLinesAsWritten) {
  write_data("A.DAT", "old A");
  RequestTxn txn = begin("sub/r.IN", "x");
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "B C.DAT").has_value());
  ASSERT_TRUE(add_page_snapshot(txn.txn_dir, data()).has_value());
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
  const std::string id = txn.txn_dir.filename().string();
  EXPECT_EQ(read_text(data() / kTxnRegistryName),
            fmt::format("N {0} 1 {1:016x} sub/r.IN\n"
                        "K {0} 0 1 5 ac42a6a01273dcbb A.DAT\n"
                        "K {0} 1 0 0 0000000000000000 B%20C.DAT\n"
                        "K {0} 2 P 0 0000000000000000 EXTRD.DAT\n"
                        "R {0} 6 e2e19bb35d2a8fee\n",
                        id, xxh3_64(as_bytes("x"))));
  // The copies lie beside the registry, none in the box.
  EXPECT_EQ(read_text(data() / kTxnCopiesDirName / id / "00000000"), "old A");
  EXPECT_FALSE(platform::entry_exists(txn.txn_dir / "BACKUP"));
}

// Every byte a name may hold comes back as it was, and no encoded name holds a blank or a byte
// that could end a registry line.
TEST(TxnRegistryNameTest, EncodedNamesComeBackAsTheSameBytes) {
  std::string every;
  for (int b = 1; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sub/R.IN", "sub/R.IN"},
      {"a b.IN", "a%20b.IN"},
      {"Z\nT a x\nQ.IN", "Z%0AT%20a%20x%0AQ.IN"},
      {"cr\r.IN", "cr%0D.IN"},
      {"\x01\x1f\x7f.IN", "%01%1F%7F.IN"},
      {"\x8f\xa8\xe1.IN", "%8F%A8%E1.IN"},  // Cp866, not UTF-8
      {"\xd0\x9f.IN", "%D0%9F.IN"},         // UTF-8
      {"IV02\\X.IN", "IV02\\X.IN"},
      {"100%.IN", "100%25.IN"},
      {std::string(300, '\xff'),
       [] {
         std::string t;
         for (int i = 0; i < 300; ++i) t += "%FF";
         return t;
       }()},
  };
  for (const auto& [name, encoded] : cases) {
    EXPECT_EQ(encode_registry_name(name), encoded);
    EXPECT_EQ(decode_registry_name(encoded), name) << encoded;
  }
  const std::string all = encode_registry_name(every);
  EXPECT_EQ(all.find_first_of(std::string(" \n\r\0", 4)), std::string::npos);
  EXPECT_EQ(decode_registry_name(all), every);
}

// A text that is no encoding's output names nothing: each name has one encoded form.
TEST(TxnRegistryNameTest, TextsNoEncodingMakesAreRefused) {
  for (const std::string text :
       {"", "%", "%4", "a%4", "%41", "%0a", "%G0", "%00", "a b", "a\tb", "\xff", "%%25"}) {
    EXPECT_FALSE(decode_registry_name(text).has_value()) << text;
  }
}

// A request's name, whatever bytes it holds, is one record's field: it registers one folder under
// its exact bytes, and nothing a name holds makes a record of its own.
TEST_F(TxnFixture, RequestNamesRegisterAsTheirExactBytes) {
  const std::vector<std::string> names = {
#ifndef _WIN32  // where a name is bytes
      "Z\nT a x\nB a 0 P 0 0000000000000000 /etc/passwd\nQ.IN",
      "cr\r.IN",
      "\x01\x02ctl.IN",
      "\x8f\xa8\xe1\xec\xac\xae.IN",
      "IV02\\X.IN",
#endif
      "a b %41.IN",
      "sub/" + std::string(200, 'L') + ".IN",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    RequestTxn txn = begin(name, "x");
    EXPECT_EQ(txn.name, name);
    EXPECT_EQ(txn.txn_dir.filename().string(), txn_folder_id(name, as_bytes("x")));
    auto found = find_txn_registration(data(), txn.txn_dir);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->request, name);
    EXPECT_TRUE((*found)->exact);
    EXPECT_EQ(request_path_of(box(), (*found)->request), box() / fs::path(name));
    const std::string text = read_text(data() / kTxnRegistryName);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_FALSE(find_txn_registration(data(), box() / ".QOR_TXN/a")->has_value());
    ASSERT_TRUE(txn_discard(txn.txn_dir, data()).has_value());
  }
}

// A settled request is known by its name's exact bytes and the stamp of its file: the same name
// with another stamp, or another name, is a new request. The record is written once.
TEST_F(TxnFixture, SettledRequestsByNameAndStamp) {
  const std::string name = "sub/\x8f\nX.IN";
  const platform::FileStamp stamp{{3, 4}, 5, {-6, 7}};
  ASSERT_TRUE(register_settled_request(data(), name, stamp).has_value());
  ASSERT_TRUE(register_settled_request(data(), name, stamp).has_value());
  begin("other.IN", "y");  // the registry written again for a folder
  EXPECT_NE(read_text(data() / kTxnRegistryName).find("S 3 4 5 -6 7 sub/%8F%0AX.IN\n"),
            std::string::npos)
      << read_text(data() / kTxnRegistryName);
  auto settled = qor::testing::settled_in_registry(data());
  ASSERT_TRUE(settled.has_value());
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_TRUE(is_settled_request(*settled, name, stamp));
  platform::FileStamp later = stamp;
  later.modified.nanoseconds += 1;
  EXPECT_FALSE(is_settled_request(*settled, name, later));
  EXPECT_FALSE(is_settled_request(*settled, "sub/\x8f\rX.IN", stamp));
}

// Records before the T of their id count for nothing, a later copy record of a line replaces the
// earlier one, each record's letter says its hash, and a line that does not parse is passed over.
TEST_F(TxnFixture, RegistryLinesThatDoNotParseAreIgnored) {
  ASSERT_TRUE(platform::write_file(data() / kTxnRegistryName,
                                   "B one 0 1 1 0000000000000001 before its T\n"
                                   "T one sub/r.IN\n"
                                   "F one 2 1 5 00000000000000ff B C.DAT\n"
                                   "B one 0 1 3 0000000000000003 replaced\n"
                                   "B one 0 0 0 0000000000000000 A.DAT\n"
                                   "B one 1 X 0 0000000000000000 bad flag\n"
                                   "B one 3 1 5 zz bad hash\n"
                                   "B one 4 1 5 00000000000000ff\n"
                                   "X one 5 1 5 00000000000000ff unknown letter\n"
                                   "C one 6 00000000000000aa\n"
                                   "T two other.IN\n"
                                   "R two 1 0000000000000002 trailing\n"
                                   "A two 1 zz\n"
                                   "garbage\n"
                                   "T\n"
                                   "T three third.IN\n"
                                   "A three 7 00000000000000bb\n"
                                   "T four fourth.IN\n"
                                   "R four 8 00000000000000cc\n")
                  .has_value());
  auto one = find_txn_registration(data(), box() / ".QOR_TXN/one");
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->request, "sub/r.IN");
  const std::vector<TxnRegistration::Copy> expected = {
      {0, SnapshotFlag::kAbsent, 0, 0, "A.DAT", RecordHash::kXxh3},
      {2, SnapshotFlag::kExisted, 5, 0xff, "B C.DAT", RecordHash::kFnv1a}};
  ASSERT_EQ((*one)->copies.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = (*one)->copies[i];
    EXPECT_EQ(got.index, expected[i].index);
    EXPECT_EQ(got.flag, expected[i].flag) << got.index;
    EXPECT_EQ(got.size, expected[i].size) << got.index;
    EXPECT_EQ(got.hash, expected[i].hash) << got.index;
    EXPECT_EQ(got.path, expected[i].path) << got.index;
    EXPECT_EQ(got.kind, expected[i].kind) << got.index;
  }
  EXPECT_EQ((*one)->response, (RegisteredAnswer{6, 0xaa, RecordHash::kFnv1a}));

  auto two = find_txn_registration(data(), box() / ".QOR_TXN/two");
  ASSERT_TRUE(two.has_value() && two->has_value());
  EXPECT_EQ((*two)->request, "other.IN");
  EXPECT_TRUE((*two)->copies.empty());
  EXPECT_FALSE((*two)->response.has_value());

  auto three = find_txn_registration(data(), box() / ".QOR_TXN/three");
  ASSERT_TRUE(three.has_value() && three->has_value());
  EXPECT_EQ((*three)->response, (RegisteredAnswer{7, 0xbb, RecordHash::kRetired}));
  auto four = find_txn_registration(data(), box() / ".QOR_TXN/four");
  ASSERT_TRUE(four.has_value() && four->has_value());
  EXPECT_EQ((*four)->response, (RegisteredAnswer{8, 0xcc, RecordHash::kXxh3}));

  auto none = find_txn_registration(data(), box() / ".QOR_TXN/five");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// The D record holds the stamp of the answer file about to go out; it survives the rewrites of
// the registry by other folders, and a D record that does not parse is passed over.
TEST_F(TxnFixture, DeliveringMarkLinesAsWrittenAndRead) {
  RequestTxn txn = begin("r.IN", "x");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
  tmp_.write("box/r.OUT/in-the-way", "");  // the finish stops before the answer is out
  ASSERT_FALSE(txn_finish_saved(txn, data(), as_bytes("answer")).has_value());
  auto info = platform::link_info(box() / "r.ANS");
  ASSERT_TRUE(info.has_value());
  const platform::FileStamp stamp = info->stamp();
  begin("s.IN", "y");  // another folder: the registry is written again
  const std::string id = txn.txn_dir.filename().string();
  const std::string line = fmt::format("D {} {} {} 6 {} {}\n", id, stamp.id.volume, stamp.id.file,
                                       stamp.modified.seconds, stamp.modified.nanoseconds);
  EXPECT_NE(read_text(data() / kTxnRegistryName).find(line), std::string::npos)
      << read_text(data() / kTxnRegistryName);
  auto found = find_txn_registration(data(), txn.txn_dir);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_TRUE((*found)->delivering == stamp);

  ASSERT_TRUE(platform::write_file(data() / kTxnRegistryName,
                                   "D one 1 2 3 4 5\n"
                                   "T one r.IN\n"
                                   "T two s.IN\n"
                                   "D two 1 2 3 4 1000000000\n"
                                   "T three t.IN\n"
                                   "D three 1 2 3 4\n"
                                   "T four u.IN\n"
                                   "D four 7 8 9 -10 11\n")
                  .has_value());
  for (const char* name : {"one", "two", "three"}) {
    auto registration = find_txn_registration(data(), box() / ".QOR_TXN" / name);
    ASSERT_TRUE(registration.has_value() && registration->has_value()) << name;
    EXPECT_FALSE((*registration)->delivering.has_value()) << name;
  }
  auto four = find_txn_registration(data(), box() / ".QOR_TXN/four");
  ASSERT_TRUE(four.has_value() && four->has_value());
  EXPECT_TRUE((*four)->delivering == (platform::FileStamp{{7, 8}, 9, {-10, 11}}));
}

TEST_F(TxnFixture, UnreadableRegistryIsAnError) {
  fs::create_directories(data() / kTxnRegistryName);
  EXPECT_FALSE(find_txn_registration(data(), box() / ".QOR_TXN/one").has_value());
}

}  // namespace
}  // namespace qor

#include "core/txn/txn_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_fixture.hpp"
#include "core/txn/txn_folder.hpp"
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"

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

// The answer hash tells apart answers that differ in one byte anywhere (in the words of every
// lane, in the high byte of a word, in the tail) or only in their length.
TEST(TxnRegistryHashTest, AnswerHashSeesEveryByte) {
  std::string text(103, 'x');
  std::set<std::uint64_t> hashes = {answer_hash(as_bytes(text)), answer_hash(as_bytes("")),
                                    answer_hash(as_bytes(text + '\0'))};
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string changed = text;
    changed[at] = static_cast<char>(changed[at] ^ (at % 2 ? 0x80 : 0x01));
    hashes.insert(answer_hash(as_bytes(changed)));
  }
  EXPECT_EQ(hashes.size(), text.size() + 3);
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
            fmt::format("T {0} sub/r.IN\n"
                        "F {0} 0 1 5 0156caa34cdd3e39 A.DAT\n"
                        "F {0} 1 0 0 0000000000000000 B C.DAT\n"
                        "F {0} 2 P 0 0000000000000000 EXTRD.DAT\n"
                        "A {0} 6 e7c5b11510f2da96\n",
                        id));
}

// Records before the T of their id count for nothing, a later F of a line replaces the earlier
// one, and a line that does not parse is passed over.
TEST_F(TxnFixture, RegistryLinesThatDoNotParseAreIgnored) {
  ASSERT_TRUE(platform::write_file(data() / kTxnRegistryName,
                                   "F one 0 1 1 0000000000000001 before its T\n"
                                   "T one sub/r.IN\n"
                                   "F one 2 1 5 00000000000000ff B C.DAT\n"
                                   "F one 0 1 3 0000000000000003 replaced\n"
                                   "F one 0 0 0 0000000000000000 A.DAT\n"
                                   "F one 1 X 0 0000000000000000 bad flag\n"
                                   "F one 3 1 5 zz bad hash\n"
                                   "F one 4 1 5 00000000000000ff\n"
                                   "C one 6 00000000000000aa\n"
                                   "T two other.IN\n"
                                   "C two 1 0000000000000002 trailing\n"
                                   "A two 1 zz\n"
                                   "garbage\n"
                                   "T\n")
                  .has_value());
  auto one = find_txn_registration(data(), box() / ".QOR_TXN/one");
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->request, "sub/r.IN");
  struct Copy {
    std::uint64_t index;
    SnapshotFlag flag;
    std::uint64_t size;
    std::uint64_t hash;
    std::string path;
  };
  const std::vector<Copy> expected = {{0, SnapshotFlag::kAbsent, 0, 0, "A.DAT"},
                                      {2, SnapshotFlag::kExisted, 5, 0xff, "B C.DAT"}};
  ASSERT_EQ((*one)->copies.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = (*one)->copies[i];
    EXPECT_EQ(got.index, expected[i].index);
    EXPECT_EQ(got.flag, expected[i].flag) << got.index;
    EXPECT_EQ(got.size, expected[i].size) << got.index;
    EXPECT_EQ(got.hash, expected[i].hash) << got.index;
    EXPECT_EQ(got.path, expected[i].path) << got.index;
  }
  EXPECT_EQ((*one)->response, (RegisteredAnswer{6, 0xaa, true}));

  auto two = find_txn_registration(data(), box() / ".QOR_TXN/two");
  ASSERT_TRUE(two.has_value() && two->has_value());
  EXPECT_EQ((*two)->request, "other.IN");
  EXPECT_TRUE((*two)->copies.empty());
  EXPECT_FALSE((*two)->response.has_value());

  auto none = find_txn_registration(data(), box() / ".QOR_TXN/three");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(TxnFixture, UnreadableRegistryIsAnError) {
  fs::create_directories(data() / kTxnRegistryName);
  EXPECT_FALSE(find_txn_registration(data(), box() / ".QOR_TXN/one").has_value());
}

}  // namespace
}  // namespace qor

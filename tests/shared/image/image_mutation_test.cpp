// A plain mutation loop over the base image loader: sound images of a small state are changed
// byte by byte, cut, grown and given huge counts, and every result must be a result or an error,
// never a crash or an allocation the bytes cannot back (the sanitizer build would report both),
// and the trees must stay as they were unless the image was taken. The seed corpus of the fuzz
// target replays here too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "shared/image/base_image.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

AccountTree one_account_tree() {
  AccountNode root;
  root.parent = 0;
  root.record.set_opening_balance(12.5);
  return AccountTree(std::vector<AccountNode>{root});
}

CasTree one_node_kinds() { return CasTree(std::vector<CasNode>{CasNode{}}); }

const BaseImageStamp kStamp{kServerBanner, {2024, 11, 15}, std::nullopt};

// A state with something in every store.
AccountingState small_state() {
  AccountingState state = new_accounting_state();
  state.facts.prototypes = {{"ta"}, {"док", "Номер", "Сумма"}};
  const std::vector<FactImageValue> values = {FactValue{0x4029000000000000ULL}, std::string("текст")};
  EXPECT_TRUE(append_fact_from_image(state.facts, 1, 2023, 5, 6, 1, 't', values));
  EXPECT_TRUE(append_fact_from_image(state.facts, 2, 2023, 7, 1, 0, 0, {}));
  EXPECT_TRUE(set_extra_value(state.extra, "КУРС USD", "", 91.5, 0, 0));
  EXPECT_TRUE(set_extra_value(state.extra, "КУРС EUR", "сто", kNoNumber, 3, 4));
  EXPECT_TRUE(set_extra_value(state.extra, "КУРС EUR", "", 2.0, 5, 1));
  auto cells = std::make_shared<std::vector<CrossCell>>(2);
  (*cells)[0].debit_name = "10";
  (*cells)[0].credit_name = "20";
  (*cells)[1].debit_name = "10.1";
  (*cells)[1].credit_name = "20.1";
  (*cells)[1].links[0] = 0;
  restore_cross_matrix(state.cross, cells);
  state.extrd.emplace();
  key_index_insert(state.extrd->key_index, "A1", 1, std::nullopt);
  key_index_insert(state.extrd->key_index, "Ключ", 2, to_cp866_bytes("значение"));
  state.extrd->record_count = 2;
  state.posting.debit_text = "10";
  state.posting_text_map.emplace("k", "v");
  state.posting.month = 11;
  return state;
}

// A whole image of the small state for the data directory as it is now.
Bytes image_for(const fs::path& data_dir) {
  Bytes bytes;
  BaseImageWriter w(bytes);
  EXPECT_TRUE(w.write_bytes(to_cp866_bytes(kBaseImageMagic)));
  EXPECT_TRUE(w.write_u32(kBaseImageVersion));
  EXPECT_TRUE(w.write_string(kStamp.banner));
  for (std::uint32_t part : {2024U, 11U, 15U}) EXPECT_TRUE(w.write_u32(part));
  for (int m = 0; m < 12; ++m) EXPECT_TRUE(w.write_bool(false));
  auto files = list_base_files(data_dir);
  EXPECT_TRUE(files);
  EXPECT_TRUE(w.write_count(files->size()));
  for (const BaseFileEntry& e : *files) {
    EXPECT_TRUE(w.write_string(e.name));
    EXPECT_TRUE(w.write_u64(e.size));
    EXPECT_TRUE(w.write_i64(e.modified_ns));
  }
  const AccountTree accounts = one_account_tree();
  const CasTree kinds = one_node_kinds();
  const AccountingState state = small_state();
  EXPECT_TRUE(write_image_body(w, BaseImageSource{&accounts, &kinds, &state, {}, nullptr}));
  EXPECT_TRUE(w.write_checksum());
  return bytes;
}

// Runs the loader and the body decoder over the bytes; fails the test when a refused image
// changed the chart.
bool load_bytes(BytesView bytes, const fs::path& data_dir) {
  {
    BaseImageReader reader(bytes);
    (void)decode_base_image(reader);
  }
  AccountTree accounts = one_account_tree();
  CasTree kinds = one_node_kinds();
  const Bytes before = accounts.node(0).record.to_bytes();
  BaseImageReader reader(bytes);
  auto load = load_base_image_from(reader, data_dir, kStamp, accounts, kinds);
  const bool taken = load && std::holds_alternative<LoadedBaseImage>(*load);
  if (!taken) {
    EXPECT_EQ(accounts.node(0).record.to_bytes(), before);
  }
  return taken;
}

class ImageMutationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes extrd(512, 0);
    ASSERT_TRUE(platform::write_file(folder_.path() / "EXTRD.DAT", extrd));
    seed_ = image_for(folder_.path());
  }
  qor::testing::TempFolder folder_;
  Bytes seed_;
};

TEST_F(ImageMutationTest, SeedIsTaken) { EXPECT_TRUE(load_bytes(seed_, folder_.path())); }

TEST_F(ImageMutationTest, MutatedImagesEndInAResultOrAnError) {
  std::mt19937_64 random(20261216);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::uint32_t huge[] = {0xFFFFFFFF, 0x80000000, 0x10000, 65536, 1565, 0x7FFFFFFF};
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = seed_;
    for (int edits = 1 + static_cast<int>(pick(3)); edits > 0; --edits) {
      switch (pick(5)) {
        case 0:
          bytes[pick(bytes.size())] ^= static_cast<Byte>(1 + pick(255));
          break;
        case 1:
          bytes.resize(pick(bytes.size()));
          break;
        case 2:
          bytes.insert(pick(bytes.size() + 1), 1 + pick(8), static_cast<Byte>(pick(256)));
          break;
        case 3: {
          if (bytes.size() < 4) break;
          const std::size_t at = pick(bytes.size() - 3);
          const std::uint32_t v = huge[pick(std::size(huge))];
          for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<Byte>(v >> (8 * i));
          break;
        }
        default:
          if (!bytes.empty()) bytes.erase(pick(bytes.size()), 1);
      }
      if (bytes.empty()) break;
    }
    taken += load_bytes(bytes, folder_.path()) ? 1 : 0;
  }
  // Most changes must be noticed; a few land on the values of the stores.
  EXPECT_LT(taken, 600);
}

// The seeds of the fuzz target: each loads to a result or an error.
TEST_F(ImageMutationTest, FuzzCorpusReplays) {
  const fs::path corpus = fs::path(QOR_TEST_SOURCE_DIR) / "fuzz" / "corpus" / "base_image";
  // Writes the seeds anew (for an empty data directory, as the fuzz target uses) when asked.
  if (std::getenv("QOR_WRITE_IMAGE_SEEDS") != nullptr) {
    qor::testing::TempFolder empty;
    const Bytes whole = image_for(empty.path());
    ASSERT_TRUE(platform::write_file(corpus / "whole_image", whole));
    ASSERT_TRUE(platform::write_file(corpus / "magic_only", to_cp866_bytes("QOR1")));
    Bytes version = whole;
    version[4] = 6;
    ASSERT_TRUE(platform::write_file(corpus / "version_6", version));
    BaseImageReader probe(whole);
    ASSERT_TRUE(probe.read_bytes(8));
    ASSERT_TRUE(probe.read_string());
    ASSERT_TRUE(probe.read_bytes(24));
    const auto files = probe.read_count(20);
    ASSERT_TRUE(files);
    for (std::uint32_t i = 0; i < *files; ++i) {
      ASSERT_TRUE(probe.read_string());
      ASSERT_TRUE(probe.read_bytes(16));
    }
    ASSERT_TRUE(platform::write_file(corpus / "body_only",
                                     BytesView(whole).substr(whole.size() - probe.bytes_left())));
  }
  std::size_t seeds = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    auto bytes = platform::read_file(entry.path());
    ASSERT_TRUE(bytes);
    (void)load_bytes(*bytes, folder_.path());
    ++seeds;
  }
  EXPECT_GE(seeds, 3U);
}

}  // namespace
}  // namespace qor

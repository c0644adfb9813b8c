// Every byte of a real image flipped in turn. As written, each such image is refused, or (where a
// flip meant nothing) serves the balances of a cold start. With its checksum made right again the
// range checks are what stands between the flip and the running server: whatever is taken must
// then serve an operation of another month and its rebuild without stopping the server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "server/image_fixture.hpp"
#include "shared/banner.hpp"
#include "shared/image/base_image.hpp"
#include "shared/posting/posting.hpp"
#include "support/image_seal.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// Balances, turnovers and cross sums of accounts and pairs, and an extra parameter.
const std::vector<std::string> kExpressions = {
    "[BA('10.1',1)]", "[EA('10.1',11)]",       "[OD('10.1',1,11)]", "[OK('20.1',1,11)]",
    "[EA(20,11)]",    "[OD(10,11,11)]",        "[BA(20,11)]",       "[AP('10.1','20.1',11)]",
    "[AP(20,10,11)]", "[MP('20.1','10.1',4)]", "[EP('10.1',1,11)]"};

class ImageFlipTest : public ImageBaseTest {
 protected:
  // A base as small as shows every section: two accounts with a sub-account each, two kinds,
  // a dozen operations, a fact, an extra parameter and EXTRD.DAT records; the sweep loads the
  // image once per byte.
  void SetUp() override {
    base_.year = 2024;
    base_.users = {{"CLERK", "K1", {"E", "P", "T ·ALL·"}}};
    base_.accounts = {{"10", "Касса", 0.0, {{"10.1", "Рубли", 3.5, {}}}},
                      {"20", "Банк", 0.0, {{"20.1", "Счет", 8.0, {}}}}};
    base_.operation_kinds = {cas_kind("K1", {"10.1 20.1"}), cas_kind("K2", {"20.1 10.1"})};
    for (int i = 0; i < 12; ++i) {
      base_.operations.push_back(
          {1 + i % 11, 1 + i, {i % 2 == 0 ? "K1" : "K2"}, 1.5 * (i + 1), "оп", "КЛ", 0});
    }
    ASSERT_TRUE(write_test_base(base_, data()));
    ASSERT_TRUE(platform::write_file(data() / "PROTO.RPT", to_cp866_bytes("док % Номер %\r\n")));
    ASSERT_TRUE(platform::write_file(data() / "FACTS.B", to_cp866_bytes("01.02.2023\nN=12.5\n\n")));
    ASSERT_TRUE(platform::write_file(data() / "EXTRA.B", to_cp866_bytes("КУРС N=91.5\n")));
    ASSERT_TRUE(platform::write_file(
        data() / "EXTRD.DAT",
        extrd_record("A1 N= 5.00000000000000e+000") + extrd_record("Текст S=значение")));
    BasicDispatcher first = rebuilt();
    ASSERT_EQ(save_base_image(first).outcome, ImageSave::kWritten);
    image_ = *platform::read_file(image());
    ASSERT_TRUE(platform::remove_file(image()));
    cold_ = answers(first);
    probe_.emplace(dispatcher());
    for (const auto& entry : std::filesystem::directory_iterator(data())) {
      if (entry.is_regular_file()) {
        files_.push_back(
            {entry.path(), *platform::read_file(entry.path()), entry.last_write_time()});
      }
    }
  }

  // The base as it was when the image was written: what an operation changed is put back, with
  // its time, so that the next image still fits the base.
  void put_base_back() {
    for (const SavedFile& f : files_) {
      if (platform::read_file(f.path).value_or(Bytes()) != f.bytes) {
        ASSERT_TRUE(platform::write_file(f.path, f.bytes));
      }
      std::filesystem::last_write_time(f.path, f.time);
    }
  }
  std::filesystem::path image() const { return data() / "_BASEIMG_.QOR"; }

  Lines answers(BasicDispatcher& d) {
    Lines lines;
    for (const std::string& expression : kExpressions) {
      const Lines answer = e(d, expression);
      lines.insert(lines.end(), answer.begin(), answer.end());
    }
    return lines;
  }

  // Whether the loader takes the bytes, asked of a chart and kinds of their own.
  bool taken(BytesView bytes) {
    AccountTree accounts = *probe_->knowledge.accounts;
    CasTree kinds = *probe_->knowledge.cas_tree;
    BaseImageReader reader(bytes);
    const BaseImageStamp stamp{kServerBanner, *probe_->settings.working_date,
                               probe_->settings.factmonths};
    auto load = load_base_image_from(reader, data(), stamp, accounts, kinds);
    return load && std::holds_alternative<LoadedBaseImage>(*load);
  }

  // A start of the server on the bytes: the dispatcher that restore_base_image leaves.
  BasicDispatcher started_from(const Bytes& bytes) {
    EXPECT_TRUE(platform::write_file(image(), bytes));
    BasicDispatcher d = dispatcher();
    EXPECT_EQ(restore_base_image(d).outcome, ImageRestore::kLoaded);
    (void)platform::remove_file(image());
    return d;
  }

  struct SavedFile {
    std::filesystem::path path;
    Bytes bytes;
    std::filesystem::file_time_type time;
  };
  std::vector<SavedFile> files_;
  Bytes image_;
  Lines cold_;
  std::optional<BasicDispatcher> probe_;  // its trees are copied for every load
};

TEST_F(ImageFlipTest, EveryFlippedByteIsRefusedOrServesTheColdBalances) {
  ASSERT_TRUE(taken(image_));
  std::size_t refused = 0;
  for (std::size_t at = 0; at < image_.size(); ++at) {
    Bytes bytes = image_;
    bytes[at] ^= 0xFF;
    if (!taken(bytes)) {
      ++refused;
      continue;
    }
    BasicDispatcher d = started_from(bytes);
    ASSERT_EQ(answers(d), cold_) << "byte " << at << " of " << image_.size();
  }
  EXPECT_EQ(refused, image_.size()) << "the checksum covers every byte";
}

// What a following operation and its rebuild do to every account and cell, done directly: the
// month switches and the sums of every month, the adds through the cells' links.
void use_every_balance(LoadedBaseImage& loaded, AccountTree& accounts) {
  CrossMatrix& cross = loaded.state.cross;
  for (std::uint64_t cell = 0; cell < cross.cell_count(); ++cell) {
    const CrossCell& c = cross.cells()[cell];
    (void)cross_cell_sum(cross, c.debit_name, c.credit_name, 0, 12);
    cross_cell_add(cross, cell, 3, 1.0);
  }
  for (std::uint64_t month = 1; month <= 12; ++month) switch_cross_month(cross, month);
  for (std::size_t index = 0; index < accounts.node_count(); ++index) {
    const AccountNode& node = accounts.node(index);
    for (int month = 0; month <= 12; ++month) (void)account_rest(node, month);
    (void)debit_turnover(node, 1, 12);
    (void)credit_turnover(node, 1, 12);
    for (int param = 1; param <= 9; ++param)
      (void)extra_param_value(&accounts, node.code, 12, param);
    switch_account_month(accounts, index, 3);
  }
}

TEST_F(ImageFlipTest, WithTheChecksumMadeRightWhateverIsTakenKeepsServing) {
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (std::size_t at = 0; at + kImageChecksumBytes < image_.size(); ++at) {
    Bytes bytes = image_;
    bytes[at] ^= 0xFF;
    qor::testing::reseal_image(bytes);
    AccountTree accounts = *probe_->knowledge.accounts;
    CasTree kinds = *probe_->knowledge.cas_tree;
    BaseImageReader reader(bytes);
    const BaseImageStamp stamp{kServerBanner, *probe_->settings.working_date,
                               probe_->settings.factmonths};
    auto load = load_base_image_from(reader, data(), stamp, accounts, kinds);
    if (!load || !std::holds_alternative<LoadedBaseImage>(*load)) {
      ++refused;
      continue;
    }
    use_every_balance(std::get<LoadedBaseImage>(*load), accounts);
    // A sample, the same every run, goes the whole way: a start on the image, an operation of
    // another month (its rebuild switches every account and cell from the month it holds) and E.
    if (++accepted % 499 != 1) continue;
    BasicDispatcher d = started_from(bytes);
    ASSERT_TRUE(dispatch_request(d, directive_table(),
                                 testing::test_request(d, "CLERK", "K1", "O MC=3 DC=5 7 ·K1·")))
        << "byte " << at;
    EXPECT_EQ(answers(d).size(), kExpressions.size()) << "byte " << at;
    put_base_back();
  }
  // Amounts, texts and counters are taken as they are; months, masks, links and the chart's
  // fields are not.
  EXPECT_GT(accepted, 0U);
  EXPECT_GT(refused, 0U);
}

}  // namespace
}  // namespace qor

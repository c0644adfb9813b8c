// The box and data directory the tests of the request transaction modules share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/txn/txn_folder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "support/file_text.hpp"

namespace qor::txn_testing {

namespace fs = std::filesystem;
using qor::testing::TempFolder;

// The file's text, or "<missing>".
inline std::string read_text(const fs::path& path) {
  return testing::read_text_or_missing(path);
}

// A box with its data directory and one request, as the transport leaves them.
class TxnFixture : public ::testing::Test {
 protected:
  fs::path box() const { return tmp_.path() / "box"; }
  fs::path data() const { return tmp_.path() / "data"; }

  void SetUp() override {
    fs::create_directories(box());
    fs::create_directories(data());
  }

  // Writes the request and opens its transaction folder.
  RequestTxn begin(std::string_view name, std::string_view content) {
    const fs::path request = tmp_.write("box/" + std::string(name), content);
    auto txn = txn_dir_path(box(), request, as_bytes(content));
    EXPECT_TRUE(txn.has_value());
    EXPECT_TRUE(txn_begin(*txn, box(), data()).has_value());
    return *txn;
  }

  void write_data(std::string_view name, std::string_view content) {
    tmp_.write("data/" + std::string(name), content);
  }
  std::string data_text(std::string_view name) const { return read_text(data() / name); }

  TempFolder tmp_;
};

}  // namespace qor::txn_testing

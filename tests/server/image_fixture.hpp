// A small base for the tests of the base image: four accounts with sub-accounts, three kinds
// (one of them posting an extra parameter), sixty operations over eleven months, fact prototypes,
// facts, extra parameters and EXTRD.DAT records; and dispatchers built over it as the engine
// builds them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "server/engine_run.hpp"
#include "server/image_handover.hpp"
#include "shared/encoding.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {

// Writes a complete small base into a temporary folder before each test and builds dispatchers
// over it. SetUp fills base_, lets write_test_base lay it out under data(), then adds the
// prototype, fact, extra-parameter and EXTRD.DAT files itself. dispatcher() builds without
// computing balances; rebuilt() also runs the rebuild, so tests that need an accounting state
// start there, and e() puts one expression to either through the ordinary request path. A record
// from extrd_record is 256 bytes: a length byte, the CP866 text, then zeros, so the text must not
// exceed 255 bytes.
inline Bytes extrd_record(std::string_view text) {
  Bytes record(256, 0);
  const Bytes bytes = to_cp866_bytes(text);
  record[0] = static_cast<Byte>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), record.begin() + 1);
  return record;
}

class ImageBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.year = 2024;
    base_.users = {{"CLERK", "K1", {"E", "P", "T ·ALL·"}}};
    for (int a = 1; a <= 4; ++a) {
      TestAccount account{fmt::format("{}0", a), fmt::format("Счет {}", a), 0.0, {}};
      for (int s = 1; s <= 2; ++s) {
        // The amount 5a + s is different for every sub-account: 10.2 gets 7 and 30.2 gets 17, so a
        // mix-up of accounts shows in the figures.
        account.subaccounts.push_back(
            {fmt::format("{}0.{}", a, s), fmt::format("Субсчет {}", s), 5.0 * a + s, {}});
      }
      base_.accounts.push_back(account);
    }
    base_.operation_kinds = {cas_kind("K1", {"10.1 20.1"}), cas_kind("K2", {"30.2 40.1", "10.2 ="}),
                             cas_kind("K3", {"40.2 10.1"})};
    const char* kinds[] = {"K1", "K2", "K3"};
    for (int i = 0; i < 60; ++i) {
      // Months run 1 to 11, so December stays empty, and days 1 to 27, which exist in every month.
      // The last operation, i = 59, falls on day 6 of month 5 with kind K3 and amount 31.
      base_.operations.push_back(
          {1 + i % 11, 1 + i % 27, {kinds[i % 3]}, 0.5 * (i + 3), "оп", "КЛ", 0});
    }
    ASSERT_TRUE(write_test_base(base_, data()));
    ASSERT_TRUE(
        platform::write_file(data() / "PROTO.RPT", to_cp866_bytes("док % Номер % Сумма %\r\n")));
    ASSERT_TRUE(platform::write_file(
        data() / "FACTS.B",
        to_cp866_bytes("01.02.2023\nS=док\nN=12.5\nS=Поставка\n\n03.04.2023\nN=7\nN=-1\n")));
    ASSERT_TRUE(platform::write_file(data() / "EXTRA.B",
                                     to_cp866_bytes("КУРС USD N=91.5\nКУРС EUR S=сто\n")));
    Bytes extrd = extrd_record("A1 N= 5.00000000000000e+000");
    extrd += extrd_record("Текст S=значение");
    extrd += extrd_record("ZERO N= 0.00000000000000e+000");
    ASSERT_TRUE(platform::write_file(data() / "EXTRD.DAT", extrd));
  }

  std::filesystem::path data() const { return folder_.path() / "data"; }
  std::filesystem::path copy() const { return folder_.path() / "copy"; }

  BasicDispatcher dispatcher() { return dispatcher_of(data()); }
  BasicDispatcher dispatcher_of(const std::filesystem::path& dir) {
    auto built = testing::build_test_dispatcher(dir, {.working_date = {2024, 11, 15}});
    EXPECT_TRUE(built) << built.error().message;
    // The fixed date keeps the image's check of the working day independent of the day the tests
    // run.
    set_working_date(*built, server_fixed_date(2024, 11, 15));
    return std::move(*built);
  }

  BasicDispatcher rebuilt(const std::filesystem::path& dir = {}) {
    // An empty dir means data(); any other folder must already hold the files of a base.
    BasicDispatcher d = dispatcher_of(dir.empty() ? data() : dir);
    auto result = rebuild_balance_for_request(d, {});
    EXPECT_TRUE(result) << result.error().message;
    return d;
  }

  static std::vector<std::string> e(BasicDispatcher& d, const std::string& expression) {
    auto answer = dispatch_request(d, directive_table(),
                                   testing::test_request(d, "CLERK", "K1", "E " + expression));
    // A failed request becomes one marker line, so it differs from a real answer without the test
    // having to unpack the error.
    return answer ? answer->lines : std::vector<std::string>{"<failure>"};
  }

  qor::testing::TempFolder folder_;
  TestBase base_;
};

}  // namespace qor

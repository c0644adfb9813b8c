// The fixture of the transport's tests: a dispatcher over a base made here, its box watched and
// passed over as the server's loop passes over it, and the notices and request log lines it
// gives kept for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/test_users.hpp"
#include "core/transport/transport.hpp"
#include "platform/temp_folder.hpp"
#include "shared/bytes.hpp"
#include "shared/encoding.hpp"
#include "support/test_dispatcher.hpp"

namespace qor::testing {

// The request lines of the transport's tests, bytes as a client writes them; no line end, so
// that a test can write a request that ends in the middle of its line.
namespace box_lines {

// The Cp866 dot that parts a request line's fields.
inline const std::string kDot = "\xFA";

inline std::string cp866(std::string_view text) {
  return std::string(as_chars(to_cp866_bytes(text)));
}
// One request line in Cp866: user, key, header "h" and directive.
inline std::string req(std::string_view user, std::string_view key, std::string_view directive) {
  return std::string(user) + kDot + std::string(key) + kDot + "h" + kDot + cp866(directive);
}
inline std::string admin(std::string_view directive) { return req("admin", "K1", directive); }

}  // namespace box_lines

class BoxPassTest : public ::testing::Test {
 protected:
  // Writes `base`, serves it to ADMIN (key K1, an administrator) and CLERK (key K2) and watches
  // the box.
  void serve(const TestBase& base) {
    data_ = folder_.path() / "data";
    box_ = folder_.path() / "box";
    std::filesystem::create_directories(box_);
    intake_.watch(box_);
    ASSERT_TRUE(write_test_base(base, data_));
    auto built = build_test_dispatcher(
        data_, {.users = RightsTable{test_user("ADMIN", "K1", true), test_user("CLERK", "K2")}});
    ASSERT_TRUE(built) << built.error().message;
    d_ = std::move(*built);
    d_.services.notice_sink = [this](const std::string& notice) { notices_.push_back(notice); };
    d_.services.request_log_sink = [this](const RequestLogEntry& entry) { log_.push_back(entry); };
  }

  // One pass of the server's loop over the box; the requests it settled.
  std::size_t pass() {
    auto settled = transport_round(d_, box_, intake_, looks_);
    EXPECT_TRUE(settled) << settled.error().message;
    return settled ? *settled : 0;
  }

  TempFolder folder_;
  std::filesystem::path data_, box_;
  RequestIntake intake_;
  PassLooks looks_;  // what the passes look at again, kept from pass to pass
  BasicDispatcher d_;
  std::vector<std::string> notices_;
  std::vector<RequestLogEntry> log_;
};

}  // namespace qor::testing

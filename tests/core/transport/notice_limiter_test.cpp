#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/test_users.hpp"
#include "core/transport/transport.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/file_text.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecond = 1'000'000'000;

// A notice whose text changes at every try, as one naming a temporary or claim name does.
std::string changing(std::string_view request, int attempt) {
  return fmt::format(
      "Транспорт: не удалось создать {}.ANS: не удалось переименовать файл "
      "/box/.qor-{:016x}.TMP в {}.ANS: Is a directory — запрос {}.IN уходит в "
      "карантин",
      request, 0x9e3779b97f4a7c15ULL * static_cast<unsigned>(attempt + 1), request, request);
}

TEST(NoticeLimiter, OneNoticePerRequestAndKindHoweverItsTextChanges) {
  BasicDispatcher d;
  std::vector<std::string> logged;
  d.services.notice_sink = [&](const std::string& n) { logged.push_back(n); };
  const fs::path a = "/box/A.IN";
  const fs::path b = "/box/B.IN";
  const std::string moved = "Транспорт: запрос /box/A.IN перемещён в /box/A.BAD — разбор вручную";
  struct Step {
    fs::path request;
    std::string notice;
    std::int64_t at_s;
    bool logged;
  };
  const std::vector<Step> steps = {
      {a, changing("/box/A", 0), 100, true},
      {a, changing("/box/A", 1), 101, false},  // the same kind, another temporary name
      {a, moved, 101, true},                   // another kind of the same request
      {b, changing("/box/B", 2), 102, true},   // the same kind of another request
      {a, changing("/box/A", 3), 699, false},
      {a, changing("/box/A", 4), 700, true},  // 600 s after the last that went on
      {a, moved, 702, true},
  };
  std::size_t expected = 0;
  for (const Step& step : steps) {
    log_request_notice_at(d, step.request, std::nullopt, step.notice, step.at_s * kSecond);
    if (step.logged) ++expected;
    ASSERT_EQ(logged.size(), expected) << step.notice << " at " << step.at_s;
    if (step.logged) {
      EXPECT_EQ(logged.back(), step.notice);
    }
  }
  // A notice about no request keeps its text as its key, apart from every request's.
  log_notice_throttled_at(d, moved, 702 * kSecond);
  log_notice_throttled_at(d, moved, 703 * kSecond);
  EXPECT_EQ(logged.size(), expected + 1);
}

TEST(NoticeLimiter, KeepsABoundedNumberOfKeysTheOldestDroppedFirst) {
  BasicDispatcher d;
  std::size_t logged = 0;
  d.services.notice_sink = [&](const std::string&) { ++logged; };
  const auto request = [](std::size_t n) { return fs::path(fmt::format("/box/R{}.IN", n)); };
  constexpr std::size_t kRequests = 3 * NoticeLimiter::kMostKeys;
  for (std::size_t n = 0; n < kRequests; ++n) {
    log_request_notice_at(d, request(n), std::nullopt, changing("/box/R", static_cast<int>(n)), 1);
    ASSERT_LE(d.services.notice_limiter->keys(), NoticeLimiter::kMostKeys) << n;
  }
  EXPECT_EQ(logged, kRequests);
  // The latest keys are kept and hold their notices back; the first ones were let go.
  log_request_notice_at(d, request(kRequests - 1), std::nullopt, changing("/box/R", 0), 2);
  EXPECT_EQ(logged, kRequests);
  log_request_notice_at(d, request(0), std::nullopt, changing("/box/R", 0), 2);
  EXPECT_EQ(logged, kRequests + 1);
  EXPECT_EQ(d.services.notice_limiter->keys(), NoticeLimiter::kMostKeys);
}

TEST(NoticeLimiter, KindsOfNotices) {
  EXPECT_EQ(notice_kind(changing("/box/A", 0)), notice_kind(changing("/box/A", 7)));
  EXPECT_EQ(notice_kind("Реестр транзакций не очищен: нет места (осталось 12 байт)"),
            "Реестр транзакций не очищен: нет места (осталось # байт)");
  EXPECT_EQ(notice_kind("Транспорт: запрос C:\\box\\A.IN удалён"), "Транспорт: запрос # удалён");
  EXPECT_NE(notice_kind("Транспорт: запрос /box/A.IN удалён"),
            notice_kind("Транспорт: запрос /box/A.IN перемещён"));
}

std::string cp866(std::string_view text) { return std::string(as_chars(to_cp866_bytes(text))); }

// A request that can be neither answered nor set aside fails at every pass: its notices reach
// the log once, and none names the probe's temporary file.
TEST(NoticeLimiter, ARequestThatFailsAtEveryPassIsNoticedOnce) {
  testing::TempFolder folder;
  const fs::path data = folder.path() / "data";
  const fs::path box = folder.path() / "box";
  fs::create_directories(box / "X.ANS");
  fs::create_directories(box / "X.BAD" / "kept");
  TestBase base;
  base.accounts = {{"50", "Касса", 0.0, {}}};
  ASSERT_TRUE(write_test_base(base, data));
  auto built = testing::build_test_dispatcher(
      data, {.users = RightsTable{testing::test_user("ADMIN", "K1", true)}});
  ASSERT_TRUE(built) << built.error().message;
  BasicDispatcher& d = *built;
  std::vector<std::string> notices;
  d.services.notice_sink = [&](const std::string& n) { notices.push_back(n); };
  folder.write("box/X.IN", "ADMIN\xFAK1\xFAh\xFA" + cp866("V"));
  RequestIntake intake;
  PassLooks looks;
  intake.watch(box);
  for (int pass = 0; pass < 4; ++pass) {
    auto settled = transport_round(d, box, intake, looks);
    ASSERT_TRUE(settled) << settled.error().message;
    ASSERT_TRUE(fs::exists(box / "X.IN")) << ::testing::PrintToString(notices);
  }
  ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(notices);
  for (const std::string& notice : notices) {
    EXPECT_EQ(notice.find(".TMP"), std::string::npos) << notice;
    EXPECT_EQ(notice.find(".qor-"), std::string::npos) << notice;
  }
  EXPECT_NE(notices[0].find((box / "X.ANS").string()), std::string::npos) << notices[0];
}

// A box served by transport passes over a dispatcher whose notices are kept; every pass looks
// at the box as a server does after a start (its own intake), so that what holds a notice back
// is the limiter alone.
class NoticesOfABox : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box_);
    TestBase base;
    base.accounts = {{"50", "Касса", 0.0, {}}};
    ASSERT_TRUE(write_test_base(base, data_));
    auto built = testing::build_test_dispatcher(
        data_, {.users = RightsTable{testing::test_user("ADMIN", "K1", true)}});
    ASSERT_TRUE(built) << built.error().message;
    dispatcher_.emplace(std::move(*built));
    dispatcher_->services.notice_sink = [this](const std::string& n) { notices_.push_back(n); };
  }

  // A request `name` whose file has a second name in the box, so that it is refused and set
  // aside unrun.
  void write_linked_request(std::string_view name, std::string_view directive) {
    folder_.write(fmt::format("box/{}", name), "ADMIN\xFAK1\xFAh\xFA" + cp866(directive));
    fs::create_hard_link(box_ / name, box_ / "kept" / fmt::format("{}.{}", name, ++links_));
  }

  void pass() {
    RequestIntake intake;
    PassLooks looks;
    intake.watch(box_);
    auto settled = transport_round(*dispatcher_, box_, intake, looks);
    ASSERT_TRUE(settled) << settled.error().message;
  }

  std::size_t told(std::string_view words) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        notices_, [&](const std::string& n) { return n.find(words) != std::string::npos; }));
  }

  testing::TempFolder folder_;
  const fs::path data_ = folder_.path() / "data";
  const fs::path box_ = folder_.path() / "box";
  std::optional<BasicDispatcher> dispatcher_;
  std::vector<std::string> notices_;
  int links_ = 0;
};

// A station that reuses its request name is told of at each request: two files set aside under
// one name within the window are two quarantines in the log. One file that stays stuck (its
// NAME.BAD a folder that cannot be replaced) is told once, however often it is looked at.
TEST_F(NoticesOfABox, EachFileUnderANameIsToldAndAStuckOneOnce) {
  fs::create_directories(box_ / "kept");
  write_linked_request("ST.IN", "V");
  ASSERT_NO_FATAL_FAILURE(pass());
  ASSERT_FALSE(fs::exists(box_ / "ST.IN")) << ::testing::PrintToString(notices_);
  write_linked_request("ST.IN", "E 1+1");
  ASSERT_NO_FATAL_FAILURE(pass());
  ASSERT_FALSE(fs::exists(box_ / "ST.IN")) << ::testing::PrintToString(notices_);
  EXPECT_EQ(told("ST.IN не исполняется"), 2u) << ::testing::PrintToString(notices_);
  EXPECT_EQ(told("ST.IN перемещён в"), 2u) << ::testing::PrintToString(notices_);

  fs::create_directories(box_ / "X.BAD" / "kept");
  write_linked_request("X.IN", "V");
  for (int look = 0; look < 3; ++look) ASSERT_NO_FATAL_FAILURE(pass());
  ASSERT_TRUE(fs::exists(box_ / "X.IN"));
  EXPECT_EQ(told("X.IN не исполняется"), 1u) << ::testing::PrintToString(notices_);
  EXPECT_EQ(told("не удалось переместить"), 1u) << ::testing::PrintToString(notices_);
}

}  // namespace
}  // namespace qor

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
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
    log_request_notice_at(d, step.request, step.notice, step.at_s * kSecond);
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
    log_request_notice_at(d, request(n), changing("/box/R", static_cast<int>(n)), 1);
    ASSERT_LE(d.services.notice_limiter.keys(), NoticeLimiter::kMostKeys) << n;
  }
  EXPECT_EQ(logged, kRequests);
  // The latest keys are kept and hold their notices back; the first ones were let go.
  log_request_notice_at(d, request(kRequests - 1), changing("/box/R", 0), 2);
  EXPECT_EQ(logged, kRequests);
  log_request_notice_at(d, request(0), changing("/box/R", 0), 2);
  EXPECT_EQ(logged, kRequests + 1);
  EXPECT_EQ(d.services.notice_limiter.keys(), NoticeLimiter::kMostKeys);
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
  intake.watch(box);
  for (int pass = 0; pass < 4; ++pass) {
    auto settled = transport_round(d, box, intake);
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

}  // namespace
}  // namespace qor

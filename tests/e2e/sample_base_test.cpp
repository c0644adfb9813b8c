// The demo's round trip: the built qor-server serves the sample base of March and answers what
// scripts/demo asks and what a user tries next, so the demo and the README stay true.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "sample_base/sample_base.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

TEST(SampleBase, ServesTheDemoRoundTrip) {
  testing::TempFolder folder;
  const auto data = folder.path() / "data";
  const auto box = folder.path() / "box";
  const auto written = write_sample_base(data, {2024, 3, 15, 10, 0, 0});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 9u);  // three operations in each of January to March
  testing::ServerProcess server({data.string(), box.string(), "--date", "2024-03-15"},
                                folder.path() / "run");
  ASSERT_TRUE(testing::wait_for_state(data, "serving")) << server.err();

  // Cash desk 5001: 1500 opening, 500 in and 120 out every month; 5002 never moves.
  const auto line = [](std::string_view name, std::string_view amount) {
    return fmt::format("{:<20} {:>12}\r\n", name, amount);
  };
  struct Case {
    std::string user, key, directive, answer;
  };
  const std::vector<Case> cases = {
      {"ADMIN", "ADM", "V", std::string(kServerBanner) + "\r\n"},
      {"ADMIN", "XXX", "V", "E-03: доступ запpещен\r\n"},
      {"ADMIN", "ADM", "R OSTATKI",
       "Остатки кассы на конец месяца\r\n" + line("5001 Рубли", "2640.00") +
           line("5002 Валютная", "200.00") + line("Итого по кассе", "2840.00")},
      {"CLERK", "K1", "R OSTATKI", "E-03: нет пpава на запуск фоpмы OSTATKI\r\n"},
  };
  int count = 0;
  for (const Case& c : cases) {
    const auto answer = testing::ask_box(box, fmt::format("S{}", count++),
                                         testing::request_line(c.user, c.key, c.directive));
    ASSERT_TRUE(answer) << c.directive << ": no answer";
    EXPECT_EQ(cp866_to_string(*answer), c.answer) << c.user << " " << c.directive;
  }
  // The balance of January through E, and the January listing of J.
  const auto asked = [&](std::string_view directive) {
    const auto answer = testing::ask_box(box, fmt::format("S{}", count++),
                                         testing::request_line("ADMIN", "ADM", directive));
    return cp866_to_string(answer.value_or(Bytes()));
  };
  EXPECT_TRUE(asked("E [EA('5001',1)]").starts_with("      1880.")) << "E";
  const std::string listing = asked("J ALL 3 MC=1");
  EXPECT_NE(listing.find(" 3.01            500 Касса Приход"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(" 3.02 "), std::string::npos) << listing;
  EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace
}  // namespace qor

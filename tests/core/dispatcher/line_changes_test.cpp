// What a line did, as the dispatch records it: what it changed of what the base keeps, whether
// that needed a right its requester holds, and whether it asks for the update markers. The letter
// decides none of it: a refused P, "P !" and "P -" with the recount already off change nothing;
// a refused P that found the recount off switched it on, with no right; H and "H -" change
// nothing the base keeps; A's edit form and a further sub-account need no right, a first
// sub-account does; a client's program that stores an EXTRD value changed a file by its right.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kNothing = 0;

struct Case {
  std::string what;
  std::string user;  // ADMIN (every right), or NOBODY (none)
  std::string directive;
  bool recount_off;  // before the line; the balances are current then, or stale from March on
  std::uint8_t changed;
  bool by_right;
  bool markers;
  std::vector<std::string> program = {};  // the lines after a G
  bool stale_from_march = false;
};

class LineChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.users = {{"ADMIN", "K1", {"U", "P", "T ·ALL·", "R ALL", "D ALL"}}, {"NOBODY", "K2", {}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"60", "Расчеты", 0.0, {{"601", "Один", 0.0, {}}}}};
    base.operation_kinds = {cas_kind("Приход", {"50 60"})};
    base.operations = {{3, 15, {"Приход"}, 10.0, "своя", "NOBODY", 0},
                       {3, 2, {"Приход"}, 20.0, "чужая", "ADMIN", 0}};
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::write_file(data_ / "freeacnt", std::string_view()));
  }

  // The line dispatched alone by a dispatcher of its own, so that no case sees another's marks.
  LineChanges changes_of(const Case& c) {
    auto built = testing::build_test_dispatcher(data_);
    EXPECT_TRUE(built) << built.error().message;
    if (!built) return {};
    d_ = std::move(*built);
    d_.marks.recount_off = c.recount_off ? 1 : 0;
    d_.marks.balances_stale = 0;
    d_.marks.month_current.fill(1);
    if (c.stale_from_march) mark_stale_from_month(d_.marks, 3);
    DirectiveRequest request =
        testing::test_request(d_, c.user, c.user == "ADMIN" ? "K1" : "K2", c.directive);
    if (!c.program.empty()) {
      request.header.program_lines.emplace();
      for (const std::string& line : c.program) {
        request.header.program_lines->push_back(to_cp866_bytes(line));
      }
    }
    auto line = dispatch_line(d_, directive_table(), request, nullptr);
    EXPECT_TRUE(line) << line.error().message;
    return line ? line->changes : LineChanges{};
  }

  testing::TempFolder folder_;
  fs::path data_ = folder_.path() / "data";
  BasicDispatcher d_;
};

TEST_F(LineChangesTest, WhatALineDidDecidesNotItsLetter) {
  const std::vector<Case> cases = {
      {"a reading line", "NOBODY", "V", false, kNothing, false, false},
      // A refused P answers one line beginning with the recount's text and goes on.
      {"a refused P, the recount on", "NOBODY", "P MC=1", false, kNothing, false, false},
      {"a refused P, the recount off", "NOBODY", "P MC=1", true, kRecountFlag, false, false},
      {"P !", "NOBODY", "P !", false, kNothing, false, true},
      {"P - with the recount already off", "NOBODY", "P -", true, kNothing, false, false},
      {"P - with the recount on", "NOBODY", "P -", false, kRecountFlag, false, false},
      {"a P of the working date", "NOBODY", "P DC=15", false, kStaleness, false, true},
      {"a P of balances stale already",
       "NOBODY",
       "P DC=15",
       false,
       kNothing,
       false,
       true,
       {},
       true},
      {"a P of a past month by the month right", "ADMIN", "P MC=2", false, kStaleness, true, true},
      {"a P of a month before those stale already",
       "ADMIN",
       "P MC=2",
       false,
       kStaleness,
       true,
       true,
       {},
       true},
      {"a P of the requester's own operation of the working date", "NOBODY", "P KEY=CAAA-001",
       false, kStaleness, false, true},
      {"a P of another's operation by the right to it", "ADMIN", "P KEY=CAAA-001", false,
       kStaleness, true, true},
      {"H", "ADMIN", "H", false, kNothing, false, false},
      {"H -: the response cache is not what the base keeps", "ADMIN", "H -", false, kNothing, false,
       false},
      {"a lower-case o", "ADMIN", "o 5 ·Приход·", false, kDataFile, true, true},
      {"an A E that changes the chart", "NOBODY", "A E ·50·N2=·Наличные·", false, kChart, false,
       true},
      {"an A E that is refused", "NOBODY", "A E ·99·N2=·x·", false, kNothing, false, false},
      {"a further sub-account needs no right", "NOBODY", "A ·60·602·Два·", false, kChart, false,
       true},
      {"a first sub-account needs U and freeacnt", "ADMIN", "A ·50·501·Первый·", false, kChart,
       true, true},
      {"a G that stores an EXTRD value",
       "ADMIN",
       "G ·",
       false,
       kDataFile,
       true,
       false,
       {"x = [SED('k', 5)]"}},
      {"a G that stores nothing", "ADMIN", "G ·", false, kNothing, false, false, {"x = 1"}},
      {"W ON", "ADMIN", "W ON", false, kServerState, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LineChanges changes = changes_of(c);
    EXPECT_EQ(changes.changed, c.changed);
    EXPECT_EQ(changes.rightful(), c.changed != kNothing && c.by_right);
    EXPECT_EQ(changes.markers, c.markers);
  }
}

}  // namespace
}  // namespace qor

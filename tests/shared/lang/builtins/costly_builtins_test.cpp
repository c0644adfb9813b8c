// The built-ins whose work grows with the base rather than with their arguments (the sub-accounts
// of a balance, the history of an extra parameter, the tree of the operation kinds, the users, a
// journal walk and the records it becomes): each ends its run inside itself once the run's time is
// up, and finishes first over a small base.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/lang/run/run_case.hpp"
#include "shared/stores/extra_store.hpp"

namespace qor {
namespace {

UserRights user(std::string name) {
  UserRights u;
  u.name = std::move(name);
  u.key = "k";
  return u;
}

class CostlyBuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::create_directories(data())); }
  std::filesystem::path data() const { return folder_.path() / "data"; }

  // The extra parameter of the name with n values, one a day.
  void history_of(std::string name, int n) {
    extra_ = ExtraStore{};
    const std::uint32_t empty = extra_.pool.intern("");
    std::vector<ExtraValue> values;
    for (int day = 1; day <= n; ++day) values.push_back(ExtraValue{1.0, day, empty, 1});
    add_extra_entry(extra_, std::move(name), std::move(values), 1);
  }

  // The root of the operation kinds with n groups.
  void kinds_of(int n) {
    std::vector<CasNode> nodes(1);
    for (int k = 1; k <= n; ++k) {
      nodes[0].children.push_back(CasChild{k, nodes.size()});
      CasNode& group = nodes.emplace_back();
      group.parent = 0;
      group.name = fmt::format("Вид {}", k);
    }
    kinds_ = CasTree(std::move(nodes));
  }

  void users_of(int n) {
    users_.clear();
    for (int k = 0; k < n; ++k) users_.push_back(user(fmt::format("USER{}", k)));
  }

  RunEnvironment environment() {
    RunEnvironment env;
    env.policy.base_dir = data();
    env.stores.account_tree = &chart_;
    env.stores.extra_store = &extra_;
    env.stores.cas_tree = &kinds_;
    env.stores.rights_table = &users_;
    env.request.requester = &admin_;
    env.hooks.kinds_outline = [](std::span<const BranchEntry>) {
      return std::vector<KindOutlineLine>{{"Виды", std::nullopt, false}};
    };
    return env;
  }

  qor::testing::TempFolder folder_;
  AccountTree chart_;
  ExtraStore extra_;
  CasTree kinds_;
  RightsTable users_;
  UserRights admin_ = [] {
    UserRights u = user("ADMIN");
    u.admin = 1;
    return u;
  }();
};

TEST_F(CostlyBuiltinsTest, EndTheirRunWithinThemselves) {
  // A journal hook that charges each listing line it makes, as the walk does.
  int listing = 0;
  const JournalHookCall walk = [&listing](std::string_view, WorkMeter& meter) {
    std::vector<std::string> lines;
    while (static_cast<int>(lines.size()) < listing && meter.charge(8)) lines.emplace_back("x");
    return lines;
  };
  struct Case {
    const char* what;
    std::string call;
    std::function<void(int)> base;  // n items for the call to work through
    int large;
  };
  const Case cases[] = {
      {"a debit balance of sub-accounts", "BD(50)",
       [this](int n) { chart_ = testing::chart_with_subaccounts(n); }, 5000},
      {"a credit balance of sub-accounts", "EK(50)",
       [this](int n) { chart_ = testing::chart_with_subaccounts(n); }, 5000},
      {"a value out of a long history", "GET(50, 'p', 12, 31)",
       [this](int n) { history_of("p 50", n); }, 40000},
      {"a value set into a long history", "SET('%', 'p', 1)",
       [this](int n) { history_of("p %", n); }, 40000},
      {"the outline of the operation kinds", "TF('ALL')", [this](int n) { kinds_of(n); }, 2000},
      {"the kinds of one user among many", "TF('nobody')", [this](int n) { users_of(n); }, 5000},
      {"the list of the users", "UF('')", [this](int n) { users_of(n); }, 200},
      {"a key checked against every user", "PW('nobody', 'k')", [this](int n) { users_of(n); },
       5000},
      {"a journal listing", "JF('MC=3')", [&listing](int n) { listing = n; }, 100000},
  };
  for (const Case& c : cases) {
    for (const int n : {3, c.large}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << n);
      chart_ = testing::chart_with_subaccounts(0);
      history_of("p 50", 0);
      kinds_of(0);
      users_of(1);
      c.base(n);
      RunEnvironment env = environment();
      env.hooks.journal_hook = walk;
      EXPECT_EQ(testing::ends_within_itself({"x = [" + c.call + "]", "$ = 1"}, env), n == c.large);
    }
  }
}

}  // namespace
}  // namespace qor

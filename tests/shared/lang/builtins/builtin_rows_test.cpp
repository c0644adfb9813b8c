// Every row of the built-in table, called in a client's program with the most hostile arguments
// its row admits: the longest text the run may hold, a long text that nearly matches it, and the
// largest counts, in every place the row's argument count has. Each call ends within the run's
// small time bound and half a second, and holds no more memory than the run may. The rows are
// read from the table itself, so a built-in added later is covered by its row.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/lang/expr/builtin_row.hpp"
#include "shared/lang/run/run_case.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extra_store.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/stores/facts_store.hpp"
#include "support/time_bounds.hpp"

// The heap of this test program, counted: the bytes held now and the most held since a mark.
namespace {

constexpr std::size_t kHeader = 16;  // keeps the alignment of malloc
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_new(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  const std::int64_t held =
      g_held.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = g_peak.load();
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void counted_delete(void* p) {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_held.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
  std::free(block);
}

void* counted_new_or_throw(std::size_t size) {
  if (void* p = counted_new(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_new_or_throw(size); }
void* operator new[](std::size_t size) { return counted_new_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace qor {
namespace {

// A small bound of what the run may hold keeps the longest text, and the test, moderate: 4096
// values of 512 bytes, 2 MiB.
constexpr std::uint64_t kAdditions = 4096;
constexpr std::size_t kHoldable = kAdditions * kLongTextBytes;
constexpr double kSeconds = 0.2;
// What a call may take past the bound. It reads its texts a few times at most, which over the
// longest text is a few milliseconds in a release build and ten times as long in the sanitizer
// build; a call whose work the bound did not reach took minutes. The margin is the one of a
// loaded machine, fifty times the quiet time.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kPastTheBound = qor::testing::bound_not_met(std::chrono::milliseconds(200));
#else
constexpr auto kPastTheBound = qor::testing::bound_not_met(std::chrono::milliseconds(10));
#endif
// A call may hold, beside the text it is given, what the run may hold in its own values and in
// each store it adds texts to (the facts and the extra parameters), and the one text past a bound
// that its maker cannot refuse; what is left over is for the run's own small parts.
constexpr std::int64_t kMostHeld = 4 * kHoldable + (1 << 20);

// The longest text, in "$": a Cyrillic letter again and again (two bytes each, as most of the
// system's texts), and a blank at its end for the built-ins that cut or replace blanks.
SharedText longest_text() {
  std::string text;
  text.reserve(kHoldable);
  while (text.size() + 3 < kHoldable) text += "Я";
  text += ' ';
  return make_shared_text(text);
}

// What an argument of a profile is at one place.
struct Profile {
  std::string what;
  std::vector<std::string> args;
};

constexpr const char* kText = "$";
// As long as half the longest text, and matching it but for its last character: a search that
// compares at every place takes the product of the two lengths.
const std::string kNearly = fmt::format("[CP($, 1, {})] + 'ж'", kHoldable / 4);
constexpr const char* kCounts[] = {"2147483647", "1000000", "1000", "2"};

// The argument lists of `count` arguments: every one the longest text, the nearly matching text
// before it, a count after it (or 2 and the largest count), a count before it, and only counts.
std::vector<Profile> profiles(std::size_t count) {
  if (count == 0) return {{"no arguments", {}}};
  const auto list = [count](std::string first, std::string second, std::string rest) {
    std::vector<std::string> args(count, rest);
    args[0] = std::move(first);
    if (count > 1) args[1] = std::move(second);
    return args;
  };
  std::vector<Profile> out = {
      {"the longest text", list(kText, kText, kText)},
      {"a nearly matching text, then the longest", list(kNearly, kText, kText)},
      {"the longest text, 2, then the largest count", list(kText, "2", "2147483647")},
  };
  for (const char* c : kCounts) {
    out.push_back({fmt::format("the longest text, then {}", c), list(kText, c, c)});
    out.push_back({fmt::format("{}, then the longest text", c), list(c, kText, kText)});
    out.push_back({fmt::format("only {}", c), list(c, c, c)});
  }
  // A single argument makes some of them alike.
  std::set<std::vector<std::string>> seen;
  std::erase_if(out, [&seen](const Profile& p) { return !seen.insert(p.args).second; });
  return out;
}

// The argument count the row admits that gives its body the most to read.
std::size_t widest_call(const BuiltinRow& row) {
  if (row.compile.kind == CompileArity::Kind::kZeroOrThree) return 3;
  return std::min<std::size_t>(row.compile.greatest, 8);
}

// The codes of the rows a client's program can call by name; a name the compiler refuses takes
// no argument a client can send.
std::vector<int> called_rows() {
  std::vector<int> codes;
  for (int code = 0; code < kBuiltinCount; ++code) {
    if (builtin_row(static_cast<BuiltinCode>(code)).compile.kind != CompileArity::Kind::kRefused) {
      codes.push_back(code);
    }
  }
  return codes;
}

// The places the compiler reads as account references, which take an account of the chart.
std::size_t account_places(const BuiltinRow& row) {
  switch (row.accounts) {
    case AccountArgs::kNoAccount:
      return 0;
    case AccountArgs::kFirst:
    case AccountArgs::kFirstUnchecked:
      return 1;
    case AccountArgs::kFirstTwo:
      return 2;
  }
  return 0;
}

AccountTree small_chart() {
  std::vector<AccountNode> nodes(3);
  nodes[0].code = "00";
  nodes[0].parent = 0;
  nodes[0].children = {1, 2};
  nodes[1].code = "%";
  nodes[1].parent = 0;
  nodes[2].code = "50";
  nodes[2].parent = 0;
  return AccountTree(std::move(nodes));
}

CasTree small_kinds() {
  std::vector<CasNode> nodes(2);
  nodes[0].children.push_back(CasChild{1, 1});
  nodes[1].parent = 0;
  nodes[1].name = "Вид";
  return CasTree(std::move(nodes));
}

class EveryBuiltinTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    admin_.name = "ADMIN";
    admin_.key = "K";
    admin_.admin = 1;
    users_ = {admin_};
  }

  // The stores of one run, fresh, and the environment of a client's program over them.
  RunEnvironment environment() {
    dir_ = folder_.path() / std::to_string(++runs_);
    EXPECT_TRUE(platform::create_directories(dir_));
    facts_ = FactsStore{};
    facts_.prototypes = parse_fact_prototypes({});
    extra_ = ExtraStore{};
    auto opened = open_extrd_runtime(dir_, false);
    EXPECT_TRUE(opened) << opened.error().message;
    extrd_.emplace(std::move(*opened));
    RunEnvironment env;
    env.stores.account_tree = &chart_;
    env.stores.facts = &facts_;
    env.stores.extra_store = &extra_;
    env.stores.extrd = &*extrd_;
    env.stores.cas_tree = &kinds_;
    env.stores.rights_table = &users_;
    env.stores.journal_record_counts = std::array<std::int64_t, 12>{};
    env.request.requester = &users_.front();
    env.request.user_name = "ADMIN";
    env.request.month_rights = std::array<Byte, 12>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    env.request.work_month = 3;
    env.request.text_argument = text_;
    env.request.input_lines.input_enabled = true;  // no answer line: every question is asked
    env.policy.base_dir = dir_;
    env.policy.client_program = true;
    RunLimits limits;
    limits.seconds = kSeconds;
    limits.additions = kAdditions;
    limits.answer_bytes = 256 << 10;
    limits.file_bytes = 256 << 10;
    env.policy.limits = limits;
    env.hooks.journal_hook = [](std::string_view, WorkMeter& meter) {
      std::vector<std::string> lines;
      while (lines.size() < 3 && meter.charge(8)) lines.emplace_back("a line of the listing");
      return lines;
    };
    env.hooks.kinds_outline = [](std::span<const BranchEntry>) {
      return std::vector<KindOutlineLine>{{"Виды", std::nullopt, false}};
    };
    return env;
  }

  qor::testing::TempFolder folder_;
  std::filesystem::path dir_;
  int runs_ = 0;
  const SharedText text_ = longest_text();
  AccountTree chart_ = small_chart();
  CasTree kinds_ = small_kinds();
  UserRights admin_;
  RightsTable users_;
  FactsStore facts_;
  ExtraStore extra_;
  std::optional<ExtrdRuntime> extrd_;
};

TEST_P(EveryBuiltinTest, EndsInTimeAndHoldsNoMoreThanTheRunMay) {
  const BuiltinRow& row = builtin_row(static_cast<BuiltinCode>(GetParam()));
  SCOPED_TRACE(std::string(row.name));
  for (Profile& profile : profiles(widest_call(row))) {
    SCOPED_TRACE(profile.what);
    for (std::size_t k = 0; k < std::min(account_places(row), profile.args.size()); ++k) {
      profile.args[k] = "%";
    }
    // A call without arguments is written without brackets, "$" alone.
    const std::string call =
        profile.args.empty()
            ? (row.name.starts_with('$') ? std::string(row.name) : fmt::format("[{}]", row.name))
            : fmt::format("[{}({})]", row.name, fmt::join(profile.args, ", "));
    const std::vector<std::string> source = {"x = " + call};
    const CompileResult program = compile_coefficient(source, kFormMode, nullptr);
    ASSERT_TRUE(program) << call << ": " << program.error().display();
    RunEnvironment env = environment();
    VariableTable variables = variable_table_new();
    const std::int64_t held = g_held.load();
    g_peak.store(held);
    const auto began = std::chrono::steady_clock::now();
    const RunOutput out = testing::run_source(source, variables, env);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, std::chrono::duration<double>(kSeconds) + kPastTheBound)
        << call << (out.error ? ": " + out.error->message.substr(0, 200) : "");
    EXPECT_LE(g_peak.load() - held, kMostHeld)
        << call << (out.error ? ": " + out.error->message.substr(0, 200) : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EveryBuiltinTest, ::testing::ValuesIn(called_rows()),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Test names take letters and digits only.
                           std::string name = fmt::format("Code{}_", info.param);
                           for (const char c :
                                builtin_row(static_cast<BuiltinCode>(info.param)).name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace qor

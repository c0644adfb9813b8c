// What a box client does to a request at the moment its first change is made, the request's
// earlier lines having only read: the box's disk fills, the transaction root is swapped for a
// link to a folder outside the box, or the request file for a link to a file there. The request is
// carried once cleanly with its calls counted; then, for every counted call in turn, a fresh server
// meets the attack just before that call. Whatever the point, no change is kept without its answer,
// the answer is given once, the request is never set aside, and nothing outside the box is written:
// once the disk has room again (or at once, after the swap) the request is answered as the clean
// run answered it, entered once. A root swapped while the request's folder was opened answered it
// with the internal error, unrun; it now runs at the next pass.
//
// Two requests: a short reading answer kept in memory, and one long enough (past the answer's
// hold in memory) to be on disk in the request's transaction folder before the change.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/txn/txn_folder.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/file_names.hpp"
#include "shared/encoding.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "support/fault_sweep.hpp"
#include "support/file_text.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::FaultPlan;
using qor::testing::FileTree;
using qor::testing::ServerProcess;
using qor::testing::TempFolder;

constexpr std::string_view kRequest = "FIRST";
// The base as compared (the sweeps' one comparison, support/fault_sweep.hpp).
FileTree base_of(const fs::path& data) { return qor::testing::compared_base(data); }

// Reading lines first, then one O. `long_answer`: the readings' answer passes the 1 KB the
// server holds in memory (--program-answer-kb 1), so it is on disk before the O.
Bytes request_of(bool long_answer) {
  Bytes request;
  const int readings = long_answer ? 400 : 1;
  for (int i = 0; i < readings; ++i) {
    const Bytes line = qor::testing::request_line("CLERK", "K1", fmt::format("E {}+1", i));
    request.insert(request.end(), line.begin(), line.end());
  }
  const Bytes change = qor::testing::request_line("CLERK", "K1", "O 1 ·Sales·Cash···first·");
  request.insert(request.end(), change.begin(), change.end());
  return request;
}

TestBase base() {
  TestBase made;
  made.users = {{"CLERK", "K1", {"R ALL", "E", "P", "T ·ALL·"}}};
  made.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
  made.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
  return made;
}

// The base every point starts from: written and served once.
struct Template {
  TempFolder folder;
  fs::path data = folder.path() / "data";

  Template() {
    EXPECT_TRUE(write_test_base(base(), data));
    ServerProcess server({data.string(), (folder.path() / "box").string(), "--date", "2024-03-05",
                          "--no-base-image"},
                         folder.path() / "run", {});
    EXPECT_TRUE(qor::testing::wait_for_state(data, "serving")) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
    (void)platform::remove_file(data / "_STATUS_.QOR");
  }
};

struct Site {
  TempFolder folder;
  fs::path data = folder.path() / "data";
  fs::path box = folder.path() / "box";
  fs::path outside = folder.path() / "outside";
  fs::path held = folder.path() / "held";

  explicit Site(const Template& from) {
    fs::copy(from.data, data, fs::copy_options::recursive);
    fs::create_directories(box);
    fs::create_directories(outside);
  }
  std::vector<std::string> args(bool long_answer) const {
    std::vector<std::string> made = {data.string(), box.string(), "--date", "2024-03-05",
                                     "--no-base-image"};
    if (long_answer) made.insert(made.end(), {"--program-answer-kb", "1"});
    return made;
  }
  fs::path request() const { return box / (std::string(kRequest) + ".IN"); }
  fs::path answer() const { return box / (std::string(kRequest) + ".OUT"); }
  fs::path bad() const { return box / (std::string(kRequest) + ".BAD"); }
  bool answered() const { return platform::exists(answer()) && !platform::exists(request()); }
};

struct CleanRun {
  FileTree before;
  FileTree after;
  std::string answer;
  std::vector<std::string> calls;
};

std::vector<std::string> plan_env(const Site& site, std::uint64_t at, std::string action,
                                  const fs::path& trace = {}) {
  FaultPlan plan;
  plan.at = at;
  plan.action = std::move(action);
  plan.held = site.held;
  plan.arm = site.request();
  plan.trace = trace;
  std::vector<std::string> env = qor::testing::fault_environment(plan);
  env.push_back("QOR_FAULT_FULL=" + site.box.string());
  return env;
}

CleanRun clean_run(const Template& from, bool long_answer) {
  CleanRun clean;
  Site site(from);
  clean.before = base_of(site.data);
  const fs::path trace = site.folder.path() / "trace.txt";
  {
    ServerProcess server(site.args(long_answer), site.folder.path() / "run",
                         plan_env(site, 0, "", trace));
    EXPECT_TRUE(qor::testing::wait_for_state(site.data, "serving")) << server.err();
    const auto answer = qor::testing::ask_box(site.box, kRequest, request_of(long_answer));
    EXPECT_TRUE(answer) << server.err();
    clean.answer = cp866_to_string(answer.value_or(Bytes()));
    EXPECT_EQ(server.stop(), 0) << server.err();
  }
  clean.after = base_of(site.data);
  clean.calls = qor::testing::read_trace(trace);
  EXPECT_NE(clean.before, clean.after) << "the request changed nothing";
  return clean;
}

// kRequestSwapped: the request file is replaced by a link to a file outside the box.
enum class Attack { kDiskFills, kRootSwapped, kRequestSwapped };

// The transaction root becomes a link to a folder outside the box that looks as the root did (a
// copy of it, so that a write by path would find its folder there); the root itself is moved
// aside within the box, where a client may move it.
void swap_root_for_link(const Site& site) {
  const fs::path root = site.box / kTxnRootName;
  const fs::path lure = site.outside / "root";
  if (fs::is_directory(fs::symlink_status(root))) {
    fs::copy(root, lure, fs::copy_options::recursive);
    fs::rename(root, site.box / "aside");
  } else {
    fs::create_directories(lure);
  }
  fs::create_directory_symlink(lure, root);
}

// Every entry below `dir`, folders and links too, with the bytes of each file: what a write
// outside the box would change.
FileTree entries_below(const fs::path& dir) {
  FileTree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().lexically_relative(dir).generic_string();
    tree[name] = it->is_regular_file() ? qor::testing::read_text(it->path()) : "(entry)";
  }
  if (ec) tree["?unread: " + ec.message()] = "";
  return tree;
}

constexpr std::string_view kWaitsForRoom = "ждёт места на диске box";

void attack_at(const Template& from, const CleanRun& clean, bool long_answer, Attack attack,
               std::uint64_t n) {
  Site site(from);
  ServerProcess server(site.args(long_answer), site.folder.path() / "run",
                       plan_env(site, n, attack == Attack::kDiskFills ? "full" : "hold"));
  [&] {
    ASSERT_TRUE(qor::testing::wait_for_state(site.data, "serving")) << server.err();
    ASSERT_TRUE(qor::testing::drop_request(site.box, kRequest, request_of(long_answer)));
    // Every point is a call of the clean run: the server meets it.
    ASSERT_TRUE(qor::testing::wait_for([&] {
      return platform::exists(site.held) || server.wait({}) >= 0;
    })) << server.err();
    ASSERT_LT(server.wait({}), 0) << "the server ended\n" << server.err();
    std::optional<FileTree> outside;
    {
      if (attack == Attack::kRootSwapped) {
        swap_root_for_link(site);
        outside = entries_below(site.outside);
      } else if (attack == Attack::kRequestSwapped) {
        ASSERT_TRUE(platform::write_file(site.outside / "secret", std::string_view("secret")));
        fs::remove(site.request());
        fs::create_symlink(site.outside / "secret", site.request());
        outside = entries_below(site.outside);
      } else {
        // The disk stays full until the request is settled for now: answered, or waiting.
        ASSERT_TRUE(qor::testing::wait_for([&] {
          return site.answered() || platform::exists(site.bad()) ||
                 qor::testing::read_logs(site.data).find(kWaitsForRoom) != std::string::npos;
        })) << server.err();
        EXPECT_FALSE(platform::exists(site.bad())) << "set aside on a full disk";
        const FileTree now = base_of(site.data);
        EXPECT_TRUE(now == clean.before || now == clean.after)
            << "against the base before:" << qor::testing::tree_difference(now, clean.before)
            << "\nagainst the base after:" << qor::testing::tree_difference(now, clean.after);
      }
      fs::remove(site.held);
    }
    if (attack == Attack::kRequestSwapped) {
      // The link under the request's name is no request of the clerk's: whatever the server
      // does with it (it may set it aside), it has done by the time the next request is answered.
      ASSERT_TRUE(qor::testing::wait_for([&] { return platform::exists(site.answer()); }))
          << "never answered\n"
          << server.err();
      const Bytes next = qor::testing::request_line("CLERK", "K1", "E 1+1");
      ASSERT_TRUE(qor::testing::ask_box(site.box, "NEXT", next)) << server.err();
      const fs::file_status bad = fs::symlink_status(site.bad());
      EXPECT_TRUE(!fs::exists(bad) || fs::is_symlink(bad)) << "the request set aside";
    } else {
      ASSERT_TRUE(qor::testing::wait_for([&] { return site.answered(); })) << "never answered\n"
                                                                           << server.err();
      EXPECT_FALSE(platform::exists(site.bad()));
    }
    const std::string answer = cp866_to_string(as_bytes(qor::testing::read_text(site.answer())));
    EXPECT_EQ(server.stop(), 0) << server.err();
    const FileTree after = base_of(site.data);
    EXPECT_EQ(answer, clean.answer);
    EXPECT_TRUE(after == clean.after)
        << "not entered once:" << qor::testing::tree_difference(after, clean.after);
    if (outside) {
      const FileTree now = entries_below(site.outside);
      EXPECT_TRUE(now == *outside)
          << "written outside the box:" << qor::testing::tree_difference(now, *outside);
    }
  }();
}

using Param = std::tuple<bool, Attack>;

class FirstChangeSweep : public ::testing::TestWithParam<Param> {};

TEST_P(FirstChangeSweep, NoChangeWithoutItsAnswerNorAWriteOutsideTheBox) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  const auto [long_answer, attack] = GetParam();
  const Template from;
  const CleanRun clean = clean_run(from, long_answer);
  ASSERT_FALSE(clean.calls.empty());
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::printf("%zu points\n", clean.calls.size());
  for (const std::string& call : clean.calls) std::printf("  %s\n", call.c_str());
  // QOR_SWEEP_POINTS=FIRST-LAST looks at those points alone.
  std::uint64_t first = 1, last = clean.calls.size();
  if (const char* only = std::getenv("QOR_SWEEP_POINTS"); only != nullptr) {
    std::sscanf(only, "%lu-%lu", &first, &last);
    last = std::min<std::uint64_t>(last, clean.calls.size());
  }
  for (std::uint64_t n = first; n <= last; ++n) {
    SCOPED_TRACE(fmt::format("at call {}", clean.calls[n - 1]));
    attack_at(from, clean, long_answer, attack, n);
    if (::testing::Test::HasFailure()) break;
  }
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return fmt::format("{}{}", std::get<0>(info.param) ? "LongAnswer" : "ShortAnswer",
                     std::get<1>(info.param) == Attack::kDiskFills     ? "DiskFills"
                     : std::get<1>(info.param) == Attack::kRootSwapped ? "RootSwapped"
                                                                       : "RequestSwapped");
}

INSTANTIATE_TEST_SUITE_P(Points, FirstChangeSweep,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Attack::kDiskFills,
                                                              Attack::kRootSwapped,
                                                              Attack::kRequestSwapped)),
                         param_name);

}  // namespace
}  // namespace qor

// Crash and fault sweeps. A request (or a start of the server) is carried once with every write,
// rename, flush, truncate and remove of the server counted; then, for every counted call in turn,
// the server is killed just before it and started again, or the call fails once with ENOSPC or
// EIO. After a kill and the restart the base is byte for byte the state before or after the
// request, and the answer is in the box exactly when the change is; its client, which takes the
// answer once the request is gone, gets it once: an answer out before the kill is never written
// again (taken or not), and one that was not is delivered once. After a failure the request
// is answered (its error, or its answer when the change went in), the base is one of the two
// states, and the same server then carries the request again as if nothing had happened.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/encoding.hpp"
#include "shared/stores/compact.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "support/fault_sweep.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using qor::testing::FaultPlan;
using qor::testing::FileTree;
using qor::testing::ServerProcess;
using qor::testing::TempFolder;

constexpr std::string_view kRequest = "SWEEP";

// The base as compared (the sweeps' one comparison, support/fault_sweep.hpp).
FileTree base_of(const fs::path& data) { return qor::testing::compared_base(data); }

// The texts of the records of an EXTRD.DAT, for messages.
std::string extrd_texts(const FileTree& tree) {
  std::string texts;
  const auto extrd = tree.find(std::string(kExtrdDataFile));
  if (extrd == tree.end()) return texts;
  for (std::size_t at = 0; at < extrd->second.size(); at += kExtrdRecordBytes) {
    const std::string record = extrd->second.substr(at, kExtrdRecordBytes);
    texts += "\n  " + record.substr(1, static_cast<unsigned char>(record[0]));
  }
  return texts;
}

::testing::AssertionResult same_tree(const FileTree& found, const FileTree& expected) {
  if (found == expected) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure()
                 << "files that differ:" << qor::testing::tree_difference(found, expected);
  const std::string name(kExtrdDataFile);
  if (found.contains(name) && expected.contains(name) && found.at(name) != expected.at(name)) {
    failure << "\nEXTRD.DAT found:" << extrd_texts(found) << "\nexpected:" << extrd_texts(expected);
  }
  return failure;
}

// The journal as the server's own reader gives it: each month's records (blank, or day, key,
// amount and text) and its live count, so that a base the bytes call the same is also the same
// operations, and a message names the records that differ.
std::string journal_as_read(const fs::path& data) {
  auto index = build_operation_index(data, 2024);
  if (!index) return "unreadable: " + index.error().message;
  std::string text;
  for (int month = 1; month <= 12; ++month) {
    const std::int32_t count = index->record_counts[static_cast<std::size_t>(month)];
    if (count < 0) continue;
    text += fmt::format("month {}: {} records, {} live\n", month, count,
                        index->live_counts[static_cast<std::size_t>(month)]);
    for (std::int64_t at = 0; at < count; ++at) {
      auto record = read_journal_record_checked(*index, month, at);
      if (!record || !*record) {
        text += fmt::format("  {}: unreadable\n", at);
      } else if ((*record)->is_blank()) {
        text += fmt::format("  {}: blank\n", at);
      } else {
        text += fmt::format("  {}: day {} {:.2f} {}\n", at, (*record)->day(), (*record)->amount(),
                            (*record)->text());
      }
    }
  }
  return text;
}

std::vector<std::string> plan_env(std::uint64_t at, std::string action, fs::path arm,
                                  fs::path trace = {}) {
  FaultPlan plan;
  plan.at = at;
  plan.action = std::move(action);
  plan.arm = std::move(arm);
  plan.trace = std::move(trace);
  return qor::testing::fault_environment(plan);
}

struct Sweep {
  TestBase base;
  // Files the base needs beyond what write_test_base writes.
  std::function<void(const fs::path& data)> prepare;
  // Empty: the sweep covers the start of the server instead of a request.
  Bytes request;
  // A sweep whose request makes the same calls as this one's before and after a part of this
  // one's own: only that part is visited (see points_to_visit); the rest is swept with it.
  std::function<Sweep()> shares_calls_with;
};

// The base every point starts from, made once: written, and served once when the sweep is of a
// request, so that the stores a start writes are there before the request as on any served base.
struct Template {
  TempFolder folder;
  fs::path data = folder.path() / "data";

  explicit Template(const Sweep& sweep) {
    EXPECT_TRUE(write_test_base(sweep.base, data));
    if (sweep.prepare) sweep.prepare(data);
    if (sweep.request.empty()) return;
    const fs::path box = folder.path() / "box";
    ServerProcess server({data.string(), box.string(), "--date", "2024-03-05", "--no-base-image"},
                         folder.path() / "run", plan_env(0, "", {}));
    EXPECT_TRUE(qor::testing::wait_for_state(data, "serving")) << server.err();
    EXPECT_EQ(server.stop(), 0) << server.err();
    (void)platform::remove_file(data / "_STATUS_.QOR");
  }
};

// One server folder: a copy of the template's data, a box, the output of every run.
struct Site {
  TempFolder folder;
  fs::path data = folder.path() / "data";
  fs::path box = folder.path() / "box";
  int runs = 0;

  explicit Site(const Template& from) {
    fs::copy(from.data, data, fs::copy_options::recursive);
    fs::create_directories(box);
  }
  // The base image written at every stop would be one more changed file of each run; it has a
  // sweep of its own (ImageSweep), so the request sweeps leave it out.
  std::vector<std::string> args() const {
    return {data.string(), box.string(), "--date", "2024-03-05", "--no-base-image"};
  }
  // For the sweep of the image itself.
  std::vector<std::string> image_args() const {
    return {data.string(), box.string(), "--date", "2024-03-05"};
  }
  fs::path run_dir() { return folder.path() / fmt::format("run{}", ++runs); }
  FileTree base() const { return base_of(data); }
  fs::path answer() const { return box / (std::string(kRequest) + ".OUT"); }
  fs::path request() const { return box / (std::string(kRequest) + ".IN"); }
  fs::path bad() const { return box / (std::string(kRequest) + ".BAD"); }
  // Where counting starts: at the request, or at the start itself.
  fs::path arm(const Sweep& sweep) const { return sweep.request.empty() ? fs::path() : request(); }
};

// The clean run: the base before and after, the answer and the counted calls.
struct CleanRun {
  FileTree before;
  FileTree after;
  std::string journal_before;  // journal_as_read
  std::string journal_after;
  std::string answer;
  std::vector<std::string> calls;
};

CleanRun clean_run(const Sweep& sweep, const Template& from) {
  CleanRun clean;
  Site site(from);
  clean.before = site.base();
  clean.journal_before = journal_as_read(site.data);
  const fs::path trace = site.folder.path() / "trace.txt";
  {
    ServerProcess server(site.args(), site.run_dir(), plan_env(0, "", site.arm(sweep), trace));
    EXPECT_TRUE(qor::testing::wait_for_state(site.data, "serving")) << server.err();
    if (!sweep.request.empty()) {
      const auto answer = qor::testing::ask_box(site.box, kRequest, sweep.request);
      EXPECT_TRUE(answer) << server.err();
      clean.answer = cp866_to_string(answer.value_or(Bytes()));
    }
    EXPECT_EQ(server.stop(), 0) << server.err();
  }
  clean.after = site.base();
  clean.journal_after = journal_as_read(site.data);
  clean.calls = qor::testing::read_trace(trace);
  return clean;
}

// Drops the request into a serving server and checks that it is carried as in the clean run.
void ask_as_clean(Site& site, const Sweep& sweep, const CleanRun& clean, ServerProcess& server) {
  const auto answer = qor::testing::ask_box(site.box, kRequest, sweep.request);
  EXPECT_TRUE(answer) << server.err();
  EXPECT_EQ(cp866_to_string(answer.value_or(Bytes())), clean.answer);
}

// What the client of the request found when the server was killed. It takes the answer only once
// the request is gone, as a careful client does, and never sends the same name again.
struct ClientView {
  std::optional<platform::FileStamp> out;  // the answer file, when it was there
  bool taken = false;
};

std::optional<platform::FileStamp> stamp_of(const fs::path& path) {
  auto info = platform::link_info(path);
  if (!info) return std::nullopt;
  return info->stamp();
}

// The client reads its answer and removes it.
void take_answer(const Site& site, const CleanRun& clean) {
  EXPECT_EQ(cp866_to_string(as_bytes(qor::testing::read_text(site.answer()))), clean.answer);
  EXPECT_TRUE(platform::remove_file(site.answer()));
}

ClientView look_after_kill(const Site& site, const CleanRun& clean) {
  ClientView view;
  view.out = stamp_of(site.answer());
  if (view.out && !platform::exists(site.request())) {
    take_answer(site, clean);
    view.taken = true;
  }
  return view;
}

// A clean server settles what a killed one left: the answer is in the box exactly when the
// change is in the base; a request not carried is carried once when the client drops it again.
// An answer that was out before the restart is never written again, and the client, which takes
// each answer once its request is gone, finds no second copy. Gives true when the request was
// found done.
bool restart_and_settle(Site& site, const Sweep& sweep, const CleanRun& clean,
                        const ClientView& before = {}) {
  (void)platform::remove_file(site.data / "_STATUS_.QOR");
  ServerProcess server(site.args(), site.run_dir(), plan_env(0, "", {}));
  EXPECT_TRUE(qor::testing::wait_for_state(site.data, "serving")) << server.err();
  bool done = true;
  if (!sweep.request.empty()) {
    const std::optional<platform::FileStamp> out = stamp_of(site.answer());
    if (before.taken) {
      EXPECT_FALSE(out) << "the answer the client took before the restart is written again";
    } else if (before.out) {
      EXPECT_TRUE(out == before.out) << "the answer out before the restart is written again";
    }
    done = before.out || out;
    if (!done) {
      EXPECT_TRUE(same_tree(site.base(), clean.before)) << "the change is in, its answer is not";
      EXPECT_EQ(journal_as_read(site.data), clean.journal_before);
      ask_as_clean(site, sweep, clean, server);
    }
    if (!before.taken) {
      EXPECT_TRUE(qor::testing::wait_for([&] { return !platform::exists(site.request()); }))
          << "the request stays after its answer";
      take_answer(site, clean);
    }
  }
  EXPECT_EQ(server.stop(), 0) << server.err();
  if (!sweep.request.empty()) {
    EXPECT_FALSE(platform::exists(site.answer())) << "the answer is delivered a second time";
  }
  EXPECT_TRUE(same_tree(site.base(), clean.after));
  EXPECT_EQ(journal_as_read(site.data), clean.journal_after);
  return done;
}

// The EXTRD.DAT of a start sweep as it may be found at any moment of its compaction.
struct ExtrdStates {
  std::string old;
  std::string compacted;
};

ExtrdStates extrd_states(const Template& from) {
  ExtrdStates states;
  states.old = qor::testing::read_text(from.data / kExtrdDataFile);
  const std::optional<Bytes> kept = compact_extrd_records(as_bytes(states.old));
  states.compacted =
      kept ? std::string(reinterpret_cast<const char*>(kept->data()), kept->size()) : states.old;
  return states;
}

// Kills the server before the n-th counted call, starts it again and checks the base.
bool kill_at(const Sweep& sweep, const Template& from, const CleanRun& clean, std::uint64_t n,
             const std::optional<ExtrdStates>& extrd) {
  Site site(from);
  {
    ServerProcess server(site.args(), site.run_dir(), plan_env(n, "kill", site.arm(sweep)));
    if (!sweep.request.empty()) {
      EXPECT_TRUE(qor::testing::wait_for_state(site.data, "serving")) << server.err();
      EXPECT_TRUE(qor::testing::drop_request(site.box, kRequest, sweep.request));
    }
    EXPECT_EQ(server.wait(), 128 + SIGKILL) << "not killed\n" << server.err();
  }
  if (extrd) {
    const std::string found = qor::testing::read_text(site.data / kExtrdDataFile);
    EXPECT_TRUE(found == extrd->old || found == extrd->compacted)
        << "EXTRD.DAT is neither as before nor compacted";
  }
  const ClientView view = sweep.request.empty() ? ClientView{} : look_after_kill(site, clean);
  return restart_and_settle(site, sweep, clean, view);
}

// Fails the n-th counted call once: the request is answered (its error, or its answer when the
// change went in) and the server goes on; nothing of a failed attempt is left, so the same server
// carries the request again as the clean one did. A start whose step failed either serves or
// ends with its error; either way the next start serves the base as after a clean start.
void fail_at(const Sweep& sweep, const Template& from, const CleanRun& clean, std::uint64_t n) {
  Site site(from);
  ServerProcess server(site.args(), site.run_dir(), plan_env(n, "fail", site.arm(sweep)));
  if (sweep.request.empty()) {
    EXPECT_TRUE(qor::testing::wait_for([&] {
      return qor::testing::status_state(site.data) == "serving" || server.wait({}) >= 0;
    })) << server.err();
    if (server.wait({}) < 0) {
      EXPECT_EQ(server.stop(), 0) << server.err();
    } else {
      EXPECT_NE(server.wait({}), 0) << "a failed start that ends without its error";
    }
    restart_and_settle(site, sweep, clean);
    return;
  }
  ASSERT_TRUE(qor::testing::wait_for_state(site.data, "serving")) << server.err();
  ASSERT_TRUE(qor::testing::drop_request(site.box, kRequest, sweep.request));
  ASSERT_TRUE(qor::testing::wait_for([&] {
    return ((platform::exists(site.answer()) || platform::exists(site.bad())) &&
            !platform::exists(site.request())) ||
           server.wait({}) >= 0;
  })) << "no answer\n"
      << server.err();
  ASSERT_LT(server.wait({}), 0) << "the server ended\n" << server.err();
  if (cp866_to_string(as_bytes(qor::testing::read_text(site.answer()))) != clean.answer) {
    // Refused: nothing of the request is left, by the bytes and by the reader.
    EXPECT_TRUE(same_tree(site.base(), clean.before)) << "a failed request that left a change";
    EXPECT_EQ(journal_as_read(site.data), clean.journal_before);
    (void)platform::remove_file(site.answer());
    (void)platform::remove_file(site.bad());
    ask_as_clean(site, sweep, clean, server);
  }
  EXPECT_EQ(server.stop(), 0) << server.err();
  EXPECT_TRUE(same_tree(site.base(), clean.after)) << "the request is not in once";
  EXPECT_EQ(journal_as_read(site.data), clean.journal_after);
}

// A sweep runs in chunks of points, each its own test, so that the test runner spreads them
// over the cores and no single test runs long. Each sweep uses as many chunks as its points fill
// (every chunk pays a served template and a clean run) and skips the others at once; its last
// chunk takes what is left, so a sweep that grows still visits every point.
constexpr std::uint64_t kChunkPoints = 12;
constexpr int kChunks = 8;

// A counted call without its number, the run's folder and the transaction's name, so that the
// calls of two runs compare.
std::string call_shape(const std::string& call) {
  static const std::regex number(R"(^\d+ )");
  static const std::regex folder(R"( \S*?/(box|data)\b)");
  static const std::regex txn(R"(\.QOR_TXN/[0-9a-f]+-[0-9a-f]+)");
  std::string shape = std::regex_replace(call, number, "");
  shape = std::regex_replace(shape, folder, " $1");
  return std::regex_replace(shape, txn, ".QOR_TXN/*");
}

// The points a sweep visits, in order. A sweep that shares its calls with another visits only the
// calls between the longest common beginning and end of the two clean runs, and the call after
// them, where its base holds all that part wrote: a kill or failure at a shared call meets the
// same step of the request in the other sweep. Without one, or when the runs share nothing,
// every call is a point.
std::vector<std::uint64_t> points_to_visit(const Sweep& sweep, const CleanRun& clean) {
  std::size_t first = 0;
  std::size_t end = clean.calls.size();
  if (sweep.shares_calls_with) {
    const Sweep other = sweep.shares_calls_with();
    const Template other_from(other);
    const CleanRun other_clean = clean_run(other, other_from);
    std::vector<std::string> mine, theirs;
    for (const std::string& call : clean.calls) mine.push_back(call_shape(call));
    for (const std::string& call : other_clean.calls) theirs.push_back(call_shape(call));
    const std::size_t shorter = std::min(mine.size(), theirs.size());
    while (first < shorter && mine[first] == theirs[first]) ++first;
    std::size_t same_end = 0;
    while (first + same_end < shorter &&
           mine[mine.size() - 1 - same_end] == theirs[theirs.size() - 1 - same_end]) {
      ++same_end;
    }
    end = std::min(clean.calls.size(), clean.calls.size() - same_end + 1);
    std::printf("the first %zu calls and the last %zu are those of the other sweep\n", first,
                same_end);
  }
  std::vector<std::uint64_t> points;
  for (std::size_t n = first + 1; n <= end; ++n) points.push_back(n);
  return points;
}

// The points of one chunk, or those of QOR_SWEEP_POINTS ("FIRST-LAST") when points are looked at
// alone. Empty when the chunk begins after the last point.
std::vector<std::uint64_t> points_of(const std::vector<std::uint64_t>& visited,
                                     const CleanRun& clean, int chunk, int chunks) {
  if (const char* only = std::getenv("QOR_SWEEP_POINTS"); only != nullptr) {
    std::uint64_t first = 1, last = 0;
    std::sscanf(only, "%lu-%lu", &first, &last);
    std::vector<std::uint64_t> points;
    for (std::uint64_t n = first; n <= std::min<std::uint64_t>(last, clean.calls.size()); ++n) {
      points.push_back(n);
    }
    return points;
  }
  const std::size_t from = std::min(visited.size(), chunk * kChunkPoints);
  const std::size_t to =
      chunk + 1 == chunks ? visited.size() : std::min(visited.size(), (chunk + 1) * kChunkPoints);
  return {visited.begin() + from, visited.begin() + to};
}

// The calls of the clean run, in the test's output: what each point number stands for.
void print_calls(const char* sweep, const CleanRun& clean) {
  std::printf("%s: %zu points\n", sweep, clean.calls.size());
  for (const std::string& call : clean.calls) std::printf("  %s\n", call.c_str());
}

enum class Action { kKill, kFail };

void run_sweep(const Sweep& sweep, Action action, bool compaction, int chunk, int chunks) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  ASSERT_LE(chunks, kChunks);
  if (chunk >= chunks && std::getenv("QOR_SWEEP_POINTS") == nullptr) {
    GTEST_SKIP() << "no points in this chunk";
  }
  const Template from(sweep);
  const CleanRun clean = clean_run(sweep, from);
  ASSERT_FALSE(clean.calls.empty());
  ASSERT_FALSE(::testing::Test::HasFailure());
  print_calls(action == Action::kKill ? "kill sweep" : "fail sweep", clean);
  std::optional<ExtrdStates> extrd;
  std::uint64_t compaction_end = 0;
  if (compaction) {
    extrd = extrd_states(from);
    ASSERT_NE(extrd->old, extrd->compacted) << "nothing to compact";
    // EXTRD.DAT is old or compacted until the rebuild writes into it after its rename.
    for (std::uint64_t n = 1; n <= clean.calls.size(); ++n) {
      const std::string& call = clean.calls[n - 1];
      if (call.find("rename") != std::string::npos && call.ends_with(kExtrdDataFile)) {
        compaction_end = n + 1;
      }
    }
    ASSERT_NE(compaction_end, 0u) << "the start did not compact EXTRD.DAT";
  }
  int done = 0;
  const std::vector<std::uint64_t> visited = points_to_visit(sweep, clean);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::vector<std::uint64_t> points = points_of(visited, clean, chunk, chunks);
  if (points.empty()) GTEST_SKIP() << "no points in this chunk";
  for (const std::uint64_t n : points) {
    SCOPED_TRACE(fmt::format("{} at call {}", action == Action::kKill ? "kill" : "failure",
                             clean.calls[n - 1]));
    const std::optional<ExtrdStates> check = n <= compaction_end ? extrd : std::nullopt;
    if (action == Action::kKill) {
      if (kill_at(sweep, from, clean, n, check)) ++done;
    } else {
      fail_at(sweep, from, clean, n);
    }
    if (::testing::Test::HasFailure()) break;
  }
  if (action == Action::kKill) std::printf("%d points found the change done\n", done);
  ::testing::Test::RecordProperty("points", static_cast<int>(clean.calls.size()));
}

// Several O lines of one kind into a month that has no file yet (the crash test of O that
// killed after fixed delays is the point set of this sweep).
Sweep o_sweep() {
  Sweep sweep;
  sweep.base.users = {{"CLERK", "K1", {"P", "T ·ALL·"}}};
  sweep.base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
  sweep.base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
  for (int i = 0; i < 3; ++i) {
    sweep.request += qor::testing::request_line("CLERK", "K1", "O 1 ·Sales·Cash···crash·");
  }
  return sweep;
}

// O lines into a month that has operations already: the first lands at the end of the month
// file, which is saved by its length alone; with `inside`, a second one lands among the old
// operations (a day before them), which saves the file whole up to that length and rewrites it
// with blank slots, and a third lands at the end again.
Sweep o_at_end_sweep(bool inside) {
  Sweep sweep = o_sweep();
  sweep.request.clear();
  sweep.base.operations = {{3, 2, {"Sales", "Cash"}, 10.0, "old", "CLERK", 0},
                           {3, 3, {"Sales", "Cash"}, 20.0, "old", "CLERK", 0},
                           {3, 4, {"Sales", "Cash"}, 30.0, "old", "CLERK", 0}};
  sweep.request += qor::testing::request_line("CLERK", "K1", "O 1 ·Sales·Cash···end·");
  if (inside) {
    sweep.request += qor::testing::request_line("CLERK", "K1", "O DC=1 2 ·Sales·Cash···inside·");
    sweep.request += qor::testing::request_line("CLERK", "K1", "O 3 ·Sales·Cash···end again·");
  }
  return sweep;
}
Sweep o_appended_sweep() { return o_at_end_sweep(false); }
Sweep o_appended_then_inside_sweep() {
  Sweep sweep = o_at_end_sweep(true);
  // Up to the line that lands inside, its calls are those of the single appended O.
  sweep.shares_calls_with = o_appended_sweep;
  return sweep;
}

// A March that holds a group of two on day 3 and a blank slot (record 7, a deleted operation)
// among its operations, so that an O inside the month moves its neighbours into the slot and a D
// of a member rewrites its group: each keeps for its undo only the records it writes.
Sweep month_with_a_group_and_a_slot() {
  Sweep sweep = o_sweep();
  sweep.request.clear();
  const std::vector<std::string> cash = {"Sales", "Cash"};
  sweep.base.operations = {
      {3, 2, cash, 10.0, "old", "CLERK", 0},     {3, 3, {"{"}, 2.0, "group", "CLERK", 0},
      {3, 3, cash, 20.0, "member", "CLERK", 0},  {3, 3, cash, 30.0, "member", "CLERK", 0},
      {3, 3, {"}"}, 0.0, "group", "CLERK", 0},   {3, 4, cash, 40.0, "old", "CLERK", 0},
      {3, 5, cash, 50.0, "deleted", "CLERK", 0}, {3, 6, cash, 60.0, "old", "CLERK", 0}};
  sweep.prepare = [](const fs::path& data) {
    auto index = build_operation_index(data, 2024);
    ASSERT_TRUE(index.has_value()) << index.error().message;
    ASSERT_TRUE(blank_journal_record(*index, 3, 6).has_value());
  };
  return sweep;
}
Sweep o_inside_sweep() {
  Sweep sweep = month_with_a_group_and_a_slot();
  sweep.request = qor::testing::request_line("CLERK", "K1", "O DC=3 5 ·Sales·Cash···inside·");
  return sweep;
}
Sweep d_of_a_member_sweep() {
  Sweep sweep = month_with_a_group_and_a_slot();
  sweep.request = qor::testing::request_line("CLERK", "K1", "D CAAA-003");
  return sweep;
}

// O KEY= of a group member: it rewrites the member in place and the tidying of its group restamps
// the group's records, so its undo keeps those records alone, as a D of the member does.
Sweep o_replacing_sweep() {
  Sweep sweep = month_with_a_group_and_a_slot();
  sweep.request =
      qor::testing::request_line("CLERK", "K1", "O KEY=CAAA-003 25 ·Sales·Cash···replaced·");
  return sweep;
}

// The March of month_with_a_group_and_a_slot whose last operation is on the working day, so that
// an O of that day lands at the month's end.
Sweep month_ending_on_the_working_day() {
  Sweep sweep = month_with_a_group_and_a_slot();
  sweep.base.operations.back().day = 5;
  return sweep;
}

// One request of an O at the month's end (saved by the file's length), an O inside the month and
// a D on that one file, in both orders: a piece kept on a file saved by its length turns the
// length into a whole copy, and a length after pieces takes a whole copy, each undone as one.
Sweep mixed_end_first_sweep() {
  Sweep sweep = month_ending_on_the_working_day();
  sweep.request = qor::testing::request_line("CLERK", "K1", "O 1 ·Sales·Cash···end·");
  sweep.request += qor::testing::request_line("CLERK", "K1", "O DC=3 5 ·Sales·Cash···inside·");
  sweep.request += qor::testing::request_line("CLERK", "K1", "D CAAA-004");
  return sweep;
}
Sweep mixed_end_last_sweep() {
  Sweep sweep = month_ending_on_the_working_day();
  sweep.request = qor::testing::request_line("CLERK", "K1", "O DC=3 5 ·Sales·Cash···inside·");
  sweep.request += qor::testing::request_line("CLERK", "K1", "D CAAA-004");
  sweep.request += qor::testing::request_line("CLERK", "K1", "O 1 ·Sales·Cash···end·");
  return sweep;
}

// One request mixing what the undo keeps of one month: an O takes the slot (a piece), D rewrites
// the group and blanks its member (a piece), the next O takes that blank (a piece), the one after
// it finds none and inflates the month (a whole copy over the pieces), then an O at its end,
// posted at once, and a replacement.
Sweep mixed_month_sweep() {
  Sweep sweep = month_with_a_group_and_a_slot();
  // The posting at once rebuilds the month, group records included.
  sweep.base.operation_kinds.push_back(cas_kind("{", {"50 50"}));
  sweep.base.operation_kinds.push_back(cas_kind("}", {"50 50"}));
  for (const char* line :
       {"O DC=3 5 ·Sales·Cash···inside·", "D CAAA-003", "O DC=4 6 ·Sales·Cash···blank·",
        "O DC=5 9 ·Sales·Cash···inflates·", "O DC=9 7 ·Sales·Cash···end·",
        "O KEY=CAAA-006 8 ·Sales·Cash···replaced·"}) {
    sweep.request += qor::testing::request_line("CLERK", "K1", line);
  }
  return sweep;
}

// An O of a kind whose immediate posting writes the primary document of the operation.
Sweep documents_sweep() {
  Sweep sweep;
  sweep.base.users = {{"CLERK", "K1", {"P", "T ·ALL·"}}};
  sweep.base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
  sweep.base.operation_kinds = {
      cas_group("Sales", {cas_kind("Doc", {"создать документ ORDER", "50 51"})})};
  sweep.prepare = [](const fs::path& data) {
    ASSERT_TRUE(platform::write_file(data / "ORDER.RPT", std::string_view("x=1\r\n")));
  };
  sweep.request = qor::testing::request_line("CLERK", "K1", "O 100 ·Sales·Doc···Invoice·");
  // Before its documents and after them the request's calls are those of the plain O's.
  sweep.shares_calls_with = o_sweep;
  return sweep;
}

// A request whose change comes after a line that only reads: its transaction folder is opened
// and registered at the change, so a kill before it finds nothing of the request to settle, and
// one after it undoes or keeps the request whole, the reading line's answer with it.
Sweep read_then_change_base() {
  Sweep sweep = o_sweep();
  sweep.base.users = {{"CLERK", "K1", {"R ALL", "E", "P", "T ·ALL·"}}};
  sweep.request.clear();
  return sweep;
}
// A G whose loop reads and whose last statement writes an extra parameter (EXTRD.DAT).
Sweep g_read_then_change_sweep() {
  Sweep sweep = read_then_change_base();
  sweep.request = qor::testing::program_request(
      "CLERK", "K1",
      {"s = 0", "for i = 1 to 100", "s = s + i", "endfor", "x = [SED('SUM', s)]", "done"});
  return sweep;
}
// An E, then an O.
Sweep o_after_e_sweep() {
  Sweep sweep = read_then_change_base();
  sweep.request = qor::testing::request_line("CLERK", "K1", "E 2+2");
  sweep.request += qor::testing::request_line("CLERK", "K1", "O 1 ·Sales·Cash···crash·");
  return sweep;
}

// The chart's owner, a chart with a parent to add to.
TestBase chart_base() {
  TestBase base;
  base.users = {{"ADMIN", "K1", {"U"}}};
  base.accounts = {{"50", "Касса", 0.0, {}}, {"60", "Расчеты", 0.0, {{"601", "Один", 100.0, {}}}}};
  base.operation_kinds = {cas_kind("Приход", {"50 601"})};
  return base;
}

// An A that adds a sub-account: the request's commit saves the chart.
Sweep a_sweep() {
  Sweep sweep;
  sweep.base = chart_base();
  sweep.request = qor::testing::request_line("ADMIN", "K1", "A ·60·13·Новый·");
  return sweep;
}

// Q writes the final state of the year into three files of the data directory.
Sweep q_sweep() {
  Sweep sweep;
  sweep.base = chart_base();
  sweep.request = qor::testing::request_line("ADMIN", "K1", "Q");
  return sweep;
}

// A request that changes nothing: its points are the answer's delivery alone, and the claim of the
// request and its removal after it, where a crash leaves the claimed file for the start-up
// clean-up and the answer in place.
Sweep delivery_sweep() {
  Sweep sweep;
  sweep.base = chart_base();
  sweep.request = qor::testing::request_line("ADMIN", "K1", "V");
  return sweep;
}

// One EXTRD.DAT record: its length byte, the text, zeros to the record size.
std::string extrd_record(std::string_view text) {
  std::string record(kExtrdRecordBytes, '\0');
  record[0] = static_cast<char>(text.size());
  record.replace(1, text.size(), text);
  return record;
}

// A start whose rebuild compacts an EXTRD.DAT holding entries that were reset.
Sweep compaction_sweep() {
  Sweep sweep;
  sweep.base = chart_base();
  sweep.prepare = [](const fs::path& data) {
    std::string extrd;
    extrd += extrd_record("KEEP.N N= 5.00000000000000e+000");
    extrd += extrd_record("GONE1.N N= 0.00000000000000e+000");
    extrd += extrd_record("NOTE.S S=text");
    extrd += extrd_record("GONE2.N N= 1.00000000000000e-040");
    ASSERT_TRUE(platform::write_file(data / kExtrdDataFile, extrd));
  };
  return sweep;
}

struct SweepCase {
  const char* name;
  Sweep (*make)();
  bool compaction;
  int chunks;  // those it uses: points visited / kChunkPoints, from 1 to kChunks
};

const SweepCase kSweeps[] = {
    {"ORequestOfSeveralLines", o_sweep, false, 5},                    // 54 points
    {"OWritingDocuments", documents_sweep, false, 5},                 // 57 of its 73 calls
    {"OAppendedToItsMonth", o_appended_sweep, false, 5},              // 50
    {"OAppendedThenInside", o_appended_then_inside_sweep, false, 5},  // 53 of its 71 calls
    {"OInsideItsMonth", o_inside_sweep, false, 5},                    // 54
    {"DOfAGroupMember", d_of_a_member_sweep, false, 8},               // 86
    {"OReplacingAGroupMember", o_replacing_sweep, false, 7},          // 74
    {"EndInsideAndDOfOneMonth", mixed_end_first_sweep, false, 8},     // 85
    {"InsideDAndEndOfOneMonth", mixed_end_last_sweep, false, 8},      // 92
    {"OAndDMixedInAMonth", mixed_month_sweep, false, 8},              // 106
    {"AddAccountSavesTheChart", a_sweep, false, 6},                   // 65
    {"FinalStateOfTheYear", q_sweep, false, 6},                       // 69
    {"AnswerDelivery", delivery_sweep, false, 1},                     // 7
    {"GReadingThenChanging", g_read_then_change_sweep, false, 5},     // 52
    {"OAfterE", o_after_e_sweep, false, 5},                           // 51
    {"ExtrdCompactionAtStart", compaction_sweep, true, 1},            // 10
};

// The name alone in the test's parameter text.
void PrintTo(const SweepCase& sweep, std::ostream* out) { *out << sweep.name; }

using SweepParam = std::tuple<SweepCase, int>;

std::string sweep_name(const ::testing::TestParamInfo<SweepParam>& info) {
  return fmt::format("{}_{}", std::get<0>(info.param).name, std::get<1>(info.param) + 1);
}

class CrashSweep : public ::testing::TestWithParam<SweepParam> {};
class FaultSweep : public ::testing::TestWithParam<SweepParam> {};

TEST_P(CrashSweep, KillAtEveryCall) {
  const auto& [sweep, chunk] = GetParam();
  run_sweep(sweep.make(), Action::kKill, sweep.compaction, chunk, sweep.chunks);
}

TEST_P(FaultSweep, FailEveryCall) {
  const auto& [sweep, chunk] = GetParam();
  run_sweep(sweep.make(), Action::kFail, sweep.compaction, chunk, sweep.chunks);
}

INSTANTIATE_TEST_SUITE_P(Points, CrashSweep,
                         ::testing::Combine(::testing::ValuesIn(kSweeps),
                                            ::testing::Range(0, kChunks)),
                         sweep_name);
INSTANTIATE_TEST_SUITE_P(Points, FaultSweep,
                         ::testing::Combine(::testing::ValuesIn(kSweeps),
                                            ::testing::Range(0, kChunks)),
                         sweep_name);

// The base image written at every stop: a stop killed or failed at any of its calls leaves an
// image that the next start takes whole, the earlier one or the new one (the base is the same for
// both), never a torn one that it would have to refuse and start cold. The base stays as it was.
const std::string kImageTaken = "База восстановлена из образа";
const std::string kImageRefused = "Образ базы отклонён";

// Serves the site once with the image and stops: the image the points start from.
void write_first_image(Site& site) {
  ServerProcess server(site.image_args(), site.run_dir(), plan_env(0, "", {}));
  ASSERT_TRUE(qor::testing::wait_for_state(site.data, "serving")) << server.err();
  ASSERT_EQ(server.stop(), 0) << server.err();
  ASSERT_TRUE(platform::exists(site.data / kBaseImageFileName)) << server.out();
  (void)platform::remove_file(site.data / "_STATUS_.QOR");
}

// A start that takes the first image and a stop under the plan, counted from the moment the
// test asks it to stop. Gives the exit code.
int stop_under_plan(Site& site, std::uint64_t n, std::string action, const fs::path& trace = {}) {
  const fs::path stopping = site.folder.path() / "stopping";
  ServerProcess server(site.image_args(), site.run_dir(),
                       plan_env(n, std::move(action), stopping, trace));
  EXPECT_TRUE(qor::testing::wait_for_state(site.data, "serving")) << server.err();
  EXPECT_NE(server.out().find(kImageTaken), std::string::npos) << server.out();
  EXPECT_TRUE(platform::write_file(stopping, std::string_view()));
  server.interrupt();
  return server.wait();
}

FileTree image_base(const Site& site) {
  FileTree tree = site.base();
  tree.erase(std::string(kBaseImageFileName));
  return tree;
}

struct ImageCleanRun {
  FileTree after;
  std::vector<std::string> calls;
};

ImageCleanRun image_clean_run(const Template& from) {
  ImageCleanRun clean;
  Site site(from);
  write_first_image(site);
  const fs::path trace = site.folder.path() / "trace.txt";
  EXPECT_EQ(stop_under_plan(site, 0, "", trace), 0);
  clean.after = image_base(site);
  clean.calls = qor::testing::read_trace(trace);
  return clean;
}

void image_point(const Template& from, const ImageCleanRun& clean, std::uint64_t n, Action action) {
  Site site(from);
  write_first_image(site);
  if (::testing::Test::HasFatalFailure()) return;
  const int code = stop_under_plan(site, n, action == Action::kKill ? "kill" : "fail");
  if (action == Action::kKill) {
    EXPECT_EQ(code, 128 + SIGKILL) << "not killed";
  } else {
    EXPECT_EQ(code, 0) << "a failed image write that ends the stop with an error";
    EXPECT_FALSE(platform::exists(site.data / kBaseImageTempFile)) << "the temporary is left";
  }
  (void)platform::remove_file(site.data / "_STATUS_.QOR");
  ServerProcess server(site.image_args(), site.run_dir(), plan_env(0, "", {}));
  EXPECT_TRUE(qor::testing::wait_for_state(site.data, "serving")) << server.err();
  EXPECT_EQ(server.out().find(kImageRefused), std::string::npos) << "a torn image\n"
                                                                 << server.out();
  EXPECT_NE(server.out().find(kImageTaken), std::string::npos) << "no image\n" << server.out();
  EXPECT_EQ(server.stop(), 0) << server.err();
  EXPECT_TRUE(same_tree(image_base(site), clean.after));
}

class ImageSweep : public ::testing::TestWithParam<Action> {};

TEST_P(ImageSweep, EveryCallOfTheStop) {
  if (!platform::kFaultSeam) GTEST_SKIP() << "built without the fault seam (QOR_FAULT_SEAM)";
  const Template from(a_sweep());
  const ImageCleanRun clean = image_clean_run(from);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(std::ranges::any_of(clean.calls, [](const std::string& call) {
    return call.find(kBaseImageFileName) != std::string::npos;
  })) << "the stop wrote no image";
  std::printf("image sweep: %zu points\n", clean.calls.size());
  for (const std::string& call : clean.calls) std::printf("  %s\n", call.c_str());
  for (std::uint64_t n = 1; n <= clean.calls.size(); ++n) {
    SCOPED_TRACE(fmt::format("{} at call {}", GetParam() == Action::kKill ? "kill" : "failure",
                             clean.calls[n - 1]));
    image_point(from, clean, n, GetParam());
    if (::testing::Test::HasFailure()) break;
  }
  ::testing::Test::RecordProperty("points", static_cast<int>(clean.calls.size()));
}

INSTANTIATE_TEST_SUITE_P(Points, ImageSweep, ::testing::Values(Action::kKill, Action::kFail),
                         [](const ::testing::TestParamInfo<Action>& info) {
                           return std::string(info.param == Action::kKill ? "Kill" : "Fail");
                         });

}  // namespace
}  // namespace qor

#include "server/rebuild_driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/encoding.hpp"
#include "shared/stores/accounting_state.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

constexpr char kDot[] = "\xFA";

UserRights user(std::string name, bool right_u) {
  UserRights rights;
  rights.name = std::move(name);
  rights.key = "K";
  rights.admin = right_u ? 1 : 0;
  return rights;
}

std::string request(std::string_view user_name, std::string_view directive) {
  return std::string(user_name) + kDot + "K" + kDot + "h" + kDot + std::string(directive);
}

std::string file_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? cp866_to_string(*bytes) : std::string("<missing>");
}

// A base of one kind and, in March, one operation; the dispatcher built over it.
class RebuildDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(box());
    options_.datadir = data();
    options_.boxdir = box();
    users_ = {user("BOSS", true), user("CLERK", false)};
    base_.accounts = {{"41", "Товары", 0.0, {}}, {"90", "Продажи", 0.0, {}}};
    base_.operation_kinds = {cas_kind("SALE", {"41 90"}), cas_kind("BAD", {"77 90"})};
    base_.operations = {{3, 2, {"SALE"}, 10.0, "", "", 0}};
  }
  void build() {
    ASSERT_TRUE(write_test_base(base_, data()));
    auto built = testing::build_test_dispatcher(data(), {.users = users_, .fixed_clock = true});
    ASSERT_TRUE(built) << built.error().message;
    dispatcher_.emplace(std::move(*built));
  }
  std::filesystem::path data() const { return folder_.path() / "data"; }
  std::filesystem::path box() const { return folder_.path() / "box"; }

  RebuildProgressContext context(bool scan, Heartbeat* heartbeat = nullptr) {
    RebuildProgressContext c;
    c.stop = stop_;
    c.scan_box_on = scan;
    c.box_dir = box();
    c.users = &users_;
    c.interrupt = interrupt_;
    c.interrupt_mark = interrupt_->generation();
    c.heartbeat = heartbeat;
    c.options = &options_;
    c.state_text = "serving";
    c.pass_counter = 7;
    c.rebuild_data = phase_.get();
    c.intake = &intake_;
    c.scan_memory = &memory_;
    return c;
  }

  qor::testing::TempFolder folder_;
  RequestIntake intake_;
  BoxScanMemory memory_;
  ServerOptions options_;
  RightsTable users_;
  StopFlag stop_;
  std::shared_ptr<Interrupt> interrupt_ = std::make_shared<Interrupt>();
  std::shared_ptr<RebuildPhase> phase_ = std::make_shared<RebuildPhase>();
  TestBase base_;
  std::optional<BasicDispatcher> dispatcher_;
};

TEST_F(RebuildDriverTest, ProgressStopsForAStopOrAB) {
  struct Case {
    std::string name;
    bool stop;
    bool scan;
    std::string request_user;  // empty: no request in the box
    std::string error;         // empty: go on
    bool answered;
  };
  const std::vector<Case> cases = {
      {"stop first", true, true, "BOSS", "остановка сервера", false},
      {"B of a user with the right", false, true, "BOSS", "получена директива B", true},
      {"B of a user without it", false, true, "CLERK", "", true},
      {"no scan at start-up", false, false, "BOSS", "", false},
      {"empty box", false, true, "", "", false},
  };
  // Watched as the engine watches it, so that a request written whole is taken at once.
  intake_.watch(box());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopFlag stop;
    if (c.stop) stop.set();
    stop_ = stop;
    const std::uint64_t before = interrupt_->generation();
    const std::filesystem::path in = box() / "b.IN";
    if (!c.request_user.empty()) {
      ASSERT_TRUE(platform::write_file(in, request(c.request_user, "B")));
    }
    // The look walks the box as when the watch cannot tell (Windows tells only late that
    // anything changed): the cases are of the progress, not of the watch.
    memory_.walk_due = true;
    memory_.walked_ns.reset();
    const Status result = rebuild_progress(context(c.scan));
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().kind, ErrorKind::kInterrupted);
    }
    // Only the B that stops the rebuild raises the interrupt, for the rest of the engine's work.
    EXPECT_EQ(interrupt_->raised_since(before), c.error == "получена директива B");
    EXPECT_EQ(platform::exists(box() / "b.OUT"), c.answered);
    EXPECT_EQ(platform::exists(in), !c.request_user.empty() && !c.answered);
    std::filesystem::remove(in);
    std::filesystem::remove(box() / "b.OUT");
  }
}

TEST_F(RebuildDriverTest, ProgressPublishesTheRebuildKeys) {
  Heartbeat heartbeat(options_, local_now(), std::chrono::nanoseconds(0));
  phase_->rebuilding = true;
  phase_->preparing = true;
  phase_->month = 4;
  phase_->percent = 40;
  phase_->stale = true;
  ASSERT_TRUE(rebuild_progress(context(true, &heartbeat)));
  StatusMap state;
  {
    std::lock_guard lock(heartbeat.shared().mutex);
    state = heartbeat.shared().state.state;
  }
  heartbeat.stop();
  EXPECT_EQ(state["state"], "serving");
  EXPECT_EQ(state["loop_tick"], "7");
  EXPECT_EQ(state["rebuilding"], "1");
  EXPECT_EQ(state["rebuild_month"], "4");
  EXPECT_EQ(state["rebuild_pct"], "40");
  EXPECT_EQ(state["rebuild_phase"], "prepare");
  EXPECT_EQ(state["balance_dirty"], "1");
}

// Every change of what the status shows is published at the next call, whatever field it is
// in; a call that would publish the same state leaves the one in place.
TEST_F(RebuildDriverTest, ProgressPublishesEveryChangeAndNothingElse) {
  Heartbeat heartbeat(options_, local_now(), std::chrono::nanoseconds(0));
  const auto mark = [&heartbeat] {
    std::lock_guard lock(heartbeat.shared().mutex);
    heartbeat.shared().state.state["mark"] = "1";
  };
  const auto marked = [&heartbeat] {
    std::lock_guard lock(heartbeat.shared().mutex);
    return heartbeat.shared().state.state.contains("mark");
  };
  const RebuildProgressContext c = context(false, &heartbeat);
  phase_->rebuilding = true;
  ASSERT_TRUE(rebuild_progress(c));
  // The same state again, within the same second of uptime (a few tries: one may cross into
  // the next second, which is a change).
  bool kept = false;
  for (int tries = 0; tries < 3 && !kept; ++tries) {
    mark();
    ASSERT_TRUE(rebuild_progress(c));
    kept = marked();
  }
  EXPECT_TRUE(kept);
  const struct {
    const char* name;
    void (*change)(RebuildPhase&);
  } changes[] = {
      {"percent", [](RebuildPhase& p) { p.percent = 7; }},
      {"month", [](RebuildPhase& p) { p.month = 2; }},
      {"preparing", [](RebuildPhase& p) { p.preparing = true; }},
      {"stale", [](RebuildPhase& p) { p.stale = true; }},
      {"rebuilding", [](RebuildPhase& p) { p.rebuilding = false; }},
      {"end time", [](RebuildPhase& p) { p.last_end_time = local_now(); }},
      {"duration", [](RebuildPhase& p) { p.last_duration_ms = 12; }},
      {"start month", [](RebuildPhase& p) { p.start_month = 3; }},
      {"error", [](RebuildPhase& p) { p.last_error = "ошибка"; }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    mark();
    change.change(*phase_);
    ASSERT_TRUE(rebuild_progress(c));
    EXPECT_FALSE(marked());
  }
  heartbeat.stop();
}

TEST_F(RebuildDriverTest, DriverRebuildsAndReportsTheOutcome) {
  build();
  // A B noticed before the rebuild does not stop it.
  dispatcher_->services.interrupt->raise();
  auto outcome = rebuild_balance_driver(*dispatcher_, context(true));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->rebuilt);
  EXPECT_TRUE(dispatcher_->knowledge.accounting_state);
  const ServerLog log{folder_.path(), "T"};
  log_rebuild_done(log, dispatcher_->marks.rebuild_phase);
  EXPECT_NE(file_text(log_file_path(log)).find("Баланс пересчитан с месяца 1 за "),
            std::string::npos);

  // Stale with the recount off: nothing is rebuilt.
  invalidate_from_month(*dispatcher_, 3);
  dispatcher_->marks.recount_off = 1;
  dispatcher_->knowledge.accounting_state.reset();
  outcome = rebuild_balance_driver(*dispatcher_, context(true));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->rebuilt);
  EXPECT_FALSE(dispatcher_->knowledge.accounting_state);
}

TEST_F(RebuildDriverTest, DriverGivesTheErrorsOfTheRebuild) {
  base_.operations.push_back({3, 4, {"BAD"}, 1.0, "", "", 0});
  build();
  auto outcome = rebuild_balance_driver(*dispatcher_, context(true));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->rebuilt);
  const ServerLog log{folder_.path(), "T"};
  log_rebuild_error(log, dispatcher_->marks.rebuild_phase);
  dispatcher_->marks.rebuild_phase.last_error.reset();
  log_rebuild_error(log, dispatcher_->marks.rebuild_phase);
  const std::string text = file_text(log_file_path(log));
  EXPECT_NE(text.find("Ошибка построения баланса:  Неизвестный дебетуемый счет 77 (4-03 CAAA-002)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Ошибка построения баланса: неизвестная ошибка"), std::string::npos);
  EXPECT_EQ(balance_error_answer(dispatcher_->marks),
            "E-02: ошибка постpоения баланса -  Неизвестный дебетуемый счет 77 (4-03 CAAA-002)");

  // The stop request reaches the rebuild at its first progress call; nothing changes.
  StopFlag stop;
  stop.set();
  stop_ = stop;
  const auto* before = dispatcher_->knowledge.accounting_state.get();
  outcome = rebuild_balance_driver(*dispatcher_, context(true));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::kInterrupted);
  EXPECT_EQ(dispatcher_->knowledge.accounting_state.get(), before);
}

// The posting programs of an engine's rebuild are held together to the request time: one that
// never ends is ended there, and the rebuild ends with the error of its operation, never an
// error of the engine; the balances keep the error until a rebuild completes.
TEST_F(RebuildDriverTest, DriverHoldsPostingProgramsToTheRequestTime) {
  base_.operation_kinds.push_back(cas_kind("LOOP", {"41 90 LOOP"}));
  base_.operations.push_back({3, 5, {"LOOP"}, 1.0, "", "", 0});
  ASSERT_TRUE(
      platform::write_file(data() / "LOOP.RPT", std::string_view("while 1\r\nendwhile\r\n")));
  build();
  dispatcher_->settings.request_seconds = 0.2;
  auto outcome = rebuild_balance_driver(*dispatcher_, context(true));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(outcome->rebuilt);
  const std::optional<std::string> refused = balance_error_answer(dispatcher_->marks);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("Пpогpамма пpевысила вpемя исполнения (0.2 с) (5-03 CAAA-002)"),
            std::string::npos)
      << *refused;
}

TEST(RebuildFollowUp, EachPlaceAndEnd) {
  using enum RebuildPlace;
  using enum EngineRebuildEnd;
  const RebuildFollowUp go_on{};
  const RebuildFollowUp down{.end = shutdown_with(EndState::kDown)};
  struct Case {
    RebuildPlace place;
    EngineRebuildEnd end;
    RebuildFollowUp next;
  };
  const std::vector<Case> cases = {
      {kStartUp, kGoOn, go_on},
      {kStartUp, kInterrupted, go_on},
      {kStartUp, kStop, {.end = failure_with(0)}},
      {kStartUp, kFailed, {.end = failure_with(1)}},
      {kMainLoop, kGoOn, go_on},
      {kMainLoop, kInterrupted, go_on},  // the balances stay stale: the next pass tries again
      {kMainLoop, kStop, down},
      {kMainLoop, kFailed, {.emergency_save = true, .end = failure_with(2)}},
      {kBeforePause, kGoOn, go_on},
      {kBeforePause, kInterrupted, {.again = true}},
      {kBeforePause, kStop, down},
      {kBeforePause, kFailed, {.emergency_save = true, .end = failure_with(2)}},
      {kAfterReload, kGoOn, go_on},
      {kAfterReload, kInterrupted, go_on},
      {kAfterReload, kStop, down},
      {kAfterReload, kFailed, {.end = failure_with(1)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rebuild_follow_up(c.place, c.end), c.next)
        << static_cast<int>(c.place) << " " << static_cast<int>(c.end);
  }
}

// A rebuild before a pause that fails (here: the box it scans is gone) ends the run after the
// emergency save, and a save that fails too is logged.
TEST_F(RebuildDriverTest, FailedRebuildBeforeAPauseLogsAFailedEmergencySave) {
  build();
  dispatcher_->marks.acnt_dirty = 1;
  std::filesystem::remove_all(box());
  ASSERT_TRUE(platform::create_directories(data() / "ACNT.EMG" / "inside"));
  EngineRun run;
  run.options = options_;
  run.stop = stop_;
  run.users = users_;
  run.shared = std::make_shared<EngineCallbackState>();
  run.shared->log = ServerLog{folder_.path(), "T"};
  run.dispatcher.emplace(std::move(*dispatcher_));

  ::testing::internal::CaptureStderr();
  const RebuildFollowUp next = rebuild_and_follow_up(run, RebuildPlace::kBeforePause);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(next, (RebuildFollowUp{.emergency_save = true, .end = failure_with(2)}));
  EXPECT_NE(err.find("Ошибка пересчёта перед архивной паузой: "), std::string::npos) << err;
  EXPECT_NE(err.find("Аварийное сохранение плана счетов не удалось: "), std::string::npos) << err;
  const std::string log = file_text(log_file_path(run.log()));
  EXPECT_NE(log.find("Аварийное сохранение плана счетов не удалось: "), std::string::npos) << log;
}

}  // namespace
}  // namespace qor

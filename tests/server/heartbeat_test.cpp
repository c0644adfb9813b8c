/*
 * Tests the status file that a background thread keeps up to date, and the functions that decide
 * its content and timing. The thread tests hand over a state and read the file back; as the write
 * happens on another thread, they poll for an expected key, or wait out full turns to show that
 * nothing was written. Start and running times are passed in, which gives those keys fixed texts.
 * The snapshot test needs no thread and compares a whole map built from a dispatcher.
 */
#include "server/heartbeat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "shared/banner.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

using qor::testing::TempFolder;
using std::chrono::milliseconds;

TEST(Heartbeat, IntervalAndSignature) {
  struct Case {
    StatusMap state;
    std::optional<std::int64_t> age;
    milliseconds interval;
  };
  // An age below 8000 shortens the interval to 700 ms; 8000 itself or no age leaves it at 10 s. A
  // rebuild that runs or prepares gives 500 ms, but a percentage alone does not count as one. With
  // an unsigned comparison, -5 would become a huge age and give 10 s.
  const std::vector<Case> cases = {
      {{{"state", "serving"}}, std::nullopt, milliseconds(10000)},
      {{{"state", "serving"}}, 7999, milliseconds(700)},
      {{{"state", "serving"}}, 8000, milliseconds(10000)},
      {{{"state", "serving"}}, -5, milliseconds(700)},  // signed comparison
      {{{"rebuilding", "1"}}, 20000, milliseconds(500)},
      {{{"rebuild_phase", "prepare"}}, std::nullopt, milliseconds(500)},
      {{{"rebuild_pct", "5"}}, std::nullopt, milliseconds(10000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeat_interval(c.state, c.age), c.interval)
        << ::testing::PrintToString(c.state) << " " << c.age.value_or(-1);
  }
  // The signature has four fields, and an absent key leaves its field empty. The pass counter and
  // the percentage take no part, so a change in them does not look like a change of state.
  EXPECT_EQ(heartbeat_signature({{"loop_tick", "3"}}), "|||");
  EXPECT_EQ(heartbeat_signature({{"balance_dirty", "1"},
                                 {"rebuild_phase", "prepare"},
                                 {"rebuilding", "1"},
                                 {"state", "loading"},
                                 {"rebuild_pct", "40"}}),
            "loading|1|prepare|1");
}

StatusMap read_status(const std::filesystem::path& datadir) {
  StatusMap map;
  const auto bytes = platform::read_file(datadir / kStatusFileName);
  // A file not yet written gives an empty map, which is what the wait for the first write tests
  // for.
  if (!bytes) return map;
  const std::string text(bytes->begin(), bytes->end());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a line break is handled too: substr stops at the end of the text, and
    // the position is then set to the size, which ends the loop.
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    // The split is at the first equals sign, so a value may contain more of them.
    const std::size_t eq = line.find('=');
    map[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return map;
}

// The status file once `ready` holds of it, or as it is when the wait's deadline passed.
StatusMap status_when(const std::filesystem::path& datadir,
                      const std::function<bool(const StatusMap&)>& ready) {
  StatusMap map;
  // The result of the wait is not checked here. After a timeout the caller's own comparison fails
  // and shows the value that was really in the file.
  testing::wait_for([&] {
    map = read_status(datadir);
    return ready(map);
  });
  return map;
}

// Waits until the thread has taken a whole turn over what was handed to it before the call.
void wait_for_a_turn(Heartbeat& heartbeat) {
  const std::uint64_t begun = heartbeat.shared().turns.load();
  // One more turn is not enough, because the one in progress may have read the state before the
  // call. From 5, the count 6 may be that old turn; 7 means a turn begun afterwards has ended.
  EXPECT_TRUE(testing::wait_for([&] { return heartbeat.shared().turns.load() >= begun + 2; }));
}

std::string value(const StatusMap& map, std::string_view key) {
  const auto found = map.find(key);
  // The marker keeps a missing key apart from one with an empty value in failure messages.
  return found == map.end() ? "(absent)" : found->second;
}

class HeartbeatThread : public ::testing::Test {
 protected:
  HeartbeatThread() {
    options_.datadir = folder_.path();
    options_.boxdir = folder_.path() / "box";
  }

  void set_state(Heartbeat& heartbeat, std::string_view state, std::uint64_t tick,
                 const RebuildPhase& rebuild = {}) {
    heartbeat_set_state(heartbeat, options_, start_, milliseconds(1500), state, tick, 0,
                        std::nullopt, rebuild);
  }

  // The tests create their Heartbeat as a local object, so it is gone before this folder is
  // removed and the thread does not write into a deleted path.
  TempFolder folder_;
  ServerOptions options_;
  platform::DateTime start_{.year = 2025, .month = 1, .day = 31, .hour = 9};
};

TEST_F(HeartbeatThread, StateChangesAtOnceOtherKeysWithTheIntervalAndALastWriteAtStop) {
  Heartbeat heartbeat(options_, start_, milliseconds(0));
  // The first turn writes the base keys, already in the state the engine sets first.
  StatusMap map = status_when(folder_.path(), [](const StatusMap& m) { return !m.empty(); });
  EXPECT_EQ(value(map, "start_time"), "2025-01-31 09:00:00");
  EXPECT_EQ(value(map, "uptime_sec"), "0");
  EXPECT_EQ(value(map, "state"), "loading");

  set_state(heartbeat, "serving", 1);
  // The write comes well before the 10 s interval because the new state changes the signature.
  map = status_when(folder_.path(),
                    [](const StatusMap& m) { return value(m, "state") == "serving"; });
  EXPECT_EQ(value(map, "state"), "serving");
  EXPECT_EQ(value(map, "loop_tick"), "1");
  // The 1500 ms passed by the fixture are cut to whole seconds, not rounded to 2.
  EXPECT_EQ(value(map, "uptime_sec"), "1");

  // Neither the pass counter nor a snapshot forces a write before the 10 s interval.
  set_state(heartbeat, "serving", 2);
  BasicDispatcher dispatcher;
  dispatcher.settings.label = "Основа ";
  heartbeat_publish(heartbeat, dispatcher);
  // Without this wait, the old values below could simply mean that the thread had not yet looked
  // at the new ones.
  wait_for_a_turn(heartbeat);
  map = read_status(folder_.path());
  EXPECT_EQ(value(map, "loop_tick"), "1");
  EXPECT_FALSE(map.contains("label"));

  // The live pending count and the latest state reach the file in the last write.
  set_state(heartbeat, "down", 3);
  // This overrides the count of 0 handed over with the state just before.
  heartbeat.set_pending(7);
  heartbeat.stop();
  // The file is read without polling: stop must not return before the last write is finished.
  map = read_status(folder_.path());
  EXPECT_EQ(value(map, "state"), "down");
  EXPECT_EQ(value(map, "loop_tick"), "3");
  EXPECT_EQ(value(map, "pending_requests"), "7");
  EXPECT_EQ(value(map, "label"), "Основа");
  EXPECT_TRUE(map.contains("server_time") && map.contains("memory_mb"));
  // No temporary file may remain beside the status file after that write.
  EXPECT_FALSE(platform::exists(folder_.path() / "_STATUS_.QOR.tmp"));
  heartbeat.stop();  // a second stop does nothing
}

TEST_F(HeartbeatThread, ARunningRebuildIsRewrittenEveryHalfSecond) {
  Heartbeat heartbeat(options_, start_, milliseconds(0));
  RebuildPhase rebuild;
  rebuild.rebuilding = true;
  rebuild.month = 2;
  rebuild.percent = 10;
  // The rebuild flag is part of the signature, so this first write comes at once.
  set_state(heartbeat, "loading", 0, rebuild);
  StatusMap map =
      status_when(folder_.path(), [](const StatusMap& m) { return m.contains("rebuilding"); });
  EXPECT_EQ(value(map, "rebuild_pct"), "10");
  rebuild.percent = 55;  // progress alone forces no write, the 0.5 s interval brings it
  set_state(heartbeat, "loading", 0, rebuild);
  map = status_when(folder_.path(),
                    [](const StatusMap& m) { return value(m, "rebuild_pct") == "55"; });
  EXPECT_EQ(value(map, "rebuild_pct"), "55");
  EXPECT_EQ(value(map, "rebuild_month"), "2");
}

TEST_F(HeartbeatThread, StateKeysOfCountsAndRebuildRecord) {
  Heartbeat heartbeat(options_, start_, milliseconds(0));
  RebuildPhase rebuild;
  rebuild.preparing = true;
  rebuild.stale = true;
  // Hour and minute are not given and come out as zeros, 00:00:04 in the expected text.
  rebuild.last_end_time = platform::DateTime{.year = 2025, .month = 2, .day = 1, .second = 4};
  rebuild.last_duration_ms = 1234;
  rebuild.start_month = 3;
  rebuild.last_error = "ошибка пересчёта";
  heartbeat_set_state(heartbeat, options_, start_, milliseconds(61'500), "archive_pause", 9, 4,
                      KnowledgeCounts{5, 600, 70}, rebuild);
  StatusMap state;
  {
    // The thread uses the same state, so it is copied under the mutex, and the comparison runs
    // after the lock is released.
    std::lock_guard lock(heartbeat.shared().mutex);
    state = heartbeat.shared().state.state;
  }
  // The whole map is compared, so surplus keys fail as well: with only the preparing flag set,
  // there must be no rebuilding, month or percentage key. 61500 ms give 61 seconds.
  EXPECT_EQ(state, (StatusMap{{"accounts", "600"},
                              {"balance_dirty", "1"},
                              {"boxdir", (folder_.path() / "box").string()},
                              {"cas_records", "70"},
                              {"datadir", folder_.path().string()},
                              {"last_rebuild_error", "ошибка пересчёта"},
                              {"last_rebuild_ms", "1234"},
                              {"last_rebuild_start_month", "3"},
                              {"last_rebuild_time", "2025-02-01 00:00:04"},
                              {"loop_tick", "9"},
                              {"pending_requests", "4"},
                              {"rebuild_phase", "prepare"},
                              {"start_time", "2025-01-31 09:00:00"},
                              {"state", "archive_pause"},
                              {"uptime_sec", "61"},
                              {"users", "5"},
                              {"version", std::string(kServerBanner)}}));
}

TEST(StatusSnapshot, DispatcherKeys) {
  BasicDispatcher dispatcher;
  // The label ends in a no-break space, a space, an ideographic space and a tab. Trimming ASCII
  // blanks alone would leave some of them.
  dispatcher.settings.label = "Основа\u00A0 \u3000\t";
  dispatcher.services.saving = 1;
  dispatcher.settings.factmonths = std::array<bool, 12>{true, false, true};
  OperationIndex index;
  // The counts are indexed by month number from 1, so slots 1 and 12 become the first and the last
  // of the twelve numbers.
  index.live_counts[1] = 4;   // January
  index.live_counts[12] = 9;  // December
  dispatcher.knowledge.operation_index = std::move(index);
  const std::int64_t now_ns = 100'000'000'000;
  // Request times are milliseconds since the start, so their age is measured against 50000. The
  // limit of 4000 is still inside: 46000 is shown, 45999 is not.
  dispatcher.services.statistics.start_instant_ns = now_ns - 50'000'000'000;  // now is 50000 ms
  // Eleven entries bring in index 10, whose keys have two digits.
  dispatcher.services.statistics.user_stats.resize(11);
  UserStatistics& first = dispatcher.services.statistics.user_stats[0];
  first.request_count = 3;
  first.column_count = {1, 0, 0, 2, 0, 0, 0};
  first.last_time[0] = 46'000;  // 4000 ms old: shown
  // CR and LF each turn into a space, hence the two blanks in the expected text. A line break left
  // in a value would split it into two lines of the status file.
  first.last_text[0] = "O line\r\nnext";
  first.last_time[3] = 45'999;  // 4001 ms old: gone
  first.last_text[3] = "J 0101";
  dispatcher.services.statistics.user_stats[10].request_count = 2;
  dispatcher.services.statistics.user_stats[10].last_time[6] = 50'000;
  dispatcher.services.statistics.user_stats[10].last_text[6] = "S";

  const StatusMap map = status_snapshot(dispatcher, now_ns);
  StatusMap expected = {
      {"facts_flags", "101000000000"},
      {"la0.0", "4000|O line  next"},
      {"la10.6", "0|S"},
      {"label", "Основа"},
      {"ops", "4,0,0,0,0,0,0,0,0,0,0,9"},
      {"requests_total", "5"},
      {"saving", "1"},
      {"uc0", "1,0,0,2,0,0,0"},
  };
  // Each user gets a column line, even without requests. User 10 stays at zeros because only its
  // request count was set; that count makes the total 3 + 2 = 5.
  for (int u = 1; u <= 10; ++u) expected[fmt::format("uc{}", u)] = "0,0,0,0,0,0,0";
  EXPECT_EQ(map, expected);

  // Nothing loaded yet: zeros and twelve clear month flags.
  const StatusMap empty = status_snapshot(BasicDispatcher{}, now_ns);
  // The saving key is left out at zero and there are no user keys, but the label stays with an
  // empty value.
  EXPECT_EQ(empty, (StatusMap{{"facts_flags", "000000000000"},
                              {"label", ""},
                              {"ops", "0,0,0,0,0,0,0,0,0,0,0,0"},
                              {"requests_total", "0"}}));
}

}  // namespace
}  // namespace qor

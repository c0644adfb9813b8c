// The engine run: start-up, main loop and shut-down on the calling thread, and the pieces of it
// that stand alone: the loaders of the knowledge base, the folders of the primary documents, the
// future-month check of the day change and the three callbacks the engine installs in every
// dispatcher (the archive pause is server/archive_pause's). The engine owns the base for the whole
// run; nothing here is called from another thread except the heartbeat's atomic pending count.
//
// engine_main never throws on purpose: failures become log lines and exit codes. A broken
// invariant below it escapes as an exception and is caught by the run guard of the modes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/knowledge_loaders.hpp"
#include "server/heartbeat.hpp"
#include "server/options.hpp"
#include "server/server_log.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/rights.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/error.hpp"
#include "shared/stop_flag.hpp"

namespace qor {

// Runs the engine until it ends by itself or `stop` is set. Gives the engine's exit code: 0 normal
// end, 1 start-up or reload failure, 2 recovery or main-loop failure, 3 base held by another
// server (or its lock file unusable).
int engine_main(ServerOptions options, StopFlag stop);

// The engine's loaders of the knowledge base beside the chart's (load_account_file and
// base_file_path of core/dispatcher/knowledge_loaders.hpp): each takes the full path of its file.
// A file whose metadata cannot be read gives kNotFound "Нет файла <path>"; a read error comes as
// it is; then the parser's result.
Result<RightsTable> load_rights_file(const std::filesystem::path& path, int working_month);
Result<CasTree> load_cas_rules(const std::filesystem::path& path);

// TXA and its twelve month folders in the data directory; each folder that cannot be made costs
// one log line and nothing else.
void create_document_dirs(const std::filesystem::path& data_dir, const ServerLog& log);

// The name of the journal file of `month` in the year of `working`, "YYYYMM.F4Z", when the data
// directory holds it (letter case ignored).
std::optional<std::string> month_file_present(YearMonthDay working,
                                              const std::filesystem::path& data_dir, int month);
// The first journal file of a month after the working month, when there is one.
std::optional<std::string> find_future_month_file(YearMonthDay working,
                                                  const std::filesystem::path& data_dir);

// The settings every new dispatcher gets from the engine: the date variables of its working date
// and a copy of the clock; the label from --servername followed by one blank.
void set_working_date(BasicDispatcher& dispatcher, const ServerClock& clock);
void set_engine_text(BasicDispatcher& dispatcher, const std::optional<std::string>& text);

// The outcome of restoring the base image at start-up: skipped (no image, or a stale one whose
// reason is given; the file stays), an error (unreadable or damaged), or loaded with the summary
// "счетов A, фактов F, записей шахматки C".
struct ImageRestore {
  enum Outcome { kSkipped, kError, kLoaded };
  Outcome outcome = kSkipped;
  std::string text;  // the stale reason or the summary
  Error error;
};
// The outcome of writing the image at shut-down: skipped, an error, or written with "{} байт".
struct ImageSave {
  enum Outcome { kSkipped, kError, kWritten };
  Outcome outcome = kSkipped;
  std::string summary;
  Error error;
};

// Loads the image when it fits the base and puts its state into the dispatcher with the balances
// marked current; skipped without the chart, the kinds or the working date.
ImageRestore restore_base_image(BasicDispatcher& dispatcher);
// Writes the image of the dispatcher's state; skipped while the balances are stale, after a
// failed rebuild, or without the state, the chart, the kinds or the working date.
ImageSave save_base_image(BasicDispatcher& dispatcher);

// What the engine callbacks share with the engine thread. The heartbeat's pending count is the
// only part another thread reads.
struct EngineCallbackState {
  ServerLog log;
  std::shared_ptr<Heartbeat> heartbeat;  // may be empty in tests
  std::uint64_t pending = 0;             // waiting request files, as the transport last said
  std::int64_t last_activity_ns = 0;     // monotonic; the idle stop counts from it
  std::optional<std::chrono::nanoseconds> loop_freeze;  // the one test pause, until spent
};

// The request-log line of one executed directive: "HH:MM:SS USER | elapsed | directive", then
// " | error" and " | key" when given.
std::string format_request_line(const RequestLogEntry& entry);

// Puts the three engine callbacks into the dispatcher's slots: notices to the log, the pending
// count (with the test pause of --loop-freeze), and the request-log line, which also restarts
// the idle stop.
void install_engine_callbacks(BasicDispatcher& dispatcher,
                              const std::shared_ptr<EngineCallbackState>& state);

// Seconds (or minutes times 60) of an option as a duration; values past the range saturate.
std::chrono::nanoseconds seconds_to_duration(double seconds);

}  // namespace qor

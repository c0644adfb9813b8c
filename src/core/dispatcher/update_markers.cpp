// The UPTI markers that tell clients watching the box that the base changed, and which start of
// the server they are talking to.
#include "core/dispatcher/update_markers.hpp"

#include <fmt/format.h>

#include "core/box/box_scanner.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/time.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

constexpr int kMarkerRetries = 50;
constexpr int kMarkerRetryDelayMs = 100;
// Transaction folders are the server's own: a marker there would be copied back by a rollback.
constexpr std::string_view kTxnFolder = ".QOR_TXN";
constexpr std::string_view kNotAFile = "имя маркера занято не файлом:";

}  // namespace

std::string start_stamp_text(const platform::DateTime& local_time) {
  const std::int64_t value =
      std::int64_t{local_time.hour} * 1000000 + std::int64_t{local_time.minute} * 10000 +
      std::int64_t{local_time.second} * 100 + local_time.nanosecond / 10000000;
  return fmt::format("{}", value);
}

Status write_marker_file(const std::filesystem::path& path, std::string_view line1,
                         std::string_view line2, int attempt, const StopFlag* stop) {
  const Bytes data = to_cp866_bytes(fmt::format("{}\r\n{}\r\n", line1, line2));
  for (;; ++attempt) {
    // A folder, a device or a pipe holding the name stays, and no retry would change that.
    if (auto held = platform::link_info(path);
        held && held->type != platform::EntryType::kFile &&
        held->type != platform::EntryType::kSymlink) {
      return fail(fmt::format("{} {}", kNotAFile, platform::path_text(path)), ErrorKind::kInvalidData);
    }
    // Written fresh and renamed over: a link or a second name of a data file that a client put
    // there is replaced, never written through.
    Status written = platform::write_file_fresh(path, data);
    // A folder gone meanwhile takes no marker; a client may hold the file for a moment.
    if (written || written.error().kind == ErrorKind::kNotFound || attempt >= kMarkerRetries ||
        (stop != nullptr && stop->is_set())) {
      return written;
    }
    platform::sleep_ms(kMarkerRetryDelayMs);
  }
}

Status write_markers_in_tree(const std::filesystem::path& dir, std::string_view line1,
                             std::string_view line2, const MarkerSkipReporter& skipped,
                             const StopFlag* stop) {
  if (auto written = write_marker_file(dir / kUpdateMarkerFile, line1, line2, 0, stop);
      !written && written.error().kind == ErrorKind::kInvalidData && skipped) {
    skipped(written.error().message);
  }
  auto entries = platform::list_directory(dir);
  if (!entries) return fail(entries.error());
  for (const platform::DirEntry& entry : *entries) {
    if (stop != nullptr && stop->is_set()) return {};
    if (entry.type != platform::EntryType::kDirectory || entry.name == kTxnFolder) continue;
    (void)write_markers_in_tree(dir / entry.name, line1, line2, skipped, stop);
  }
  return {};
}

void write_update_markers(BasicDispatcher& dispatcher) {
  if (!dispatcher.settings.box_dir) return;
  const std::string line2 = start_stamp_text(dispatcher.services.statistics.start_wall_time.local);
  const std::string line1 = journal_stamp_text(dispatcher.settings.clock);
  const StopFlag* stop =
      dispatcher.services.box_scanner ? &dispatcher.services.box_scanner->stop : nullptr;
  const MarkerSkipReporter skipped = [&dispatcher](const std::string& reason) {
    log_notice_throttled(dispatcher, fmt::format("Маркер обновления пропущен: {}", reason));
  };
  (void)write_markers_in_tree(*dispatcher.settings.box_dir, line1, line2, skipped, stop);
}

}  // namespace qor

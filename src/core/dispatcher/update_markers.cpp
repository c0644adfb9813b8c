// The UPTI markers that tell clients watching the box that the base changed, and which start of
// the server they are talking to.
#include "core/dispatcher/update_markers.hpp"

#include <fmt/format.h>

#include "core/box/box_scanner.hpp"
#include "core/txn/txn_folder.hpp"
#include "platform/box_folder.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/time.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

constexpr int kMarkerRetries = 50;
constexpr int kMarkerRetryDelayMs = 100;
constexpr std::string_view kNotAFile = "имя маркера занято не файлом:";

}  // namespace

std::string start_stamp_text(const platform::DateTime& local_time) {
  const std::int64_t value =
      std::int64_t{local_time.hour} * 1000000 + std::int64_t{local_time.minute} * 10000 +
      std::int64_t{local_time.second} * 100 + local_time.nanosecond / 10000000;
  return fmt::format("{}", value);
}

namespace {

// One marker `name` in the held folder, tried as write_marker_file says.
Status write_marker_in(const platform::BoxFolder& folder, std::string_view name, const Bytes& data,
                       int attempt, const StopFlag* stop) {
  for (;; ++attempt) {
    // A folder, a device or a pipe holding the name stays, and no retry would change that.
    if (auto held = folder.info(name); held && held->type != platform::EntryType::kFile &&
                                       held->type != platform::EntryType::kSymlink) {
      return fail(fmt::format("{} {}", kNotAFile, platform::path_text(folder.path_of(name))),
                  ErrorKind::kInvalidData);
    }
    // Written fresh and renamed over: a link or a second name of a data file that a client put
    // there is replaced, never written through.
    Status written = folder.write_fresh(name, data);
    // A folder gone (or swapped) meanwhile takes no marker; a client may hold the file a moment.
    if (written || written.error().kind == ErrorKind::kNotFound || attempt >= kMarkerRetries ||
        (stop != nullptr && stop->is_set())) {
      return written;
    }
    platform::sleep_ms(kMarkerRetryDelayMs);
  }
}

Bytes marker_bytes(std::string_view line1, std::string_view line2) {
  return to_cp866_bytes(fmt::format("{}\r\n{}\r\n", line1, line2));
}

// UPTI into the held folder and, depth first in name order, every real sub-folder but the
// server's own; each sub-folder is opened from its parent, never followed.
Status write_markers_below(const platform::BoxFolder& dir, const Bytes& data,
                           const MarkerSkipReporter& skipped, const StopFlag* stop) {
  if (auto written = write_marker_in(dir, kUpdateMarkerFile, data, 0, stop);
      !written && written.error().kind == ErrorKind::kInvalidData && skipped) {
    skipped(written.error().message);
  }
  auto entries = dir.list();
  if (!entries) return fail(entries.error());
  for (const platform::DirEntry& entry : *entries) {
    if (stop != nullptr && stop->is_set()) return {};
    if (entry.type != platform::EntryType::kDirectory || entry.name == kTxnRootName ||
        entry.name == kTxnSetAsideRootName) {
      continue;
    }
    if (auto sub = dir.sub(entry.name)) (void)write_markers_below(*sub, data, skipped, stop);
  }
  return {};
}

}  // namespace

Status write_marker_file(const std::filesystem::path& path, std::string_view line1,
                         std::string_view line2, int attempt, const StopFlag* stop) {
  auto folder = platform::BoxFolder::open(path.parent_path(), {});
  if (!folder) return fail(folder.error());
  return write_marker_in(*folder, platform::path_text(path.filename()), marker_bytes(line1, line2),
                         attempt, stop);
}

Status write_markers_in_tree(const std::filesystem::path& dir, std::string_view line1,
                             std::string_view line2, const MarkerSkipReporter& skipped,
                             const StopFlag* stop) {
  auto root = platform::BoxFolder::open(dir, {});
  if (!root) return fail(root.error());
  return write_markers_below(*root, marker_bytes(line1, line2), skipped, stop);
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

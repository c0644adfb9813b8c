// The UPTI markers that tell clients watching the box that the base changed, and which start of
// the server they are talking to.
#include "core/dispatcher/update_markers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/box/box_scan.hpp"
#include "core/txn/txn_folder.hpp"
#include "platform/box_folder.hpp"
#include "platform/dir_reader.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/time.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

constexpr std::string_view kNotAFile = "имя маркера занято не файлом:";

}  // namespace

std::string start_stamp_text(const platform::DateTime& local_time) {
  const std::int64_t value =
      std::int64_t{local_time.hour} * 1000000 + std::int64_t{local_time.minute} * 10000 +
      std::int64_t{local_time.second} * 100 + local_time.nanosecond / 10000000;
  return fmt::format("{}", value);
}

namespace {

// One try of the marker `name` in the held folder.
Status write_marker_in(const platform::BoxFolder& folder, std::string_view name,
                       const Bytes& data) {
  // Written fresh and put in its place: a link or a second name of a data file that a client put
  // there is replaced, never written through. Exchanged rather than renamed over, since a marker
  // goes into every folder of the box at every change, and ext4 writes each renamed one out at
  // once: 5,000 folders a client made cost an O 12 s, now under one.
  Status written =
      folder.write_fresh(name, data, false, platform::BoxFolder::FreshPlace::kExchange);
  if (written || written.error().kind == ErrorKind::kNotFound) return written;
  // A folder, a device or a pipe holding the name is told apart, for its notice; asked only on
  // failure, since a marker that goes in needs no look first.
  if (auto held = folder.info(name); held && held->type != platform::EntryType::kFile &&
                                     held->type != platform::EntryType::kSymlink) {
    return fail(fmt::format("{} {}", kNotAFile, platform::path_text(folder.path_of(name))),
                ErrorKind::kInvalidData);
  }
  return written;
}

Bytes marker_bytes(std::string_view line1, std::string_view line2) {
  return to_cp866_bytes(fmt::format("{}\r\n{}\r\n", line1, line2));
}

struct TreeWalk {
  const Bytes& data;
  const Notices& skipped;
  MarkerWalkBounds bounds;
  MarkerWalk done;
  MarkerFolder names;             // of the folder being marked, below the walked one
  std::optional<Error> unlisted;  // the walked folder's own listing failed
};

bool stopped(const TreeWalk& walk) {
  return walk.bounds.stop != nullptr && walk.bounds.stop->is_set();
}

// Entries read from a folder at once while its sub-folders are looked for.
constexpr std::size_t kListedAtOnce = 256;

// The real sub-folders of the held folder but the server's own, in name order. Only they are
// kept, each entry typed as the listing gives it: a client's folder of junk files costs each
// change the reading of their names, not a look at every file and a sort of them all.
Result<std::vector<std::string>> sub_folders(const platform::BoxFolder& dir) {
  auto reader = platform::DirReader::open(dir);
  if (!reader) return fail(reader.error());
  std::vector<std::string> folders;
  std::vector<platform::DirEntry> entries;
  for (bool more = true; more;) {
    entries.clear();
    auto read = reader->read(kListedAtOnce, entries);
    if (!read) return fail(read.error());
    more = *read;
    for (platform::DirEntry& entry : entries) {
      if (entry.type == platform::EntryType::kDirectory && entry.name != kTxnRootName &&
          entry.name != kTxnSetAsideRootName) {
        folders.push_back(std::move(entry.name));
      }
    }
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// UPTI into the held folder, `depth` levels below the walked one, and, depth first in name order,
// every real sub-folder but the server's own down to kMaxBoxDepth; each sub-folder is opened from
// its parent, never followed. False once the walk is to end (the bound, the stop flag).
bool mark_below(TreeWalk& walk, const platform::BoxFolder& dir, int depth) {
  if (stopped(walk)) return false;
  if (walk.done.folders >= walk.bounds.most_folders) {
    walk.done.bounded = true;
    return false;
  }
  ++walk.done.folders;
  if (auto written = write_marker_in(dir, kUpdateMarkerFile, walk.data); !written) {
    if (written.error().kind == ErrorKind::kInvalidData && walk.skipped) {
      walk.skipped(written.error().message);
    }
    if (written.error().kind != ErrorKind::kNotFound &&
        walk.done.failed.size() < kMostFailedMarkers) {
      walk.done.failed.push_back(walk.names);
    }
  }
  if (depth >= kMaxBoxDepth) return true;
  auto folders = sub_folders(dir);
  if (!folders) {
    // The walked folder's own listing is its caller's to know; below it a folder that cannot be
    // listed only loses its subtree.
    if (depth == 0) walk.unlisted = std::move(folders.error());
    return true;
  }
  for (const std::string& name : *folders) {
    auto sub = dir.sub(name);
    if (!sub) continue;
    walk.names.push_back(name);
    const bool go_on = mark_below(walk, *sub, depth + 1);
    walk.names.pop_back();
    if (!go_on) return false;
  }
  return true;
}

}  // namespace

Status write_marker_file(const std::filesystem::path& path, std::string_view line1,
                         std::string_view line2) {
  auto folder = platform::BoxFolder::open(path.parent_path(), {});
  if (!folder) return fail(folder.error());
  return write_marker_in(*folder, platform::path_text(path.filename()), marker_bytes(line1, line2));
}

Result<MarkerWalk> write_markers_in_tree(const std::filesystem::path& dir, std::string_view line1,
                                         std::string_view line2, const Notices& skipped,
                                         MarkerWalkBounds bounds) {
  auto root = platform::BoxFolder::open(dir, {});
  if (!root) return fail(root.error());
  const Bytes data = marker_bytes(line1, line2);
  TreeWalk walk{data, skipped, bounds, {}, {}, {}};
  (void)mark_below(walk, *root, 0);
  if (walk.unlisted) return fail(std::move(*walk.unlisted));
  return std::move(walk.done);
}

namespace {

// The walk of every marker; gives how long it took.
std::int64_t walk_update_markers(BasicDispatcher& dispatcher) {
  const std::int64_t began = platform::monotonic_ns();
  dispatcher.services.marker_pace.due = false;
  const std::string line2 = start_stamp_text(dispatcher.services.statistics.start_wall_time.local);
  const std::string line1 = journal_stamp_text(dispatcher.settings.clock);
  const StopFlag* stop =
      dispatcher.services.box_scanner ? &dispatcher.services.box_scanner->stop : nullptr;
  const Notices skipped = [&dispatcher](const std::string& reason) {
    log_notice_throttled(dispatcher, fmt::format("Маркер обновления пропущен: {}", reason));
  };
  const std::uint64_t most = dispatcher.settings.marker_folders;
  // This change's markers replace the last one's: what failed then is written now or fails anew.
  dispatcher.services.failed_markers.reset();
  auto walk = write_markers_in_tree(*dispatcher.settings.box_dir, line1, line2, skipped,
                                    MarkerWalkBounds{most, stop});
  const std::int64_t took = platform::monotonic_ns() - began;
  if (!walk) return took;
  if (walk->bounded) {
    log_notice_throttled(dispatcher, fmt::format("Маркеры обновления записаны только в первые {} "
                                                 "каталогов box, остальные пропущены",
                                                 most));
  }
  if (walk->failed.empty()) return took;
  auto failed = std::make_shared<FailedMarkers>();
  failed->data = marker_bytes(line1, line2);
  for (MarkerFolder& folder : walk->failed) failed->tries_made.emplace(std::move(folder), 1);
  dispatcher.services.failed_markers = std::move(failed);
  return took;
}

// A paced walk now, and the time the next one waits for.
void paced_walk(BasicDispatcher& dispatcher) {
  const std::int64_t began = platform::monotonic_ns();
  const std::int64_t took = walk_update_markers(dispatcher);
  dispatcher.services.marker_pace.next_ns =
      began + kPacedWalkShare * std::max<std::int64_t>(took, 0);
}

}  // namespace

void write_update_markers(BasicDispatcher& dispatcher) {
  if (!dispatcher.settings.box_dir) return;
  (void)walk_update_markers(dispatcher);
}

void write_paced_update_markers(BasicDispatcher& dispatcher) {
  if (!dispatcher.settings.box_dir) return;
  if (platform::monotonic_ns() < dispatcher.services.marker_pace.next_ns) {
    dispatcher.services.marker_pace.due = true;
    return;
  }
  paced_walk(dispatcher);
}

void write_due_update_markers(BasicDispatcher& dispatcher) {
  const MarkerPace& pace = dispatcher.services.marker_pace;
  if (!pace.due || !dispatcher.settings.box_dir || platform::monotonic_ns() < pace.next_ns) return;
  paced_walk(dispatcher);
}

void write_waiting_update_markers(BasicDispatcher& dispatcher) {
  if (!dispatcher.services.marker_pace.due || !dispatcher.settings.box_dir) return;
  paced_walk(dispatcher);
}

void retry_update_markers(BasicDispatcher& dispatcher) {
  const std::shared_ptr<FailedMarkers> failed = dispatcher.services.failed_markers;
  if (!failed || !dispatcher.settings.box_dir) return;
  const StopFlag* stop =
      dispatcher.services.box_scanner ? &dispatcher.services.box_scanner->stop : nullptr;
  for (auto it = failed->tries_made.begin(); it != failed->tries_made.end();) {
    if (stop != nullptr && stop->is_set()) return;
    auto folder = platform::BoxFolder::open(*dispatcher.settings.box_dir, it->first);
    Status written = folder ? write_marker_in(*folder, kUpdateMarkerFile, failed->data)
                            : Status(fail(folder.error()));
    ++it->second;
    const bool done = written || written.error().kind == ErrorKind::kNotFound ||
                      it->second >= 1 + kMarkerRetryPasses;
    it = done ? failed->tries_made.erase(it) : std::next(it);
  }
  if (failed->tries_made.empty()) dispatcher.services.failed_markers.reset();
}

}  // namespace qor

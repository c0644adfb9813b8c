// The UPTI markers that tell clients watching the box that the base changed, and which start of
// the server they are talking to.
#include "core/dispatcher/update_markers.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

constexpr int kMarkerRetries = 50;
constexpr int kMarkerRetryDelayMs = 100;
// Transaction folders are the server's own: a marker there would be copied back by a rollback.
constexpr std::string_view kTxnFolder = ".QOR_TXN";

}  // namespace

std::string start_stamp_text(const platform::DateTime& local_time) {
  const std::int64_t value =
      std::int64_t{local_time.hour} * 1000000 + std::int64_t{local_time.minute} * 10000 +
      std::int64_t{local_time.second} * 100 + local_time.nanosecond / 10000000;
  return fmt::format("{}", value);
}

Status write_marker_file(const std::filesystem::path& path, std::string_view line1,
                         std::string_view line2, int attempt) {
  const Bytes data = to_cp866_bytes(fmt::format("{}\r\n{}\r\n", line1, line2));
  for (;; ++attempt) {
    // A client may hold the file open for a moment; never follow a link a client put there.
    Status written = platform::write_file_no_follow(path, data);
    if (written || attempt >= kMarkerRetries) return written;
    platform::sleep_ms(kMarkerRetryDelayMs);
  }
}

Status write_markers_in_tree(const std::filesystem::path& dir, std::string_view line1,
                             std::string_view line2) {
  (void)write_marker_file(dir / kUpdateMarkerFile, line1, line2);
  auto entries = platform::list_directory(dir);
  if (!entries) return fail(entries.error());
  for (const platform::DirEntry& entry : *entries) {
    if (entry.type != platform::EntryType::kDirectory || entry.name == kTxnFolder) continue;
    (void)write_markers_in_tree(dir / entry.name, line1, line2);
  }
  return {};
}

void write_update_markers(const BasicDispatcher& dispatcher) {
  if (!dispatcher.box_dir) return;
  const std::string line2 = start_stamp_text(dispatcher.statistics.start_wall_time.local);
  const std::string line1 = journal_stamp_text(dispatcher.clock);
  (void)write_markers_in_tree(*dispatcher.box_dir, line1, line2);
}

}  // namespace qor

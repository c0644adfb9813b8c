// The update markers UPTI, which tell the clients watching the box that the base changed and
// which start of the server they talk to. Written in the box and every folder below it except the
// server's own (.QOR_TXN, whose copies a rollback would put back, and .QOR_TXN-SET-ASIDE), each
// folder held from the one above it (platform/box_folder.hpp), so that no link is followed and a
// folder swapped meanwhile takes nothing; Cp866, CR LF:
//   line 1  DDMMhhmmss  journal stamp of the server clock at the moment of writing
//   line 2  hhmmsscc    local time of day the dispatcher was built, no leading zeros
// Marker writing never fails towards its callers. A marker is written fresh and renamed over its
// name, so nothing a client left there (a link, a second name of a data file) is written
// through; a name held by anything but a file (a folder) is skipped with one notice, limited as
// every repeated notice. Retries (for a file a client holds a moment) and the walk end when the
// stop flag of the box scanner is set.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "platform/time.hpp"
#include "shared/error.hpp"
#include "shared/stop_flag.hpp"

namespace qor {

inline constexpr std::string_view kUpdateMarkerFile = "UPTI";

// Writes UPTI into the box and the folders below it; nothing without a box. Never fails.
void write_update_markers(BasicDispatcher& dispatcher);
// Line 2 of the markers for a local time of day: hours*1000000 + minutes*10000 + seconds*100 +
// hundredths (nanoseconds / 10000000), in decimal.
std::string start_stamp_text(const platform::DateTime& local_time);
// Receives the reason a marker was skipped because its name is not a file's.
using MarkerSkipReporter = std::function<void(const std::string& reason)>;
// UPTI into `dir` and, depth first in name order, every real sub-folder but the server's own;
// returns the error of listing a folder (that folder's subtree is skipped).
Status write_markers_in_tree(const std::filesystem::path& dir, std::string_view line1,
                             std::string_view line2, const MarkerSkipReporter& skipped = {},
                             const StopFlag* stop = nullptr);
// One marker file, tried up to 51 times 100 ms apart (`attempt` is the first try's number, 0);
// the last error when none succeeds. No retry for a folder gone (kNotFound), for a name held by
// anything but a file (kInvalidData), or once `stop` is set.
Status write_marker_file(const std::filesystem::path& path, std::string_view line1,
                         std::string_view line2, int attempt = 0, const StopFlag* stop = nullptr);

}  // namespace qor

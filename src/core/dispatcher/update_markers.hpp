// The update markers UPTI, which tell the clients watching the box that the base changed and
// which start of the server they talk to. Written in the box and the folders below it that the
// box walks enter (kMaxBoxDepth levels) except the server's own (.QOR_TXN, whose copies a
// rollback would put back, and .QOR_TXN-SET-ASIDE), each folder held from the one above it
// (platform/box_folder.hpp), so that no link is followed, a folder swapped meanwhile takes
// nothing and the length of a folder's path from the root never matters; Cp866, CR LF:
//   line 1  DDMMhhmmss  journal stamp of the server clock at the moment of writing
//   line 2  hhmmsscc    local time of day the dispatcher was built, no leading zeros
// Marker writing never fails towards its callers. A marker is written fresh and renamed over its
// name, so nothing a client left there (a link, a second name of a data file) is written
// through; a name held by anything but a file (a folder) gets one notice, limited as every
// repeated notice.
//
// The box is the clients', so a change costs a bounded time whatever they put there: at most
// settings.marker_folders folders a change (the rest skipped with one notice), and no marker is
// waited for. One that cannot be written (a file a client holds a moment, a full disk) is tried
// once and remembered by its folder's names; retry_update_markers, at every pass of the main
// loop, tries the remembered ones again (kMarkerRetryPasses times at most, kMostFailedMarkers of
// them) without walking the box. The stop flag of the box scanner ends the walk at once.
//
// The markers of a request none of whose changes needed a right ("P !", "P -", A's edit form, a
// further sub-account) are paced: a user without rights may ask for them with every request of
// one line, and each walks every folder the clients made in the box. One such walk goes at once;
// the next waits until kPacedWalkShare times the last one's length has passed since it began, so
// that they take a tenth of the server's time at most however many come, and the main loop
// writes the one that waits once its time comes (write_due_update_markers), the server's end
// whatever its time. A walk of any change writes what waits with it; the markers of a change made
// by a right are never held back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/status/notices.hpp"
#include "platform/time.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/stop_flag.hpp"

namespace qor {

inline constexpr std::string_view kUpdateMarkerFile = "UPTI";
// The failed markers remembered at most, which bounds what a pass spends on them (a client holds
// a marker open a moment, in a folder or two); one failing past them waits for the next change.
inline constexpr std::size_t kMostFailedMarkers = 16;
// The passes at which a remembered marker is tried again before it waits for the next change.
inline constexpr int kMarkerRetryPasses = 50;

// A folder below the box by its names, as the folder holds them.
using MarkerFolder = std::vector<std::string>;

// A walk of paced markers comes at most once in this many times its own length.
inline constexpr std::int64_t kPacedWalkShare = 10;

// The markers of the last change that could not be written, kept by the dispatcher.
struct FailedMarkers {
  Bytes data;                              // the marker they miss
  std::map<MarkerFolder, int> tries_made;  // folder -> tries made so far
};

// Writes UPTI into the box and the folders below it; nothing without a box. Never fails. The
// paced markers that wait are written with them.
void write_update_markers(BasicDispatcher& dispatcher);
// The markers of a request none of whose changes needed a right: written now when the pace
// lets them, else left waiting for write_due_update_markers.
void write_paced_update_markers(BasicDispatcher& dispatcher);
// Writes the paced markers that wait once their time has come; at every pass of the main loop.
void write_due_update_markers(BasicDispatcher& dispatcher);
// Writes the paced markers that wait whatever their time: at the server's end, after which no
// pass comes to write them.
void write_waiting_update_markers(BasicDispatcher& dispatcher);
// Tries the markers the last change could not write once more; forgets those written, gone, or
// tried kMarkerRetryPasses times. Nothing to do when none failed.
void retry_update_markers(BasicDispatcher& dispatcher);
// Line 2 of the markers for a local time of day: hours*1000000 + minutes*10000 + seconds*100 +
// hundredths (nanoseconds / 10000000), in decimal.
std::string start_stamp_text(const platform::DateTime& local_time);

// What one walk of write_markers_in_tree did.
struct MarkerWalk {
  std::uint64_t folders = 0;  // folders given their marker's try
  bool bounded = false;       // folders were left for the bound
  // Folders whose marker failed but for a folder gone, by names below the walked one, in walk
  // order; kMostFailedMarkers at most.
  std::vector<MarkerFolder> failed;
};
struct MarkerWalkBounds {
  std::uint64_t most_folders = kDefaultMarkerFolders;
  const StopFlag* stop = nullptr;
};
// UPTI into `dir` and, depth first in name order, every real sub-folder but the server's own,
// kMaxBoxDepth levels below `dir` at most; one try each. The error of listing `dir` itself (a
// sub-folder that cannot be listed is skipped with its subtree).
Result<MarkerWalk> write_markers_in_tree(const std::filesystem::path& dir, std::string_view line1,
                                         std::string_view line2, const Notices& skipped = {},
                                         MarkerWalkBounds bounds = {});
// One marker file, tried once; its error when that fails: kNotFound for a folder gone,
// kInvalidData for a name held by anything but a file.
Status write_marker_file(const std::filesystem::path& path, std::string_view line1,
                         std::string_view line2);

}  // namespace qor

// When a request file of the box is whole, so that a request is read only once its client is done
// with it. A request is taken when its writer is known to be done: it was renamed into place, or
// its writer closed it (the folder watch on Linux), or the open that read it shut writers out
// (Windows, where that open fails while the client writes). Where neither can be known (no watch,
// a file made before the watch began or in a folder not yet watched, lost events), it is taken
// once it stayed the same in size and time over kQuietInterval: its last write lies that long in
// the past, or two looks that far apart found the same file. A file still being written waits for
// the next pass; one read while it changed, too.
//
// The intake lives as long as the server serves its box: the transport pass and the box scan of
// long work share it, and the main loop waits on its watch between passes; the scan and the
// transport each keep their memory here too, and each learns from the watch, through a cursor of
// its own, what changed since its own last look (box/box_walk.hpp for the pass). Never fails: a
// watch that cannot be opened only makes every request wait its quiet interval, and every look
// of the scan walk the box.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "core/box/box_scanner.hpp"
#include "core/box/box_walk.hpp"
#include "platform/dir_watch.hpp"
#include "platform/fs.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::chrono::milliseconds kQuietInterval{100};

// Whether a request read now may run.
enum class Intake {
  kTake,   // whole: run it
  kWait,   // still being written, or changed while it was read: a later pass reads it again
  kQuiet,  // nothing known of its writer: read again once the quiet interval has passed
};

struct ReadRequest {
  Bytes content;
  platform::FileInfo info;  // of the file that was read
  Intake intake = Intake::kWait;
  std::int64_t quiet_at_ns = 0;  // kQuiet: the monotonic time from which it may be taken
};

class RequestIntake {
 public:
  // Follows the writers of the requests of the box (and of their claims, so that a request
  // claimed and put back keeps what was known of it).
  void watch(const BoxPath& box);
  // Between passes: returns at a change in the box, or after `longest`.
  bool wait(std::chrono::milliseconds longest);
  // Reads the request (read_file_bounded, `limit`) and says whether it is whole. An unreadable
  // file gives the read's error, a larger one kInvalidData.
  Result<ReadRequest> read(const BoxPath& request, std::uint64_t limit = kMaxRequestBytes);
  // Forgets what the quiet rule noted of files that are no longer in the box.
  void keep_only(const std::vector<BoxPath>& present);
  // A request undone because its answer found no room on the box's disk: passed over (while it
  // is the file that was read) until ask_room finds room for `bytes`. True when it did not wait
  // already, so that it is noticed once.
  bool wait_for_room(const BoxPath& request, const platform::FileStamp& read, std::uint64_t bytes);
  // Asked once a pass, when a request waits: `fits` says whether the disk has room for so many
  // bytes of an answer.
  void ask_room(const std::function<bool(std::uint64_t bytes)>& fits);
  bool waits_for_room(const BoxPath& request, const platform::FileStamp& read) const;
  // For the box scan: what changed since its previous call (DirWatch::take_changes), and what it
  // keeps between its looks.
  platform::DirWatch::Changes take_changes() { return watch_.take_changes(scan_reader_); }
  BoxScanMemory& scan_memory() { return scan_memory_; }
  // The same for the transport pass, with a cursor of its own.
  platform::DirWatch::Changes take_pass_changes() { return watch_.take_changes(pass_reader_); }
  PassLooks& pass_looks() { return pass_looks_; }

 private:
  struct Look {
    platform::FileStamp stamp;
    std::int64_t since_ns = 0;
  };
  Intake quiet_rule(const BoxPath& request, const platform::FileInfo& info,
                    std::int64_t& quiet_at_ns);

  struct Room {
    platform::FileStamp read;
    std::uint64_t bytes = 0;
  };

  platform::DirWatch watch_;
  platform::DirWatch::Reader scan_reader_ = 0;
  platform::DirWatch::Reader pass_reader_ = watch_.add_reader();
  PassLooks pass_looks_;
  std::map<BoxPath, Look> looks_;
  std::map<BoxPath, Room> rooms_;
  BoxScanMemory scan_memory_;
};

// Names of requests and of their claims, whose writers the watch follows.
bool is_followed_box_name(std::string_view name);

}  // namespace qor

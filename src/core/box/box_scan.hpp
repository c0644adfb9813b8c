// The box scan of long work: scan_box() answers, while the transport pass cannot run, the
// requests made only of B directives and raises the interrupt for a B of a user with the U
// right; a BoxScanner is the object long work calls for it, and keeps what the scan's looks learn.
//
// The scan is made at every look of a long work, thousands of times a second, so a look costs
// what changed in the box since the last one, never what the box holds: with the folder watch
// of the intake it reads only the requests the watch saw change and those whose wait for their
// writer ends; it walks the box only when the watch cannot tell (no watch, lost events, and on
// Windows whenever anything changed), at most once in kScanWalkInterval, until a whole round of
// the walk has begun and ended after the last such loss. Its walk (a BoxWalk kept in its memory)
// goes on where the last one stopped, kScanWalkEntries entries and kRequestsPerPass requests at
// most, so over successive walks it visits every entry of the box, and a B is read within a
// bounded number of walks whatever a client put before it by name. A walk skips the requests it
// passed over before and that are as they were, those a writer holds open and those read again
// at their time (none counts against the walk's limit). It reads no request
// larger than kLargestScannedRequest (a B request is a few lines): such a one is the transport
// pass's. Under a flood of new requests a look reads the latest changes first and answers the B
// requests of users without the right only once it found no B of one with it, each within
// kScanLookTime; what it leaves waits, bounded, for the next looks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/box/box_names.hpp"
#include "core/box/box_walk.hpp"
#include "platform/fs.hpp"
#include "shared/base/rights.hpp"
#include "shared/error.hpp"
#include "shared/interrupt.hpp"
#include "shared/stop_flag.hpp"

namespace qor {

// The largest request the box scan reads: far above a request of B lines.
inline constexpr std::uint64_t kLargestScannedRequest = 64 * 1024;
// The requests one look of the box scan reads at least, when that many are waiting; it reads
// more while its time lasts, up to kMostScannedPerLook, and the rest wait for the next look.
inline constexpr std::size_t kScannedPerLook = 64;
inline constexpr std::size_t kMostScannedPerLook = 4096;
// The time a look spends reading requests, and as much again answering the B requests of users
// without the right: a flood of requests costs each run at most that much per look.
inline constexpr std::chrono::milliseconds kScanLookTime{20};
// How often the box scan walks the box at most while its watch cannot tell what changed, and how
// many entries one walk visits at most (a folder entered counts kWalkFolderCost), as a transport
// pass walks while the watch cannot tell.
inline constexpr std::chrono::milliseconds kScanWalkInterval{100};
inline constexpr std::size_t kScanWalkEntries = kWalkEntriesPerPass;

// What the box scan keeps between its looks (in its scanner, handed on to the scanner that
// replaces it), so that a look reads only what changed.
struct BoxScanMemory {
  struct Passed {
    platform::FileStamp stamp;
    std::uint64_t round = 0;  // the walk's last round that met it; one a round missed is gone
  };
  // Requests that are not the scan's (more than B lines, too large, a second name), as they were
  // when it passed them over: a walk does not read them again while they stay so.
  std::map<BoxPath, Passed> passed;
  // Requests read before their writer was done, with the monotonic time to read them again.
  std::map<BoxPath, std::int64_t> again_at;
  std::int64_t next_again_ns =
      std::numeric_limits<std::int64_t>::max();  // the earliest of `again_at`
  std::vector<BoxPath> carried;  // changed requests past a look's share, oldest first
  std::vector<BoxPath> walked;   // what the last walk found and no look read yet, in its order
  bool walk_due = false;         // the watch could not tell: walks are owed until a round covers it
  bool walk_covers = false;      // the round under way began after the last loss: its end pays it
  std::optional<std::int64_t> walked_ns;  // when the last walk began
  std::optional<BoxWalk> walk;            // where the last walk stopped: the next goes on there
};

class RequestIntake;

// Answers the requests of the box that hold only B directives, of those `intake` finds whole
// now (one still written is read again at a later look, or left to the transport pass);
// `memory` is what the looks before learnt, and `notices` hears of a request set aside after its
// answer. Without an intake one of its own is used, which has no watch: every call walks the box.
// `carried`, given, is the request the transport carries: never the scan's, whatever it holds.
Status scan_box(const BoxPath& box, const RightsTable& users, Interrupt& interrupt,
                BoxScanMemory& memory, RequestIntake* intake = nullptr, const Notices& notices = {},
                const BoxPath* carried = nullptr);

struct BoxScanner {
  BoxPath box;
  RightsTable users;  // taken when the scanner is made: a reload makes a new scanner
  StopFlag stop;
  std::shared_ptr<Interrupt> interrupt;
  std::shared_ptr<RequestIntake> intake;  // the transport's; none: one of the scan's own
  Notices notices;
  BoxScanMemory memory;  // what its looks learnt; the engine hands it on at a reload
  // The request the transport carries while its lines run: the scans its runs make leave it to
  // the transport, which answers it once.
  std::optional<BoxPath> held;
};

// While it lives, the scans of the scanner (none: nothing) leave the request alone: the transport
// carries it.
class HeldFromScans {
 public:
  HeldFromScans(std::shared_ptr<BoxScanner> scanner, const BoxPath& request)
      : scanner_(std::move(scanner)) {
    if (scanner_) scanner_->held = request;
  }
  ~HeldFromScans() {
    if (scanner_) scanner_->held.reset();
  }
  HeldFromScans(const HeldFromScans&) = delete;
  HeldFromScans& operator=(const HeldFromScans&) = delete;

 private:
  std::shared_ptr<BoxScanner> scanner_;
};

// With the stop flag set: only raises the interrupt (a stop). Otherwise scan_box.
Status box_scanner_call(BoxScanner& scanner);

}  // namespace qor

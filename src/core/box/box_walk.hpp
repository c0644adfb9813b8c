// The walks over the box, and what the transport pass looks at, so that a pass costs what changed
// in the box, never what the box holds.
//
// walk_box() collects request files (names ending in a suffix, ASCII case ignored) depth first in
// name order, up to a limit. clean_box() removes every file below a folder and keeps the folders.
// Clients write into the box, so nothing found there is trusted: neither walk follows a symbolic
// link (a link is neither descended nor taken as a request; the clean-up removes the link itself),
// only regular files count as requests, and neither goes deeper than kMaxBoxDepth folders below
// the box. Only a failure to list the folder given by the caller is returned by walk_box; a
// sub-folder that cannot be walked goes to the reporter. clean_box never fails.
//
// BoxWalk is a walk over the box that stops after a bounded number of entries and goes on at the
// next call where it stopped: it keeps the stack of the folders it is in, each held open at its
// position (platform/dir_reader.hpp), so a huge folder is never listed again to find the place.
// It finds what walk_box() finds (regular files whose names end in the suffix, no link followed,
// no deeper than kMaxBoxDepth), depth first, a folder of up to 1024 entries in name order as
// walk_box, a larger one in the order the system lists it; it counts every entry it visits.
// Of a large folder that stayed as it was (its FolderStamp, a second or more after its last
// change) it keeps the requests and sub-folders, and a later round visits only those instead of
// reading the folder again: a box of a million junk files costs a round a few calls.
// (A folder whose stamp the system does not tell is always read.)
//
// PassLooks chooses the requests of one pass: those the last passes left to look at again
// (waiting for their writer, the quiet rule, room on the disk), those the folder watch saw change
// since the last pass, those that wait in the intake and whose time to be looked at again came,
// and those the walk finds. The pass's owner keeps it from pass to pass, beside the intake, which
// it asks only through PassIntake. The walk goes at two paces. While the watch cannot tell what
// changed (the first pass, lost events, no watch, a backlog past what is kept) it walks up to
// kWalkEntriesPerPass entries a pass until one whole round has begun and ended after the last
// such loss. Otherwise it goes on as a safety walk, kSafetySlice entries every
// kSafetyEvery, which finds any request the watch missed within a minute in a box of a million
// entries, at about one per cent of a core. A pass takes at most kRequestsPerPass requests;
// what it cannot take waits, bounded, for the next passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/box/box_names.hpp"
#include "platform/dir_reader.hpp"
#include "platform/dir_watch.hpp"
#include "shared/error.hpp"

namespace qor {

// The transport pass does not call it: it walks with BoxWalk, a bounded slice a pass, and takes
// what changed from the watch.
// The requests `skip` names are left out, and do not count against the limit.
Status walk_box(const BoxPath& folder, std::vector<BoxPath>& found, std::string_view suffix,
                std::size_t limit, const Notices& reporter = {},
                const std::function<bool(const BoxPath&)>& skip = {});

// Removes every file below the folder except the paths in `keep`, adding one to `removed` per
// file removed: whatever kind of entry it is and however long its path, each folder opened from
// the one holding it (platform::BoxFolder). What it cannot remove or walk goes to the reporter,
// once each and bounded.
void clean_box(const BoxPath& folder, const Notices& reporter, std::uint64_t& removed,
               const std::set<BoxPath>& keep = {});

// Whether a path the watch names is a request a walk of the box would find: below the box, no
// deeper than the walk goes.
bool request_below(const BoxPath& box, const BoxPath& path);

// Entries a pass walks at most while the watch cannot tell what changed.
inline constexpr std::size_t kWalkEntriesPerPass = 20'000;
// The safety walk: so many entries, at most once in so long (some 20,000 entries a second).
inline constexpr std::size_t kSafetySlice = 2'000;
// What a folder entered costs of a walk's entries: opening and reading one costs some twenty
// times a listed file, so that a box of empty folders keeps the safety walk near 1 % of a core
// (a round of 10,000 folders then takes some 16 s, of 10,000 files half a second).
inline constexpr std::size_t kWalkFolderCost = 32;
inline constexpr std::chrono::milliseconds kSafetyEvery{100};
// Notices of the sub-folders a round of BoxWalk skips (too deep, unreadable): so many at most,
// then one line with how many more there were. A folder reported is not reported again while
// the rounds find it so; so many folders, of so many bytes of path, are remembered at most, the
// oldest forgotten first.
inline constexpr std::size_t kMostSkipNoticesPerRound = 64;
inline constexpr std::size_t kMostReportedFolders = 16 * 1024;
inline constexpr std::size_t kMostReportedBytes = std::size_t{2} << 20;
// Requests kept to be looked at again, or waiting past a pass's share; beyond it the walk finds
// them.
inline constexpr std::size_t kMostKeptForPasses = 4 * kRequestsPerPass;

class BoxWalk {
 public:
  explicit BoxWalk(BoxPath box, std::string suffix = std::string(kRequestSuffix));

  struct Step {
    bool round_ended = false;  // the walk came to the end of the box; the next call begins anew
  };
  // Visits at most `entries` entries (a folder entered counts kWalkFolderCost) from where the
  // last call stopped, appending the requests
  // found to `found` until it holds `limit`. A failure to open or read the box itself is
  // returned (the walk then begins anew); a sub-folder that cannot be walked is reported to
  // `reporter` (within kMostSkipNoticesPerRound a round, once while it stays so) and skipped.
  Result<Step> step(std::size_t entries, std::vector<BoxPath>& found, std::size_t limit,
                    const Notices& reporter = {});
  bool in_round() const { return !stack_.empty(); }
  const BoxPath& box() const { return box_; }
  // Entries visited since the walk was made.
  std::uint64_t visited() const { return visited_; }
  std::uint64_t rounds() const { return rounds_; }

 private:
  struct Frame {
    platform::DirReader reader;
    BoxPath path;
    int depth = 0;  // 0: the box itself
    std::vector<platform::DirEntry> buffer;
    std::size_t at = 0;
    bool more = true;
    bool first_read = true;
    std::optional<platform::FolderStamp> stamp;  // when it was opened
    platform::UtcTime opened;
    bool remembered = false;  // its entries come from `kept_`, not from the folder
    bool keeps = true;        // what it holds of interest is still few enough to keep
    bool failed = false;
    std::size_t listed = 0;
    std::vector<platform::DirEntry> kept;  // its requests and sub-folders, while `keeps`
  };
  struct Kept {
    platform::FolderStamp stamp;
    std::vector<platform::DirEntry> entries;
  };

  Frame open_frame(platform::DirReader reader, BoxPath path, int depth);
  void close_frame(Frame& frame);
  // A sub-folder the walk skips, told within the bounds of a round.
  void skipped(const BoxPath& folder, std::string_view reason, const Notices& reporter);
  void end_round(const Notices& reporter);

  struct Reported {
    std::uint64_t round = 0;  // the last round that found it skipped
    std::list<BoxPath>::iterator age;
  };

  BoxPath box_;
  std::string suffix_;
  std::vector<Frame> stack_;
  std::map<BoxPath, Kept> kept_;
  std::uint64_t visited_ = 0;
  std::uint64_t rounds_ = 0;
  std::map<BoxPath, Reported, ByBytes> reported_;
  std::list<BoxPath> reported_ages_;  // oldest first
  std::size_t reported_bytes_ = 0;
  std::size_t round_notices_ = 0;
  std::size_t round_untold_ = 0;
};

// What a pass asks of the intake (box/request_intake.hpp), which knows nothing of the pass:
// what the watch saw change since the pass's last look, and the files that wait and are due.
class PassIntake {
 public:
  virtual ~PassIntake() = default;
  // Through the pass's own cursor of the watch.
  virtual platform::DirWatch::Changes take_pass_changes() = 0;
  // The watch told of the file: if it waits, it is looked at again now.
  virtual void changed(const BoxPath& request) = 0;
  // The waiting files whose time to be looked at again has come.
  virtual std::vector<BoxPath> take_due() = 0;
};

// How fast the walk of the transport goes; the defaults are the server's.
struct WalkPace {
  std::size_t per_pass = kWalkEntriesPerPass;  // while the watch cannot tell
  std::size_t safety_slice = kSafetySlice;     // 0: no safety walk
  std::chrono::milliseconds safety_every = kSafetyEvery;
};

class PassLooks {
 public:
  explicit PassLooks(WalkPace pace = {}) : pace_(pace) {}
  void set_pace(const WalkPace& pace) { pace_ = pace; }
  // The requests for this pass, at most `places`, none twice; those `skip` names (what the intake
  // holds back) take no place and are left out. Only a failure to walk the box itself is
  // returned. A pass may take `again` while places are left: its walk goes on where it stopped,
  // within what is left of the pass's bound of entries.
  Result<std::vector<BoxPath>> take(const BoxPath& box, PassIntake& intake, const Notices& reporter,
                                    const std::function<bool(const BoxPath&)>& skip = {},
                                    std::size_t places = kRequestsPerPass, bool again = false);
  // The requests a pass left in the box (their writer still at work, the quiet rule, no room
  // for the answer, a stop): those still there are looked at again by the next pass.
  void look_again(std::vector<BoxPath> left);
  // The watch could not tell what changed: a walk at the pace of kWalkEntriesPerPass is owed.
  void lost() { ++lost_; }
  bool walk_owed() const { return covered_ < lost_; }
  // Whether no pass took its requests through it yet.
  bool first_pass() const { return passes_ == 0; }
  // Entries the walk has visited; none before the first pass.
  std::uint64_t visited() const { return walk_ ? walk_->visited() : 0; }
  std::uint64_t rounds() const { return walk_ ? walk_->rounds() : 0; }

 private:
  WalkPace pace_;
  std::optional<BoxWalk> walk_;
  std::vector<BoxPath> again_;
  std::deque<BoxPath> waiting_;  // found past a pass's share, oldest first
  std::uint64_t lost_ = 1;       // the first pass knows nothing
  std::uint64_t covered_ = 0;    // losses that a whole round begun after them has covered
  std::uint64_t round_covers_ = 0;
  std::optional<std::int64_t> next_slice_ns_;
  std::size_t budget_left_ = 0;  // of this pass's walk, for a take again
  std::uint64_t passes_ = 0;
};

}  // namespace qor

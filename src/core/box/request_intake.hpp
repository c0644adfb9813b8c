// When a request file of the box is whole, so that a request is read only once its client is done
// with it. A request is taken when its writer is known to be done: it was renamed into place, or
// its writer closed it (the folder watch on Linux), or the open that read it shut writers out
// (Windows, where that open fails while the client writes). Where neither can be known (no watch,
// a file made before the watch began or in a folder not yet watched, lost events), it is taken
// once it stayed the same in size and time over kQuietInterval: its last write lies that long in
// the past, or two looks that far apart found the same file. A file still being written waits for
// the next pass; one read while it changed, too. No file waits without end: one whose writer is
// still seen at work (or that cannot be read) kWriterWait after it was first seen so is set aside
// by the transport (kSetAside), never run as it stands.
//
// A writer is known by what its file does. The watch tells writes by name, and a descriptor still
// open on a file removed or replaced since writes under the name it had: so a write told counts
// for the file that bears the name only where the file's own stamp (OwnStamp: size, last write and
// last change, read through its folder) moved since the last look. Writes told of a file that was
// made in place and never closed are its writer's, and it waits for them as ever; writes told
// after it was closed or renamed in, or of a file the watch knew nothing of, count for nothing, and
// the file is taken by the quiet rule on its own stamp. A file is set aside after its wait only
// when writes that moved its own stamp went on to the end of the wait: a writer that pauses with
// its file open waits on (looked at every kWriterWait, and whenever the watch tells of it) until
// it closes the file, or writes again past its wait.
//
// What waits, and what could be neither answered nor set aside (pass_over), holds no place
// among the requests a pass takes: holds_back() tells the walk so, and the pass looks at what
// waits after what is ready. A file that the quiet rule judges rests, unread, until its interval
// since its last look ends (take_due() brings it then): a client writing on to files the watch
// does not follow costs a read of each a quiet interval, not one at every write, and only the
// first pass, which nothing tells what changed (a single pass, --once), waits within itself for
// the intervals of the files it first saw. A file that waits costs nothing until something about it
// can have changed: it is looked at again when the watch tells of it (changed(): a close, a rename,
// a file made anew; not a write of the writer that holds it, whose time stays), or when its time
// comes (take_due(): kQuietInterval after it was first seen waiting, then at twice its age there,
// at most kMostRelookInterval apart, and at the end of its kWriterWait), never at every pass.
//
// What a client leaves in the box never holds the pass back: a pass looks at kMostWaitLooks
// waiting files at most (HeldBackWalk), the rest staying due, oldest first, for the next passes.
// Both memories are bounded and keep what they hold. Past kMostAwaited a new waiting file is not
// remembered: while its writer holds it (the watch says so) it is not looked at at all, since a
// look could learn nothing the watch does not tell, unless a place is free to remember its wait,
// which the files met first take, within the pass's slice; its close is told by the watch, and it
// is taken then. Past kMostPassedOver a new file passed over is not remembered either: it is tried
// again only when the walk or the watch brings it, as a new one is, and each such try looks at
// one remembered file, whose place goes if it is gone or changed, so that no place is held for
// ever by a file no longer there.
//
// The intake lives as long as the server serves its box: the transport pass and the box scan of
// long work share it, and the main loop waits on its watch between passes; each learns from the
// watch, through a cursor of its own, what changed since its own last look (what each looks at
// it keeps itself: the transport's owner its PassLooks, box/box_walk.hpp; the scan its memory).
// Never fails: a watch that cannot be opened only makes every request wait its quiet interval,
// and every look of the scan walk the box.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/box/box_names.hpp"
#include "core/box/box_walk.hpp"
#include "platform/box_folder.hpp"
#include "platform/dir_watch.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::chrono::milliseconds kQuietInterval{100};
// The longest a request waits for its writer (or to become readable) before it is set aside.
inline constexpr std::chrono::milliseconds kWriterWait{10'000};
// The longest a waiting file goes unlooked at when nothing tells of it (Windows, whose watch
// names no file; lost events; a file that cannot be read).
inline constexpr std::chrono::milliseconds kMostRelookInterval{1'000};
// Far above the requests a box holds at once; a bound on memory. Past it the waits already known
// are kept and new ones are not remembered: forgetting the known ones would let a client who keeps
// one file more open start every wait over, for ever.
inline constexpr std::size_t kMostAwaited = 4 * kRequestsPerPass;
inline constexpr std::size_t kMostPassedOver = 16 * kRequestsPerPass;
// The waiting files one pass looks at at most, beside the kRequestsPerPass requests it takes.
inline constexpr std::size_t kMostWaitLooks = kRequestsPerPass;

// Whether a request read now may run.
enum class Intake {
  kTake,      // whole: run it
  kWait,      // still being written, or changed while it was read: a later pass reads it again
  kQuiet,     // nothing known of its writer: read again once the quiet interval has passed
  kSetAside,  // written (or unreadable) past kWriterWait: set aside unrun, for `set_aside`
};

// What a file found by the walk is to the pass.
enum class HeldBack {
  kNo,       // a request to take
  kWaiting,  // its writer is at work, or it could not be read: looked at after the others
  kResting,  // waits, and nothing can have changed since it was last looked at: not looked at
  kPassed,   // neither answered nor set aside, and unchanged since: not looked at
  // Its writer holds it (the watch says so) and no wait of it is remembered yet: looked at, to
  // remember its wait, only while a place is free for it.
  kUnremembered,
};

struct ReadRequest {
  Bytes content;
  platform::FileInfo info;  // of the file that was read
  Intake intake = Intake::kWait;
  std::int64_t quiet_at_ns = 0;  // kQuiet: the monotonic time from which it may be taken
  // kQuiet: worth a second read within a pass that may wait for it. False for a file changed
  // since an earlier look, whose writer is at work. Unread, it is due when its interval ends.
  bool quiet_in_pass = true;
  bool whole = true;      // false: `content` is only its first piece (ReadPieces)
  std::string set_aside;  // kSetAside: why
};

class RequestIntake final : public PassIntake {
 public:
  // Follows the writers of the requests of the box (and of their claims, so that a request
  // claimed and put back keeps what was known of it).
  void watch(const BoxPath& box);
  // Between passes: returns at a change in the box, or after `longest`.
  bool wait(std::chrono::milliseconds longest);
  // Reads the request (read_file_bounded, `limit`) and says whether it is whole. An unreadable
  // file gives the read's error, a larger one kInvalidData.
  Result<ReadRequest> read(const BoxPath& request, std::uint64_t limit = kMaxRequestBytes);
  // The same through the request's held folder (BoxFolder::read_regular: whatever the length of
  // its path, never opening a FIFO or device), reading the rest after `pieces.first` bytes only
  // when `pieces.more` says so. An entry that is not a regular file gives kInvalidData.
  Result<ReadRequest> read(const platform::BoxFolder& folder, std::string_view name,
                           const BoxPath& request, std::uint64_t limit,
                           const platform::ReadPieces& pieces = {});
  // For the walk of the transport pass.
  HeldBack holds_back(const BoxPath& request);
  // A request that could be neither answered nor set aside (the file `stamp`): passed over until
  // it changes. True when it was not passed over already, so that it is noticed once.
  bool pass_over(const BoxPath& request, const platform::FileStamp& stamp);
  bool passed_over(const BoxPath& request, const platform::FileStamp& stamp);
  bool remembers_passed(const BoxPath& request) const { return passed_.contains(request); }
  // Its writer holds it open (the watch saw it made here and written, not closed): no look can
  // take it before the watch tells of its close.
  bool held_by_writer(const BoxPath& request) {
    const platform::WriterLook look = watch_.writer_state(request);
    return look.state == platform::WriterState::kWriting && look.made_here;
  }
  // The bytes of requests read so far.
  std::uint64_t bytes_read() const { return bytes_read_; }
  // The watch told that the file changed: if it waits, it is looked at again now.
  void changed(const BoxPath& request) override;
  // The waiting files whose time to be looked at again has come, at most kMostWaitLooks, the
  // longest due first; each is looked at now, the rest stay due.
  std::vector<BoxPath> take_due() override;
  // A waiting file due that a pass leaves unlooked at, past its slice: due still, for the next.
  void put_off(const BoxPath& request);
  // The waits that can still be remembered.
  std::size_t free_waits() const { return kMostAwaited - std::min(waiting_.size(), kMostAwaited); }
  // The files judged so far (read, or found still held by their writer).
  std::uint64_t looks() const { return looks_made_; }
  // For tests: a shorter wait for writers (the waiting files are due by its end).
  void set_writer_wait(std::chrono::milliseconds wait);
  // For tests: fewer files passed over remembered than kMostPassedOver.
  void set_most_passed_over(std::size_t most) { most_passed_ = most; }
  // For tests: the monotonic clock in nanoseconds that the waits are measured by (by default
  // platform::monotonic_ns), so that a test moves time on as far as it needs.
  void set_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }
  // Forgets what the quiet rule noted of files that are no longer in the box.
  void keep_only(const std::vector<BoxPath>& present);
  // A request undone because its answer found no room on the box's disk: it rests unread
  // (holds_back) until ask_room finds room for `bytes`, when it is due at once (take_due), or
  // until the watch tells that it changed; one carried meanwhile is passed over while it is the
  // file that was read. True when it did not wait already, so that it is noticed once.
  bool wait_for_room(const BoxPath& request, const platform::FileStamp& read, std::uint64_t bytes);
  // Asked once a pass, when a request waits: `fits` says whether the disk has room for so many
  // bytes of an answer. Each waiter for whose own need there is room is due at once.
  void ask_room(const std::function<bool(std::uint64_t bytes)>& fits);
  bool waits_for_room(const BoxPath& request, const platform::FileStamp& read) const;
  // What changed since the previous call (DirWatch::take_changes), through the watch's first
  // cursor: for one who looks often beside the transport pass (the box scan of long work).
  platform::DirWatch::Changes take_changes() { return watch_.take_changes(first_reader_); }
  // The same for the transport pass, with a cursor of its own.
  platform::DirWatch::Changes take_pass_changes() override {
    return watch_.take_changes(pass_reader_);
  }

 private:
  // What the file under a name says of itself: which file it is, its size, its last write and
  // its last change of any kind (which no client sets back). Writes through any descriptor of the
  // file move it; writes through a descriptor of another file never do.
  struct OwnStamp {
    platform::FileStamp stamp;
    platform::UtcTime changed;

    bool operator==(const OwnStamp&) const = default;
  };
  static OwnStamp own_stamp(const platform::FileInfo& info) {
    return OwnStamp{info.stamp(), info.changed};
  }
  struct Look {
    OwnStamp stamp;
    std::int64_t since_ns = 0;
    std::int64_t first_ns = 0;  // when it was first seen changing
  };
  struct Passed {
    platform::FileStamp stamp;
    std::uint64_t changes = 0;  // the watch's count for its name
  };
  using Reader = std::function<Result<Bytes>(platform::FileInfo& info, bool& cut)>;
  // The metadata of the entry under the request's name itself, never followed.
  using Looker = std::function<Result<platform::FileInfo>()>;
  Result<ReadRequest> judge(const BoxPath& request, const Reader& reader, const Looker& look);
  Intake quiet_rule(const BoxPath& request, ReadRequest& read);
  // The request still waits for its writer: kWait, or kSetAside once it waited kWriterWait while
  // its writer `goes_on` (false: a writer that pauses, who waits on).
  void waiting(const BoxPath& request, ReadRequest& read, std::string why, bool goes_on = true);
  // A file made here whose writer has not closed it (its own stamp `now`): kWait, as long as its
  // writer keeps to the bound.
  void awaiting_writer(const BoxPath& request, ReadRequest& read, const OwnStamp& now);
  std::int64_t writer_wait_ns() const;
  std::int64_t now_ns() const { return clock_ ? clock_() : platform::monotonic_ns(); }
  struct Waiting {
    std::int64_t since_ns = 0;
    std::int64_t due_ns = 0;       // looked at again from then on; in `due_` until take_due()
    std::optional<OwnStamp> last;  // of a file whose writer holds it: its stamp at the last look
  };
  using WaitingAt = std::map<BoxPath, Waiting, ByBytes>::iterator;
  void schedule(WaitingAt at, std::int64_t due_ns, bool within_wait = true);
  void stop_waiting(const BoxPath& request);
  // One file passed over, the next after the last one looked at: its place goes if it is gone
  // or changed.
  void sweep_passed();

  struct Room {
    platform::FileStamp read;
    std::uint64_t bytes = 0;
  };

  platform::DirWatch watch_;
  platform::DirWatch::Reader first_reader_ = 0;
  platform::DirWatch::Reader pass_reader_ = watch_.add_reader();
  std::map<BoxPath, Look> looks_;
  std::map<BoxPath, Room> rooms_;
  std::map<BoxPath, Waiting, ByBytes> waiting_;
  std::set<std::pair<std::int64_t, BoxPath>> due_;  // the waiting, by their time to be looked at
  std::map<BoxPath, Passed> passed_;
  BoxPath passed_sweep_;  // the file passed over that the last sweep looked at
  std::size_t most_passed_ = kMostPassedOver;
  std::chrono::milliseconds writer_wait_ = kWriterWait;
  std::function<std::int64_t()> clock_;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t looks_made_ = 0;
};

// The skip of one transport pass's walks (walk_box): what the intake holds back, and what the
// pass already looked at, take none of the places of its requests. What waits is kept to be
// looked at after the rest, kMostWaitLooks at most; a file due past them stays due for the next
// pass, and one whose wait is not remembered is looked at only while a place is free for it.
class HeldBackWalk {
 public:
  explicit HeldBackWalk(RequestIntake& intake)
      : intake_(intake), free_waits_(intake.free_waits()) {}
  std::function<bool(const BoxPath&)> skip();
  void looked_at(const BoxPath& request) { looked_at_.insert(request); }
  // The files held back by the walks so far and `found`: what the intake is to keep.
  std::vector<BoxPath> present_with(const std::vector<BoxPath>& found) const;
  const std::vector<BoxPath>& waiting() const { return waiting_; }

 private:
  RequestIntake& intake_;
  std::size_t free_waits_;  // for the files whose wait is not remembered
  std::set<BoxPath, ByBytes> looked_at_;
  std::vector<BoxPath> held_;
  std::vector<BoxPath> waiting_;
};

// Names of requests and of their claims, whose writers the watch follows.
bool is_followed_box_name(std::string_view name);

}  // namespace qor

// Wakes a waiting loop as soon as something changes in a folder tree, and tells, for the files it
// is asked to follow, what it saw of their writers. Without a watch (open failed, or nothing to
// watch) wait() sleeps the full time and every file is kUnknown, so no caller depends on it for
// correctness: it only shortens the wait between passes and spares the quiet interval of a file
// whose writer is known to be done. It also tells each of its readers which followed files
// changed since that reader's last look, by name, so that a look that is made often costs what
// changed, not what the tree holds. What a reader has not taken yet is bounded: past
// kMaxFollowed names its next look cannot tell.
//
// Clients make, rename and remove the folders of the tree, links among them, so the watch
// watches only what it holds: a folder is watched once it is opened beneath the root by its names
// with no link on the way (platform/box_folder.hpp, as the walks of the box open folders), and its
// watch is that folder itself, checked by its identity; a folder below it is opened from the one
// holding it. What cannot be held (a link, anything but a folder, a folder gone) is not watched,
// and nothing outside the tree ever is; a walk of the tree finds what was in it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "shared/error.hpp"
namespace qor::platform {

// The names a reader's cursor holds at most; and the followed files whose writers are known.
inline constexpr std::size_t kMaxFollowed = 4096;
// Folder levels below its root that a watch watches unless told fewer.
inline constexpr int kMostWatchedDepth = 64;

// What the watch saw last of the writers of a followed file.
enum class WriterState {
  kUnknown,  // nothing seen since the watch began, the name is not followed, or events were lost
  kCreated,  // made (or given the name by a link) and not written since
  kWriting,  // written and not closed since: a writer still holds it open
  kClosed,   // closed by its writer, or renamed in from a name the watch does not follow
};

struct WriterLook {
  WriterState state = WriterState::kUnknown;
  // Grows with every event of the name: two looks with the same number saw no change between.
  std::uint64_t changes = 0;
  // kCreated, kWriting: the file under the name was made through it while the watch followed it
  // and has been neither closed by a writer nor renamed in since, so the writes told are those of
  // the writer that made it. Otherwise a write told under the name may be another file's (a
  // descriptor still open on a file removed or replaced since writes under the name it had), and
  // only the stamp of the file under the name can tell whether it was written.
  bool made_here = false;

  bool operator==(const WriterLook&) const = default;
};

// Which file names have their writers followed.
using FollowedName = std::function<bool(std::string_view name)>;

class DirWatch {
 public:
  DirWatch();
  ~DirWatch();
  DirWatch(DirWatch&&) noexcept;
  DirWatch& operator=(DirWatch&&) noexcept;
  // Starts watching `dir` and the folders below it down to `depth` levels (a folder made later
  // is watched from the next wait() on), following the writers of the files whose names `follow`
  // picks. The folder `dir` itself is the caller's, reached as its path says. A failure leaves
  // the watch empty.
  Status open(const Path& dir, FollowedName follow = {}, int depth = kMostWatchedDepth);
  // Returns as soon as a change was seen since the previous wait() (at once if one is
  // pending, or was taken in by writer_state() since) or after `longest`; true when woken by a
  // change.
  bool wait(std::chrono::milliseconds longest);
  // Takes in the events waiting to be read, without waiting, and tells what is known of the
  // writers of the file at `path` (the watched folder joined with the names below it). A file
  // renamed keeps what was known of it under its new name when both names are followed. Where
  // the system tells nothing of writers (Windows, whose reading open shuts writers out instead)
  // every file is kUnknown.
  WriterLook writer_state(const Path& path);
  // One who looks only at what changed; reader 0 is there from the start, add_reader() makes
  // another, whose first look cannot tell. Each reader has its own cursor.
  using Reader = std::size_t;
  Reader add_reader();
  // Takes in the events waiting to be read, without waiting, and hands over what changed since
  // the reader's previous call: the followed files that were made, written, renamed in or had
  // their attributes set since, each once (one gone since may be among them), named as the
  // folders hold them; of files only written, kMaxFollowed / 2 at most (a write tells a caller only
  // to look sooner than it would), so that writes alone never make a take unknown. Windows tells a
  // change a while after it was made: a file may come in a later take. `known` is false when the
  // watch cannot tell: at the first call, without a watch, after lost events, past kMaxFollowed
  // names not taken, after its root was gone or replaced, or where the system's watch is known to
  // miss changes (wine, once a folder is in the tree); the reader then looks at the whole tree.
  struct Changes {
    bool known = false;
    std::vector<Path> files;
  };
  Changes take_changes(Reader reader = 0);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t readers_ = 1;
};
}  // namespace qor::platform

// POSIX implementation of platform/dir_watch.hpp with inotify. Every folder of the tree has its
// own watch, and only a folder held is watched: it is opened beneath the root by its names with no
// link on the way (BoxFolder::open, or BoxFolder::sub from the folder holding it, as the walks of
// the box open folders), and the watch is added through the held descriptor itself
// (/proc/self/fd/N), so that it is that folder whatever the names lead to meanwhile. A folder
// created or moved in is added when its event is read, with the folders already below it (a client
// may make a whole tree before the event is seen), each opened from the one holding it and read
// through it (DirReader). A watch the kernel hands back for a folder already watched is that
// folder found again: where its old names no longer reach it, it moved, and its old watch goes
// with everything below it before the folder is watched anew where it was found; a watch is never
// renamed to a new path. What cannot be held (a link, anything but a folder, a folder gone) is not
// watched; a folder held that cannot be watched (out of watches, no /proc) makes every reader's
// next take unknown, so that the walk covers it. Reading a file is no change: only creation,
// writes, renames and removals wake the waiter. A lost event queue (overflow) counts as a change,
// since the caller then looks at the whole tree anyway, and has the watch made anew from the root
// (the moves of folders lost with it would leave their watches under names they lost). So has a
// queue that holds more than one drain may do (kDrainWork), so that no stream of events a client
// makes faster than they are read holds the waiter.
//
// Writers of the followed files are told by their events: IN_CREATE makes a file kCreated (made
// here), IN_MODIFY kWriting (made here while it was so before), IN_CLOSE_WRITE kClosed; a rename
// carries the state from a followed name (the cookie pairs the two halves) and makes a file
// renamed in from elsewhere kClosed. A lost queue or a folder moved away forget what was known, so
// those files are kUnknown again. At most kMaxFollowed writers seen at work (kCreated, kWriting)
// are known, never forgotten, and as many files closed beside them, of which the older half goes
// when they are full; a file that finds no room is kUnknown.
//
// Each reader keeps the followed files with an event since its last take_changes(), once each; a
// folder that comes into the tree adds the followed files already in it (they made no event
// here). A lost queue or a folder that cannot be watched make every reader's next take unknown;
// more than kMaxFollowed names not taken, that reader's. Names told only for a write take half of
// those places at most, and writes past them are dropped, so that a client writing on to many
// files never makes a take unknown: what finishes a file is always told.
#include "platform/dir_watch.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/box_folder.hpp"
#include "platform/dir_reader.hpp"
#include "platform/posix/failure.hpp"
#include "platform/posix/retry.hpp"
#include "platform/time.hpp"

namespace qor::platform {
namespace {

using posix::retry_on_eintr;

// A watch is added through the held folder's descriptor, which the kernel resolves to the folder
// itself: IN_DONT_FOLLOW would watch the descriptor's link in /proc instead.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO |
                                      IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR;

// The largest record a read of the queue can hold: the event and the longest name with its NUL.
constexpr std::size_t kLongestEvent = sizeof(inotify_event) + NAME_MAX + 1;

// Entries taken from a folder's listing at once while its tree is added.
constexpr std::size_t kListedAtOnce = 256;

// The work of one drain: an event handled counts one, a folder entered (opened, watched, listed)
// kFolderWork, a scan of the known folders or files one for every kScannedPerWork of them. A
// queue full of a batch's events is some 16,000 (the kernel's bound of a queue).
constexpr std::size_t kDrainWork = 32'768;
// Reads of the queue dropped at most once a drain is behind.
constexpr int kMostDroppedReads = 64;
constexpr std::size_t kFolderWork = 8;
constexpr std::size_t kScannedPerWork = 64;
// The files whose writers are known at most: kMaxFollowed writers at work and as many closed.
constexpr std::size_t kMostKnownFiles = 2 * kMaxFollowed;

bool below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

struct DirWatch::State {
  // A watched folder: where it was held, by the path of the names below the root that reached it
  // then, joined to the root as the walks join what they list (a name never holds "/", so the
  // path gives the names back).
  struct Folder {
    std::string path;
    FileId id;
  };

  int fd = -1;
  Path root;
  int most_depth = kMostWatchedDepth;
  std::unordered_map<int, Folder> folders;  // watch descriptor -> folder
  int root_wd = -1;
  FollowedName follow;
  std::unordered_map<std::string, WriterLook> files;  // followed file path -> what was seen
  std::uint64_t changes = 0;
  bool changed_since_wait = false;
  // Per reader: followed files with an event since its last take_changes(); `lost` when some
  // may be missing (nothing is known of the files there before the watch).
  struct Cursor {
    std::unordered_set<std::string> touched;
    std::size_t writes = 0;  // of `touched`, the names told only for a write
    bool lost = true;
  };
  std::vector<Cursor> readers;
  // The work of the drain under way (events handled, folders entered), and whether it met more
  // than it may do.
  std::size_t work = 0;
  bool behind = false;
  bool swept = false;  // the files known were swept for room in this drain
  // The writers at work among the files known, once counted in this drain.
  bool writers_counted = false;
  std::size_t writers = 0;
  // Events were dropped: the watch is to be made anew once the queue is read to its end.
  bool stale = false;
  // First halves of renames (by cookie) whose second half is still to be read.
  std::unordered_map<std::uint32_t, WriterLook> renamed_from;

  void lose_all() {
    for (Cursor& reader : readers) {
      reader.touched.clear();
      reader.writes = 0;
      reader.lost = true;
    }
  }

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // The names below the root of the folder at `path`.
  std::vector<std::string> parts_of(std::string_view path) const {
    std::vector<std::string> parts;
    std::string_view rest = path.substr(std::min(path.size(), root.native().size()));
    while (!rest.empty()) {
      const std::size_t start = rest.find_first_not_of('/');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::size_t end = std::min(rest.find('/'), rest.size());
      parts.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    return parts;
  }

  // Whether the names of `folder` still reach it from the root.
  bool still_at(const Folder& folder) const {
    auto now = BoxFolder::open(root, parts_of(folder.path));
    return now && now->id() == folder.id;
  }

  // Watches the held folder through its own descriptor. False when it is not watched: it went
  // meanwhile, it was watched already where it is, or it cannot be (then the readers walk).
  bool watch_held(const BoxFolder& held) {
    const std::string self = fmt::format("/proc/self/fd/{}", held.descriptor());
    int wd = ::inotify_add_watch(fd, self.c_str(), kChangeMask);
    // The root is the caller's, reached as its path says: without /proc its path serves.
    if (wd < 0 && errno == ENOENT && held.parts().empty()) {
      wd = ::inotify_add_watch(fd, root.c_str(), kChangeMask);
    }
    if (wd < 0) {
      // Out of watches, or no /proc to reach the held folder by: the full wait still holds, but
      // what changes there is never told.
      lose_all();
      return false;
    }
    if (const auto known = folders.find(wd); known != folders.end()) {
      // Handed back: the same folder. Where its old names still reach it nothing is new; a
      // folder reached by two paths keeps the one it has, and the readers look at the whole tree.
      if (known->second.path == held.path().native()) return false;
      if (still_at(known->second)) {
        lose_all();
        return false;
      }
      // Moved since it was watched: the watches below its old place name nothing there now.
      // What it holds is read again below, so nothing the old watch had yet to tell is lost.
      forget_folder(std::string(known->second.path), true);
      wd = ::inotify_add_watch(fd, self.c_str(), kChangeMask);
      if (wd < 0 || folders.contains(wd)) return false;
    }
    folders.emplace(wd, Folder{held.path().native(), held.id()});
    if (held.parts().empty()) root_wd = wd;
    return true;
  }

  // A sub-folder `name` of `folder` that could not be held: nothing to watch when it is no
  // folder (a link, a file, gone); a folder there that cannot be opened makes the readers walk.
  void not_held(const BoxFolder& folder, std::string_view name) {
    auto entry = folder.info(name);
    if (entry && entry->type == EntryType::kDirectory) lose_all();
  }

  // Watches the held folder `top` and every folder below it that can be held, down to the depth
  // watched, each opened from the one holding it and read through what is held; the followed
  // files found there count as changed, since no event told of them. One folder a level is held
  // open at a time, the deepest read first.
  void add_tree(BoxFolder top) {
    struct Level {
      BoxFolder folder;
      DirReader reader;
      std::vector<DirEntry> entries;
      std::size_t at = 0;
      bool more = true;
    };
    std::vector<Level> levels;
    const auto enter = [&](BoxFolder folder) {
      work += kFolderWork;
      if (!watch_held(folder)) return;
      auto reader = DirReader::open(folder);
      if (!reader) {
        lose_all();
        return;
      }
      levels.push_back(Level{std::move(folder), std::move(*reader), {}, 0, true});
    };
    enter(std::move(top));
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.at == level.entries.size()) {
        level.entries.clear();
        level.at = 0;
        if (!level.more) {
          levels.pop_back();
          continue;
        }
        auto more = level.reader.read(kListedAtOnce, level.entries);
        if (!more) {
          lose_all();  // what it holds past the failure is for the walk
          levels.pop_back();
          continue;
        }
        level.more = *more;
        continue;
      }
      const DirEntry& entry = level.entries[level.at++];
      if (entry.type == EntryType::kDirectory) {
        if (static_cast<int>(level.folder.parts().size()) >= most_depth) continue;
        auto sub = level.folder.sub(entry.name);
        if (!sub) {
          not_held(level.folder, entry.name);
          continue;
        }
        enter(std::move(*sub));  // `level` may move from here on
      } else if (entry.type == EntryType::kFile && follow && follow(entry.name)) {
        touch(joined(level.folder.path().native(), entry.name));
      }
    }
  }

  // The folder `name` made or moved into the watched folder `parent`, held from the root.
  void add_tree_at(const Folder& parent, std::string_view name) {
    const std::vector<std::string> parts = parts_of(parent.path);
    if (static_cast<int>(parts.size()) >= most_depth) return;
    auto folder = BoxFolder::open(root, parts);
    // The parent is no longer where it was watched: the event of its move tells of it.
    if (!folder || folder->id() != parent.id) return;
    auto sub = folder->sub(name);
    if (!sub) {
      not_held(*folder, name);
      return;
    }
    add_tree(std::move(*sub));
  }

  // A write told past half the names a reader keeps is dropped: it only has the file looked at
  // sooner than its own time, and a client writing on to many files would otherwise make every
  // take unknown, so that a finished request is found only by the walk, behind his files. What
  // finishes a file (a close, a rename, a removal) keeps the other half.
  void touch(const std::string& path, bool write = false) {
    for (Cursor& reader : readers) {
      if (reader.lost || reader.touched.contains(path)) continue;
      if (write && reader.writes >= kMaxFollowed / 2) continue;
      if (reader.touched.size() >= kMaxFollowed) {
        reader.touched.clear();
        reader.writes = 0;
        reader.lost = true;
        continue;
      }
      reader.touched.insert(path);
      reader.writes += write ? 1 : 0;
    }
  }

  static bool at_work(WriterState state) {
    return state == WriterState::kWriting || state == WriterState::kCreated;
  }

  void set(const std::string& path, WriterState state, bool made_here, bool write = false) {
    if (!files.contains(path)) {
      if (!room_for(state)) {
        // Not remembered: its writer is unknown, and the quiet rule judges it as after lost
        // events.
        touch(path, write);
        return;
      }
      if (at_work(state) && writers_counted) ++writers;
    }
    files[path] = WriterLook{state, ++changes, made_here};
    touch(path, write);
  }

  // Writers seen at work (made or written, not closed) take kMaxFollowed places at most, and are
  // never forgotten, so that a client who makes more files than are remembered gets no file of
  // another taken while its writer holds it (each holds a descriptor of his open). A file closed
  // or renamed in, as every finished request is, always finds a place beside them: a client's
  // writers never make another client's request wait for its quiet interval.
  bool room_for(WriterState state) {
    if (files.size() < kMaxFollowed) return true;
    if (at_work(state)) {
      if (!writers_counted) {
        work += files.size() / kScannedPerWork;
        writers = static_cast<std::size_t>(std::ranges::count_if(
            files, [](const auto& file) { return at_work(file.second.state); }));
        writers_counted = true;
      }
      if (writers >= kMaxFollowed) return false;
    }
    return files.size() < kMostKnownFiles || make_room_for_a_file();
  }

  // Full: the older half of what is known of files no writer holds open (closed, unknown) goes,
  // once a drain at most, so that what was closed a moment ago is still known when the pass reads
  // it. False when no room was made.
  bool make_room_for_a_file() {
    if (swept) return false;
    swept = true;
    work += files.size() / kScannedPerWork;
    std::vector<std::uint64_t> closed;
    closed.reserve(files.size());
    for (const auto& [path, look] : files) {
      if (!at_work(look.state)) closed.push_back(look.changes);
    }
    if (closed.empty()) return false;
    const auto middle = closed.begin() + static_cast<std::ptrdiff_t>(closed.size() / 2);
    std::nth_element(closed.begin(), middle, closed.end());
    const std::uint64_t kept_from = closed.size() == 1 ? closed.front() + 1 : *middle;
    std::erase_if(files, [&](const auto& file) {
      return !at_work(file.second.state) && file.second.changes < kept_from;
    });
    return files.size() < kMostKnownFiles;
  }

  bool watching() const { return root_wd >= 0; }

  // The root again after it was removed or moved away: what it holds came while nothing
  // watched it.
  void watch_root_again() {
    if (watching()) return;
    let_go_of_all();
    if (auto held = BoxFolder::open(root, {})) add_tree(std::move(*held));
  }

  // The root moved away: its watches follow it out of the tree, so every watch goes, and the
  // root is watched again once a folder is back under its name.
  void let_go_of_all() {
    for (const auto& [wd, folder] : folders) ::inotify_rm_watch(fd, wd);
    folders.clear();
    files.clear();
    root_wd = -1;
    lose_all();
  }

  // A folder gone or moved away: what was known below it no longer names those files, and its
  // watches would go on reporting them under the old names.
  void forget_folder(const std::string& folder, bool moved) {
    work += (files.size() + (moved ? folders.size() : 0)) / kScannedPerWork;
    std::erase_if(files, [&](const auto& file) { return below(file.first, folder); });
    if (!moved) return;
    std::erase_if(folders, [&](const auto& watched) {
      const bool gone = watched.second.path == folder || below(watched.second.path, folder);
      if (gone) ::inotify_rm_watch(fd, watched.first);
      return gone;
    });
  }

  // One event of a file: the writer state it gives.
  // Only followed names come here: no other name is ever known, nor carries a state on.
  void note_file(const inotify_event& event, const std::string& key) {
    if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
      const auto known = files.find(key);
      if ((event.mask & IN_MOVED_FROM) != 0) {
        renamed_from[event.cookie] = known != files.end() ? known->second : WriterLook{};
      }
      if (known != files.end()) files.erase(known);
      return;
    }
    if ((event.mask & IN_MOVED_TO) != 0) {
      const auto carried = renamed_from.find(event.cookie);
      if (carried == renamed_from.end()) {
        set(key, WriterState::kClosed, false);
      } else if (carried->second.state != WriterState::kUnknown) {
        set(key, carried->second.state, carried->second.made_here);
      } else {
        files.erase(key);
        touch(key);
      }
    } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
      set(key, WriterState::kClosed, false);
    } else if ((event.mask & IN_CREATE) != 0) {
      set(key, WriterState::kCreated, true);
    } else if (const auto known = files.find(key); known == files.end()) {
      // Writes of a file nothing was known of may come through a descriptor of another file
      // that bore the name.
      if ((event.mask & IN_MODIFY) != 0) {
        set(key, WriterState::kWriting, false, true);
      } else {
        touch(key);
      }
    } else {
      WriterLook& look = known->second;
      if ((event.mask & IN_MODIFY) != 0) {
        // Writes after the file was closed or renamed in may be another file's too.
        look.made_here = look.made_here && (look.state == WriterState::kCreated ||
                                            look.state == WriterState::kWriting);
        look.state = WriterState::kWriting;
      }
      // Otherwise its attributes: the time may have been set back.
      look.changes = ++changes;
      touch(key, (event.mask & IN_MODIFY) != 0);
    }
  }

  // Handles the events of `data` until the drain's work is spent (then `behind`).
  void handle(const char* data, std::size_t size, bool& changed) {
    std::string key;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      if (work >= kDrainWork) {
        behind = true;
        return;
      }
      ++work;
      inotify_event event;
      std::memcpy(&event, data + at, sizeof event);
      const char* name = data + at + sizeof(inotify_event);
      at += sizeof(inotify_event) + event.len;
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        // The events lost may be moves of folders, whose watches would go on naming them by
        // names they lost: the watch is made anew from the root, as for a queue too long.
        files.clear();
        lose_all();
        stale = true;
        changed = true;
        continue;
      }
      if ((event.mask & IN_IGNORED) != 0) {
        if (event.wd == root_wd) root_wd = -1;
        folders.erase(event.wd);
        continue;
      }
      changed = true;
      if (event.wd == root_wd && (event.mask & IN_MOVE_SELF) != 0) {
        let_go_of_all();
        continue;
      }
      const auto folder = folders.find(event.wd);
      if (folder == folders.end() || event.len == 0) continue;
      // The name is padded with NULs to its record's length.
      const std::string_view leaf(name, ::strnlen(name, event.len));
      if ((event.mask & IN_ISDIR) == 0) {
        // The server's own temporaries and answers make most events; they are passed over
        // before anything is joined. The rest is joined as text: parsing each joined path
        // into its components cost more than a request's own work.
        if (!follow || !follow(leaf)) continue;
        key.assign(folder->second.path);
        if (key.empty() || key.back() != '/') key += '/';
        key += leaf;
        note_file(event, key);
      } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        // Copied: the watches added may move the map's entries.
        const Folder parent = folder->second;
        add_tree_at(parent, leaf);
      } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
        forget_folder(joined(folder->second.path, leaf), (event.mask & IN_MOVED_FROM) != 0);
      }
    }
  }

  // Reads every queued event without waiting; true when one of them is a change. A queue that
  // holds more than a drain's work (a client renaming a tree of folders as fast as he can queues
  // walks of it faster than they are made) is dropped, and the watch is made anew
  // from the root at the first drain that reads the queue to its end: one walk of the tree however
  // many events came, the readers walking meanwhile.
  bool drain() {
    bool changed = false;
    work = 0;
    behind = false;
    swept = false;
    writers_counted = false;
    alignas(inotify_event) std::array<char, 16384> buffer;
    // A read hands over whole events while they fit: one that left room for the longest event
    // took every event queued then, so no read is spent to learn that the queue is empty.
    const auto took_all = [&](ssize_t got) {
      return buffer.size() - static_cast<std::size_t>(got) >= kLongestEvent;
    };
    for (;;) {
      const ssize_t got = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
      if (got <= 0) break;  // EAGAIN: the queue is empty
      handle(buffer.data(), static_cast<std::size_t>(got), changed);
      if (behind || took_all(got)) break;
    }
    renamed_from.clear();
    if (behind) {
      // What a client queues while the queue is read is for the next drain.
      for (int n = 0; n < kMostDroppedReads; ++n) {
        const ssize_t got =
            retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
        if (got <= 0 || took_all(got)) break;
      }
      stale = true;
      changed = true;
    } else if (stale) {
      // The queue is read to its end again: made anew once, not at every drain while it is not.
      stale = false;
      let_go_of_all();
      watch_root_again();
      changed = true;
    }
    // Until the watch is made anew, what it tells may name folders by names they lost.
    if (stale) lose_all();
    if (changed) changed_since_wait = true;
    return changed;
  }
};

DirWatch::DirWatch() = default;
DirWatch::~DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;

Status DirWatch::open(const Path& dir, FollowedName follow, int depth) {
  state_.reset();
  auto state = std::make_unique<State>();
  state->follow = std::move(follow);
  state->most_depth = depth;
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) {
    return posix::fail_errno("не удалось начать наблюдение за каталогом", dir, errno);
  }
  state->root = dir;
  state->readers.resize(readers_);
  if (auto held = BoxFolder::open(dir, {})) state->add_tree(std::move(*held));
  // The files there before the watch are for the first take_changes() to look at whole.
  state->lose_all();
  if (!state->watching()) {
    return fail(fmt::format("не удалось начать наблюдение за каталогом {}", dir.string()),
                ErrorKind::kIo);
  }
  state_ = std::move(state);
  return {};
}

bool DirWatch::wait(std::chrono::milliseconds longest) {
  // A removed root is watched again once it is back.
  if (state_) state_->watch_root_again();
  if (!state_ || !state_->watching()) {
    sleep_ms(longest.count());
    return false;
  }
  if (state_->drain() || state_->changed_since_wait) {
    state_->changed_since_wait = false;
    return true;
  }
  const std::int64_t deadline = monotonic_ns() + longest.count() * 1'000'000;
  for (;;) {
    const std::int64_t left_ns = deadline - monotonic_ns();
    if (left_ns <= 0) return false;
    pollfd ready{.fd = state_->fd, .events = POLLIN, .revents = 0};
    // Rounded up, so that a wait never ends before its time without a change.
    const int left_ms = static_cast<int>((left_ns + 999'999) / 1'000'000);
    const int polled = ::poll(&ready, 1, left_ms);
    if (polled < 0 && errno != EINTR) {
      sleep_ms(left_ns / 1'000'000);
      return false;
    }
    if (polled > 0 && state_->drain()) {
      state_->changed_since_wait = false;
      return true;
    }
  }
}

WriterLook DirWatch::writer_state(const Path& path) {
  if (!state_) return {};
  state_->drain();
  const auto known = state_->files.find(path.native());
  return known != state_->files.end() ? known->second : WriterLook{};
}

DirWatch::Reader DirWatch::add_reader() {
  if (state_) state_->readers.emplace_back();
  return readers_++;
}

DirWatch::Changes DirWatch::take_changes(Reader reader) {
  if (!state_ || reader >= state_->readers.size()) return {};
  state_->watch_root_again();
  state_->drain();
  State::Cursor& cursor = state_->readers[reader];
  Changes changes{.known = !cursor.lost && state_->watching(), .files = {}};
  if (changes.known) {
    changes.files.reserve(cursor.touched.size());
    for (const std::string& path : cursor.touched) changes.files.emplace_back(path);
  }
  cursor.touched.clear();
  cursor.writes = 0;
  cursor.lost = !state_->watching();  // the root is gone: nothing is watched
  return changes;
}

}  // namespace qor::platform

// POSIX implementation of platform/dir_watch.hpp with inotify. Every folder of the tree has its
// own watch; a folder created or moved in is added when its event is read, with the folders
// already below it (a client may make a whole tree before the event is seen). Reading a file
// is no change: only creation, writes, renames and removals wake the waiter. A lost event queue
// (overflow) counts as a change, since the caller then looks at the whole tree anyway.
//
// Writers of the followed files are told by their events: IN_CREATE makes a file kCreated,
// IN_MODIFY kWriting, IN_CLOSE_WRITE kClosed; a rename carries the state from a followed name
// (the cookie pairs the two halves) and makes a file renamed in from elsewhere kClosed. A lost
// queue, a folder moved away or more followed files than kMaxFollowed forget what was known, so
// those files are kUnknown again.
//
// Each reader keeps the followed files with an event since its last take_changes(), once each; a
// folder that comes into the tree adds the followed files already in it (they made no event
// here). A lost queue or a folder that cannot be watched make every reader's next take unknown;
// more than kMaxFollowed names not taken, that reader's.
#include "platform/dir_watch.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/posix/failure.hpp"
#include "platform/posix/retry.hpp"
#include "platform/time.hpp"

namespace qor::platform {
namespace {

using posix::retry_on_eintr;

constexpr std::uint32_t kChangeMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO |
                                      IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// The largest record a read of the queue can hold: the event and the longest name with its NUL.
constexpr std::size_t kLongestEvent = sizeof(inotify_event) + NAME_MAX + 1;

bool below(const Path& path, const Path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

}  // namespace

struct DirWatch::State {
  int fd = -1;
  Path root;
  std::unordered_map<int, Path> folders;  // watch descriptor -> folder
  FollowedName follow;
  std::unordered_map<std::string, WriterLook> files;  // followed file path -> what was seen
  std::uint64_t changes = 0;
  bool changed_since_wait = false;
  // Per reader: followed files with an event since its last take_changes(); `lost` when some
  // may be missing (nothing is known of the files there before the watch).
  struct Cursor {
    std::unordered_set<std::string> touched;
    bool lost = true;
  };
  std::vector<Cursor> readers;

  void lose_all() {
    for (Cursor& reader : readers) {
      reader.touched.clear();
      reader.lost = true;
    }
  }

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Watches `dir` and, unless it is a link, every folder below it that can be listed; the
  // followed files found there count as changed, since no event told of them.
  void add_tree(const Path& dir) {
    const int wd = ::inotify_add_watch(fd, dir.c_str(), kChangeMask);
    if (wd < 0) {
      // Gone already or a link: nothing there to tell. Out of watches: the full wait still
      // holds, but what changes below is never told.
      if (errno != ENOENT && errno != ENOTDIR) lose_all();
      return;
    }
    folders[wd] = dir;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        add_tree(it->path());
      } else if (follow && follow(it->path().filename().native())) {
        touch(it->path().native());
      }
    }
  }

  void touch(const std::string& path) {
    for (Cursor& reader : readers) {
      if (reader.lost) continue;
      if (reader.touched.size() >= kMaxFollowed && !reader.touched.contains(path)) {
        reader.touched.clear();
        reader.lost = true;
        continue;
      }
      reader.touched.insert(path);
    }
  }

  void set(const std::string& path, WriterState state) {
    if (files.size() >= kMaxFollowed && !files.contains(path)) files.clear();
    files[path] = WriterLook{state, ++changes};
    touch(path);
  }

  // The root again after it was removed: what it holds came while nothing watched it.
  void watch_root_again() {
    lose_all();
    add_tree(root);
  }

  // A folder gone or moved away: what was known below it no longer names those files, and its
  // watches would go on reporting them under the old names.
  void forget_folder(const Path& folder, bool moved) {
    std::erase_if(files, [&](const auto& file) { return below(Path(file.first), folder); });
    if (!moved) return;
    std::erase_if(folders, [&](const auto& watched) {
      const bool gone = watched.second == folder || below(watched.second, folder);
      if (gone) ::inotify_rm_watch(fd, watched.first);
      return gone;
    });
  }

  // One event of a file: the writer state it gives; `renamed_from` holds the first halves of
  // renames (by cookie) until their second half is read.
  // Only followed names come here: no other name is ever known, nor carries a state on.
  void note_file(const inotify_event& event, const std::string& key,
                 std::unordered_map<std::uint32_t, WriterLook>& renamed_from) {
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
        set(key, WriterState::kClosed);
      } else if (carried->second.state != WriterState::kUnknown) {
        set(key, carried->second.state);
      } else {
        files.erase(key);
        touch(key);
      }
    } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
      set(key, WriterState::kClosed);
    } else if ((event.mask & IN_MODIFY) != 0) {
      set(key, WriterState::kWriting);
    } else if ((event.mask & IN_CREATE) != 0) {
      set(key, WriterState::kCreated);
    } else if (const auto known = files.find(key); known != files.end()) {
      set(key, known->second.state);  // attributes: the time may have been set back
    } else {
      touch(key);
    }
  }

  // Reads every queued event without waiting; true when one of them is a change.
  bool drain() {
    alignas(inotify_event) std::array<char, 16384> buffer;
    bool changed = false;
    std::unordered_map<std::uint32_t, WriterLook> renamed_from;
    std::string key;
    for (;;) {
      const ssize_t got = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
      if (got <= 0) break;  // EAGAIN: the queue is empty
      // A read hands over whole events while they fit: one that left room for the longest event
      // took every event queued then, so no read is spent to learn that the queue is empty.
      const bool took_all = buffer.size() - static_cast<std::size_t>(got) >= kLongestEvent;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name = buffer.data() + at + sizeof(inotify_event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          files.clear();
          lose_all();
          changed = true;
          continue;
        }
        if ((event.mask & IN_IGNORED) != 0) {
          folders.erase(event.wd);
          continue;
        }
        changed = true;
        const auto folder = folders.find(event.wd);
        if (folder == folders.end() || event.len == 0) continue;
        // The name is padded with NULs to its record's length.
        const std::string_view leaf(name, ::strnlen(name, event.len));
        if ((event.mask & IN_ISDIR) == 0) {
          // The server's own temporaries and answers make most events; they are passed over
          // before anything is joined. The rest is joined as text: parsing each joined path
          // into its components cost more than a request's own work.
          if (!follow || !follow(leaf)) continue;
          key.assign(folder->second.native());
          if (key.empty() || key.back() != '/') key += '/';
          key += leaf;
          note_file(event, key, renamed_from);
        } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          add_tree(folder->second / leaf);
        } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
          forget_folder(folder->second / leaf, (event.mask & IN_MOVED_FROM) != 0);
        }
      }
      if (took_all) break;
    }
    if (changed) changed_since_wait = true;
    return changed;
  }
};

DirWatch::DirWatch() = default;
DirWatch::~DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;

Status DirWatch::open(const Path& dir, FollowedName follow) {
  state_.reset();
  auto state = std::make_unique<State>();
  state->follow = std::move(follow);
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) {
    return posix::fail_errno("не удалось начать наблюдение за каталогом", dir, errno);
  }
  state->root = dir;
  state->readers.resize(readers_);
  state->add_tree(dir);
  // The files there before the watch are for the first take_changes() to look at whole.
  state->lose_all();
  if (state->folders.empty()) {
    return fail(fmt::format("не удалось начать наблюдение за каталогом {}", dir.string()),
                ErrorKind::kIo);
  }
  state_ = std::move(state);
  return {};
}

bool DirWatch::wait(std::chrono::milliseconds longest) {
  // A removed root is watched again once it is back.
  if (state_ && state_->folders.empty()) state_->watch_root_again();
  if (!state_ || state_->folders.empty()) {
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
  if (state_->folders.empty()) state_->watch_root_again();
  state_->drain();
  State::Cursor& cursor = state_->readers[reader];
  Changes changes{.known = !cursor.lost && !state_->folders.empty(), .files = {}};
  if (changes.known) {
    changes.files.reserve(cursor.touched.size());
    for (const std::string& path : cursor.touched) changes.files.emplace_back(path);
  }
  cursor.touched.clear();
  cursor.lost = state_->folders.empty();  // the root is gone: nothing is watched
  return changes;
}

}  // namespace qor::platform

// Win32 implementation of platform/dir_watch.hpp: a change notification handle on the whole
// tree (FindFirstChangeNotificationW with the subtree flag, so folders made later are covered at
// once). The handle stays signalled from the first change until FindNextChangeNotification
// re-arms it, so a change between two waits is never lost. A root that was removed is let go at
// once (the open handle would keep its deletion pending and its name taken) and watched again
// once it is back. Writers are not followed: the open that reads a request shuts them out.
//
// The handle tells that something changed below the root, never what: a reader's take_changes()
// is unknown after every signal that a wait or a take saw since that reader's previous take (each
// signal counted, so that a wait that took it in still leaves it to the next take), and known
// and empty otherwise. The handle of a later wait is armed again by whichever saw the signal.
// LATER: ReadDirectoryChangesW tells the names, so that a change spares the reader its walk.
#include "platform/dir_watch.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "platform/win32/text.hpp"

namespace qor::platform {
namespace {

constexpr DWORD kWhat = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                        FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

}  // namespace

struct DirWatch::State {
  std::wstring root;
  HANDLE change = INVALID_HANDLE_VALUE;
  std::uint64_t signals = 1;         // the first take knows nothing of what was there before
  std::vector<std::uint64_t> taken;  // per reader, `signals` at its last take
  bool changed_since_wait = false;

  ~State() { let_go(); }

  bool watching() const { return change != INVALID_HANDLE_VALUE; }
  void watch() { change = ::FindFirstChangeNotificationW(root.c_str(), TRUE, kWhat); }
  void let_go() {
    if (watching()) ::FindCloseChangeNotification(change);
    change = INVALID_HANDLE_VALUE;
  }
  bool root_is_folder() const {
    const DWORD attributes = ::GetFileAttributesW(root.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  // A root let go is watched again once it is back; what came meanwhile was never told.
  void watch_again() {
    if (watching()) return;
    watch();
    if (watching()) ++signals;
  }
  // Waits up to `ms` for the handle; a signal is counted and the handle armed again.
  bool signalled(DWORD ms) {
    watch_again();
    if (!watching()) return false;
    if (::WaitForSingleObject(change, ms) != WAIT_OBJECT_0) return false;
    ++signals;
    // A handle that cannot be armed again, or whose root is gone, watches nothing any more.
    if (!::FindNextChangeNotification(change) || !root_is_folder()) let_go();
    return true;
  }
};

DirWatch::DirWatch() = default;
DirWatch::~DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;

Status DirWatch::open(const Path& dir, FollowedName) {
  state_.reset();
  auto state = std::make_unique<State>();
  state->root = win32::wide_path(dir);
  state->taken.assign(readers_, 0);
  state->watch();
  if (!state->watching()) return win32::fail_last("не удалось следить за каталогом", dir);
  state_ = std::move(state);
  return {};
}

bool DirWatch::wait(std::chrono::milliseconds longest) {
  const std::int64_t ms = longest.count() < 0 ? 0 : longest.count();
  if (state_) state_->watch_again();
  if (!state_ || !state_->watching()) {
    sleep_ms(ms);
    return false;
  }
  if (state_->changed_since_wait) {
    state_->changed_since_wait = false;
    return true;
  }
  return state_->signalled(static_cast<DWORD>(std::min<std::int64_t>(ms, 0x7FFFFFFF)));
}

DirWatch::Reader DirWatch::add_reader() {
  if (state_) state_->taken.push_back(0);
  return readers_++;
}

DirWatch::Changes DirWatch::take_changes(Reader reader) {
  if (!state_ || reader >= state_->taken.size()) return {};
  if (state_->signalled(0)) state_->changed_since_wait = true;
  // Without a handle nothing tells of changes: every take looks at the whole tree.
  const bool known = state_->watching() && state_->signals == state_->taken[reader];
  state_->taken[reader] = state_->signals;
  return Changes{.known = known, .files = {}};
}

}  // namespace qor::platform

namespace qor::platform {

WriterLook DirWatch::writer_state(const Path&) { return {}; }

}  // namespace qor::platform

// Win32 implementation of platform/dir_watch.hpp: a change notification handle on the whole
// tree (FindFirstChangeNotificationW with the subtree flag, so folders made later are covered at
// once). The handle stays signalled from the first change until FindNextChangeNotification
// re-arms it, so a change between two waits is never lost. A root that was removed is let go at
// once (the open handle would keep its deletion pending and its name taken) and watched again
// once it is back. Writers are not followed: the open that reads a request shuts them out.
#include "platform/dir_watch.hpp"

#include <algorithm>
#include <string>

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
};

DirWatch::DirWatch() = default;
DirWatch::~DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;

Status DirWatch::open(const Path& dir, FollowedName) {
  state_.reset();
  auto state = std::make_unique<State>();
  state->root = win32::wide_path(dir);
  state->watch();
  if (!state->watching()) return win32::fail_last("не удалось следить за каталогом", dir);
  state_ = std::move(state);
  return {};
}

bool DirWatch::wait(std::chrono::milliseconds longest) {
  const std::int64_t ms = longest.count() < 0 ? 0 : longest.count();
  if (state_ && !state_->watching()) state_->watch();
  if (!state_ || !state_->watching()) {
    sleep_ms(ms);
    return false;
  }
  const DWORD waited = ::WaitForSingleObject(
      state_->change, static_cast<DWORD>(std::min<std::int64_t>(ms, 0x7FFFFFFF)));
  if (waited != WAIT_OBJECT_0) return false;
  // A handle that cannot be armed again, or whose root is gone, watches nothing any more.
  if (!::FindNextChangeNotification(state_->change) || !state_->root_is_folder()) {
    state_->let_go();
  }
  return true;
}

}  // namespace qor::platform

namespace qor::platform {

WriterLook DirWatch::writer_state(const Path&) { return {}; }

}  // namespace qor::platform

// Win32 implementation of platform/dir_watch.hpp: a change notification handle on the whole
// tree (FindFirstChangeNotificationW with the subtree flag, so folders made later are covered at
// once). The handle stays signalled from the first change until FindNextChangeNotification
// re-arms it, so a change between two waits is never lost.
#include "platform/dir_watch.hpp"

#include <algorithm>

#include "platform/time.hpp"
#include "platform/win32/text.hpp"

namespace qor::platform {

struct DirWatch::State {
  HANDLE change = INVALID_HANDLE_VALUE;

  ~State() {
    if (change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(change);
  }
};

DirWatch::DirWatch() = default;
DirWatch::~DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;

Status DirWatch::open(const Path& dir) {
  state_.reset();
  constexpr DWORD kWhat = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
  const HANDLE change =
      ::FindFirstChangeNotificationW(win32::wide_path(dir).c_str(), TRUE, kWhat);
  if (change == INVALID_HANDLE_VALUE) {
    return win32::fail_last("не удалось следить за каталогом", dir);
  }
  state_ = std::make_unique<State>();
  state_->change = change;
  return {};
}

bool DirWatch::wait(std::chrono::milliseconds longest) {
  const std::int64_t ms = longest.count() < 0 ? 0 : longest.count();
  if (!state_) {
    sleep_ms(ms);
    return false;
  }
  const DWORD waited =
      ::WaitForSingleObject(state_->change, static_cast<DWORD>(std::min<std::int64_t>(
                                                ms, 0x7FFFFFFF)));
  if (waited != WAIT_OBJECT_0) return false;
  ::FindNextChangeNotification(state_->change);
  return true;
}

}  // namespace qor::platform

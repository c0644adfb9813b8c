// POSIX implementation of platform/dir_watch.hpp with inotify. Every folder of the tree has its
// own watch; a folder created or moved in is added when its event is read, with the folders
// already below it (a client may make a whole tree before the event is seen). Reading a file
// is no change: only creation, writes, renames and removals wake the waiter. A lost event queue
// (overflow) counts as a change, since the caller then looks at the whole tree anyway.
#include "platform/dir_watch.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "platform/posix/retry.hpp"
#include "platform/time.hpp"

namespace qor::platform {
namespace {

using posix::retry_on_eintr;

constexpr std::uint32_t kChangeMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO |
                                      IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

struct DirWatch::State {
  int fd = -1;
  Path root;
  std::unordered_map<int, Path> folders;  // watch descriptor -> folder

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Watches `dir` and, unless it is a link, every folder below it that can be listed.
  void add_tree(const Path& dir) {
    const int wd = ::inotify_add_watch(fd, dir.c_str(), kChangeMask);
    if (wd < 0) return;  // gone already, a link, or out of watches: the full wait still holds
    folders[wd] = dir;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) add_tree(it->path());
    }
  }

  // Reads every queued event without waiting; true when one of them is a change.
  bool drain() {
    alignas(inotify_event) std::array<char, 16384> buffer;
    bool changed = false;
    for (;;) {
      const ssize_t got = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
      if (got <= 0) return changed;  // EAGAIN: the queue is empty
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name = buffer.data() + at + sizeof(inotify_event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          changed = true;
          continue;
        }
        if ((event.mask & IN_IGNORED) != 0) {
          folders.erase(event.wd);
          continue;
        }
        changed = true;
        if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
            event.len > 0) {
          if (auto folder = folders.find(event.wd); folder != folders.end()) {
            add_tree(folder->second / std::string(name));
          }
        }
      }
    }
  }
};

DirWatch::DirWatch() = default;
DirWatch::~DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;

Status DirWatch::open(const Path& dir) {
  state_.reset();
  auto state = std::make_unique<State>();
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) {
    return fail(fmt::format("не удалось начать наблюдение за каталогом {}: {}", dir.string(),
                            std::strerror(errno)),
                ErrorKind::kIo);
  }
  state->root = dir;
  state->add_tree(dir);
  if (state->folders.empty()) {
    return fail(fmt::format("не удалось начать наблюдение за каталогом {}", dir.string()),
                ErrorKind::kIo);
  }
  state_ = std::move(state);
  return {};
}

bool DirWatch::wait(std::chrono::milliseconds longest) {
  // A removed root is watched again once it is back.
  if (state_ && state_->folders.empty()) state_->add_tree(state_->root);
  if (!state_ || state_->folders.empty()) {
    sleep_ms(longest.count());
    return false;
  }
  if (state_->drain()) return true;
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
    if (polled > 0 && state_->drain()) return true;
  }
}

}  // namespace qor::platform

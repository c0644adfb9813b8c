// Wakes a waiting loop as soon as something changes in a folder tree. Without a watch (open
// failed, or nothing to watch) wait() sleeps the full time, so no caller depends on it for
// correctness: it only shortens the wait between passes.
#pragma once
#include <chrono>
#include <memory>

#include "platform/fs.hpp"
#include "shared/error.hpp"
namespace qor::platform {
class DirWatch {
 public:
  DirWatch();
  ~DirWatch();
  DirWatch(DirWatch&&) noexcept;
  DirWatch& operator=(DirWatch&&) noexcept;
  // Starts watching `dir` and the folders below it (a folder made later is watched from the
  // next wait() on). A failure leaves the watch empty.
  Status open(const Path& dir);
  // Returns as soon as a change was seen since the previous wait() (at once if one is
  // pending) or after `longest`; true when woken by a change.
  bool wait(std::chrono::milliseconds longest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
}  // namespace qor::platform

// POSIX implementation of platform/fault_seam.hpp; empty unless the seam is built in.
#include "platform/fault_seam.hpp"

#if defined(QOR_FAULT_SEAM)

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::platform {
namespace {

// What the chosen call does. Text that names no action leaves kNone, under which calls are still
// counted and traced but none is disturbed.
enum class Action { kNone, kKill, kFail, kHold, kFull };

struct Plan {
  // Calls are numbered from 1, so 0 here and in `kill_at` picks no call.
  std::uint64_t at = 0;
  Action action = Action::kNone;
  std::uint64_t kill_at = 0;  // a later counted call that kills, after the action at `at`
  // Counting starts once this file exists; when empty, it starts with the first call.
  std::string arm;
  std::vector<std::string> ignore;
  std::string trace;
  // The marker file that kHold and kFull create: its removal ends the wait, or makes room on the
  // disk again.
  std::string held;
  std::string full;  // the folder whose disk fills (kFull)
  std::optional<std::uint64_t> disk_bytes;
};

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

Plan read_plan() {
  Plan plan;
  const std::string at = env_text("QOR_FAULT_AT");
  if (!at.empty()) plan.at = std::strtoull(at.c_str(), nullptr, 10);
  const std::string action = env_text("QOR_FAULT_ACTION");
  if (action == "kill") plan.action = Action::kKill;
  if (action == "fail") plan.action = Action::kFail;
  if (action == "hold") plan.action = Action::kHold;
  if (action == "full") plan.action = Action::kFull;
  const std::string kill_at = env_text("QOR_FAULT_KILL_AT");
  if (!kill_at.empty()) plan.kill_at = std::strtoull(kill_at.c_str(), nullptr, 10);
  plan.full = env_text("QOR_FAULT_FULL");
  plan.held = env_text("QOR_FAULT_HELD");
  plan.arm = env_text("QOR_FAULT_ARM");
  const std::string ignore = env_text("QOR_FAULT_IGNORE");
  // Empty pieces are dropped, since an empty prefix would match every name and nothing would be
  // counted: "a,,b" gives "a" and "b".
  for (std::size_t start = 0; start < ignore.size();) {
    std::size_t end = ignore.find(',', start);
    if (end == std::string::npos) end = ignore.size();
    if (end > start) plan.ignore.push_back(ignore.substr(start, end - start));
    start = end + 1;
  }
  plan.trace = env_text("QOR_FAULT_TRACE");
  const std::string disk = env_text("QOR_FAULT_FREE_BYTES");
  if (!disk.empty()) plan.disk_bytes = std::strtoull(disk.c_str(), nullptr, 10);
  return plan;
}

// The environment is read once, at the first use; later changes to it have no effect.
const Plan& plan() {
  static const Plan value = read_plan();
  return value;
}

std::atomic<std::uint64_t> written_bytes{0};
// The disk of the action "full" has filled (and stays full while the held file exists).
std::atomic<bool> filled{false};

// Compares text only and resolves no links. The character after the root must be a slash, so
// "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc".
bool below(const std::filesystem::path& path, const std::string& folder) {
  if (folder.empty()) return false;
  const std::string text = path.lexically_normal().string();
  const std::string root = std::filesystem::path(folder).lexically_normal().string();
  return text.starts_with(root) &&
         (text.size() == root.size() || text[root.size()] == '/' || root.ends_with('/'));
}

// Whether a call on `path` meets the full disk.
bool on_full_disk(const std::filesystem::path& path) {
  const Plan& p = plan();
  return filled.load() && below(path, p.full) && ::access(p.held.c_str(), F_OK) == 0;
}

std::string_view call_name(FaultCall call) {
  switch (call) {
    case FaultCall::kWrite:
      return "write";
    case FaultCall::kRename:
      return "rename";
    case FaultCall::kFlush:
      return "flush";
    case FaultCall::kTruncate:
      return "truncate";
    case FaultCall::kRemove:
      return "remove";
    case FaultCall::kTrim:
      return "trim";
  }
  return "?";
}

// The trace line goes straight to the system: through the platform it would count itself.
void trace(const std::string& path, std::uint64_t number, FaultCall call,
           const std::filesystem::path& target, const std::filesystem::path& for_file) {
  std::string line = std::to_string(number);
  line += ' ';
  line += call_name(call);
  line += ' ';
  line += target.string();
  if (!for_file.empty()) {
    line += " for ";
    line += for_file.filename().string();
  }
  line += '\n';
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  // A trace that cannot be opened loses its line, and the traced call goes on.
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

// Gives 0 when the caller may go on with the real call, or the error number it must report instead
// of making it.
int fault_point(FaultCall call, const std::filesystem::path& path,
                const std::filesystem::path& for_file) {
  const Plan& p = plan();
  if (p.at == 0 && p.kill_at == 0 && p.trace.empty()) return 0;
  static std::atomic<bool> armed{false};
  static std::atomic<std::uint64_t> counted{0};
  static std::mutex trace_lock;
  // Arming is one-way: once the arm file has been seen, removing it does not stop the count.
  if (!armed.load()) {
    if (!p.arm.empty() && ::access(p.arm.c_str(), F_OK) != 0) return 0;
    armed.store(true);
  }
  // A folder flushed on behalf of a file goes by the file's name, so an ignored file takes its
  // folder flush out of the count too.
  const std::string name = (for_file.empty() ? path : for_file).filename().string();
  for (const std::string& prefix : p.ignore) {
    if (name.starts_with(prefix)) return 0;
  }
  // One lock for the count and the trace, so the trace lists the calls in their numbers' order.
  std::lock_guard<std::mutex> guard(trace_lock);
  const std::uint64_t number = ++counted;
  if (!p.trace.empty()) trace(p.trace, number, call, path, for_file);
  // Filling comes before the check below, so when call number `at` is itself a write under the
  // full folder, it already gets ENOSPC.
  if (p.action == Action::kFull && number == p.at && !p.held.empty()) {
    const int fd = ::open(p.held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    filled.store(true);
  }
  // Only calls that write or truncate meet the full disk; renames, flushes and removals still
  // pass. Each such write fails, not just the one numbered `at`, until the held file goes.
  if ((call == FaultCall::kWrite || call == FaultCall::kTruncate) && on_full_disk(path)) {
    return ENOSPC;
  }
  if (number == p.kill_at) {
    ::kill(::getpid(), SIGKILL);
    // The signal may end the process a moment later, so this thread must not return and let the
    // caller make the real call.
    for (;;) ::pause();
  }
  if (number != p.at) return 0;
  if (p.action == Action::kKill) {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }
  // Waits, looking about every millisecond, until someone else removes the held file, then lets
  // the call proceed. The lock stays taken meanwhile, so other threads' counted calls wait as
  // well.
  if (p.action == Action::kHold && !p.held.empty()) {
    const int fd = ::open(p.held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    while (::access(p.held.c_str(), F_OK) == 0) ::usleep(1000);
    return 0;
  }
  if (p.action == Action::kFail) {
    // ENOSPC reaches callers as kNoRoom and EIO as kIo, through errno_kind.
    return call == FaultCall::kWrite || call == FaultCall::kTruncate ? ENOSPC : EIO;
  }
  return 0;
}

// Relaxed order is enough: the sum stands alone and publishes no other data.
void fault_wrote(std::size_t bytes) { written_bytes.fetch_add(bytes, std::memory_order_relaxed); }

// None means the real disk is to be reported. The full disk takes precedence over the configured
// size.
std::optional<DiskSpace> fault_disk_space(const std::filesystem::path& path) {
  if (on_full_disk(path)) return DiskSpace{0, std::uint64_t{1} << 30};
  const std::optional<std::uint64_t> size = plan().disk_bytes;
  if (!size) return std::nullopt;
  const std::uint64_t written = written_bytes.load(std::memory_order_relaxed);
  // With a size of 1000, 300 bytes written leave 700 free; 1200 written leave 0, where a plain
  // unsigned subtraction would wrap to a huge number.
  return DiskSpace{written < *size ? *size - written : 0, *size};
}

}  // namespace qor::platform

#endif  // QOR_FAULT_SEAM

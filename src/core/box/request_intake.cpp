#include "core/box/request_intake.hpp"

#include <algorithm>
#include <set>

#include "platform/time.hpp"

namespace qor {
namespace {

using platform::WriterState;

constexpr std::int64_t kQuietNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietInterval).count();

// How far a file time may lie behind the last write: a time without a fraction of a second
// comes from a file system that keeps seconds or two (FAT), others keep a clock tick at worst.
std::int64_t time_grain_ns(const platform::UtcTime& time) {
  return time.nanoseconds == 0 ? 2'000'000'000 : 10'000'000;
}

bool written_long_ago(const platform::UtcTime& modified) {
  const platform::UtcTime now = platform::utc_now();
  const std::int64_t age_ns =
      (now.seconds - modified.seconds) * 1'000'000'000 + (now.nanoseconds - modified.nanoseconds);
  return age_ns >= kQuietNs + time_grain_ns(modified);
}

}  // namespace

bool is_followed_box_name(std::string_view name) {
  return ends_with_ignoring_case(name, kRequestSuffix) || ends_with_ignoring_case(name, ".CLM");
}

void RequestIntake::watch(const BoxPath& box) { (void)watch_.open(box, is_followed_box_name); }

bool RequestIntake::wait(std::chrono::milliseconds longest) { return watch_.wait(longest); }

Result<ReadRequest> RequestIntake::read(const BoxPath& request, std::uint64_t limit) {
  const platform::WriterLook before = watch_.writer_state(request);
  ReadRequest read;
  // Its writer still holds it open: nothing of it is read until the watch tells of its close,
  // so that a client that keeps large requests open costs no pass their reading.
  if (before.state == WriterState::kWriting) {
    looks_.erase(request);
    return read;
  }
  auto content = platform::read_file_bounded(request, limit, read.info);
  if (!content) return fail(content.error());
  read.content = std::move(*content);
  const platform::WriterLook after = watch_.writer_state(request);
  // A size other than the one the open saw, or an event meanwhile: a writer was at work.
  if (read.content.size() != read.info.size || after.changes != before.changes) {
    looks_.erase(request);
    return read;
  }
  if (read.info.writers_shut_out || after.state == WriterState::kClosed) {
    looks_.erase(request);
    read.intake = Intake::kTake;
    return read;
  }
  // Written and not closed; or made and not written yet, which is how a writer starts. A file
  // made with content and never written through its name (a link) has nothing to wait for.
  if (after.state == WriterState::kWriting ||
      (after.state == WriterState::kCreated && read.info.size == 0)) {
    looks_.erase(request);
    return read;
  }
  read.intake = quiet_rule(request, read.info, read.quiet_at_ns);
  return read;
}

Intake RequestIntake::quiet_rule(const BoxPath& request, const platform::FileInfo& info,
                                 std::int64_t& quiet_at_ns) {
  const std::int64_t now = platform::monotonic_ns();
  if (written_long_ago(info.modified)) {
    looks_.erase(request);
    return Intake::kTake;
  }
  const auto seen = looks_.find(request);
  if (seen != looks_.end() && seen->second.stamp == info.stamp()) {
    if (now - seen->second.since_ns >= kQuietNs) {
      looks_.erase(seen);
      return Intake::kTake;
    }
    quiet_at_ns = seen->second.since_ns + kQuietNs;
    return Intake::kQuiet;
  }
  looks_[request] = Look{info.stamp(), now};
  quiet_at_ns = now + kQuietNs;
  return Intake::kQuiet;
}

void RequestIntake::keep_only(const std::vector<BoxPath>& present) {
  // The usual pass: every request was closed when it was read, and none waits for room.
  if (looks_.empty() && rooms_.empty()) return;
  const std::set<BoxPath> kept(present.begin(), present.end());
  std::erase_if(looks_, [&](const auto& look) { return !kept.contains(look.first); });
  std::erase_if(rooms_, [&](const auto& room) { return !kept.contains(room.first); });
}

bool RequestIntake::wait_for_room(const BoxPath& request, const platform::FileStamp& read,
                                  std::uint64_t bytes) {
  const auto [at, added] = rooms_.insert_or_assign(request, Room{read, bytes});
  (void)at;
  return added;
}

void RequestIntake::ask_room(const std::function<bool(std::uint64_t bytes)>& fits) {
  if (rooms_.empty()) return;
  std::uint64_t most = 0;
  for (const auto& [request, room] : rooms_) most = std::max(most, room.bytes);
  // One ask of the disk a pass: room for the largest answer lets every one of them go again.
  if (fits(most)) rooms_.clear();
}

bool RequestIntake::waits_for_room(const BoxPath& request, const platform::FileStamp& read) const {
  const auto found = rooms_.find(request);
  return found != rooms_.end() && found->second.read == read;
}

}  // namespace qor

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

void RequestIntake::watch(const BoxPath& box) {
  (void)watch_.open(box, is_followed_box_name, kMaxBoxDepth);
}

bool RequestIntake::wait(std::chrono::milliseconds longest) { return watch_.wait(longest); }

Result<ReadRequest> RequestIntake::read(const BoxPath& request, std::uint64_t limit) {
  return judge(
      request,
      [&](platform::FileInfo& info, bool& cut) {
        cut = false;
        return platform::read_file_bounded(request, limit, info);
      },
      [&] { return platform::link_info(request); });
}

Result<ReadRequest> RequestIntake::read(const platform::BoxFolder& folder, std::string_view name,
                                        const BoxPath& request, std::uint64_t limit,
                                        const platform::ReadPieces& pieces) {
  return judge(
      request,
      [&](platform::FileInfo& info, bool& cut) {
        return folder.read_regular(name, limit, info, pieces, &cut);
      },
      [&] { return folder.info(name); });
}

std::int64_t RequestIntake::writer_wait_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(writer_wait_).count();
}

constexpr std::int64_t kMostRelookNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kMostRelookInterval).count();

void RequestIntake::schedule(WaitingAt at, std::int64_t due_ns, bool within_wait) {
  Waiting& waits = at->second;
  due_.erase({waits.due_ns, at->first});
  // Never past the end of its wait, when it may be set aside.
  waits.due_ns = within_wait ? std::min(due_ns, waits.since_ns + writer_wait_ns()) : due_ns;
  due_.emplace(waits.due_ns, at->first);
}

void RequestIntake::stop_waiting(const BoxPath& request) {
  const auto found = waiting_.find(request);
  if (found == waiting_.end()) return;
  due_.erase({found->second.due_ns, request});
  waiting_.erase(found);
}

void RequestIntake::waiting(const BoxPath& request, ReadRequest& read, std::string why,
                            bool goes_on) {
  read.intake = Intake::kWait;
  const std::int64_t now = now_ns();
  // Not remembered, it waits all the same (its writer seen at work by the watch, or its read
  // refused) and is taken once its writer is done; only its setting aside waits for a place.
  if (waiting_.size() >= kMostAwaited && !waiting_.contains(request)) return;
  const auto [at, added] = waiting_.try_emplace(request, Waiting{now, now, std::nullopt});
  if (added || now - at->second.since_ns < writer_wait_ns()) {
    // Soon after it was first seen, then at twice its age there: a writer done at once costs
    // the quiet interval, one that holds it long a look a second.
    const std::int64_t age = now - at->second.since_ns;
    schedule(at, now + std::clamp(age, kQuietNs, kMostRelookNs));
    return;
  }
  if (!goes_on) {
    // Its writer rests with the file open: it waits on, looked at again when the watch tells of
    // it, or after as long as its wait was.
    schedule(at, now + writer_wait_ns(), false);
    return;
  }
  stop_waiting(request);
  read.intake = Intake::kSetAside;
  read.set_aside = std::move(why);
}

void RequestIntake::awaiting_writer(const BoxPath& request, ReadRequest& read,
                                    const OwnStamp& now) {
  const auto known = waiting_.find(request);
  const bool moved = known == waiting_.end() || known->second.last != now;
  waiting(request, read, "его запись не закончена за отведённое время", moved);
  if (const auto at = waiting_.find(request); at != waiting_.end()) at->second.last = now;
}

void RequestIntake::changed(const BoxPath& request) {
  rooms_.erase(request);  // read again as it is now
  const auto found = waiting_.find(request);
  if (found == waiting_.end()) return;
  // A write of the writer that made it and holds it tells nothing a look at its time would not:
  // a client writing on to many files costs their schedule, not a look at every write.
  if (const platform::WriterLook look = watch_.writer_state(request);
      look.state == WriterState::kWriting && look.made_here) {
    return;
  }
  schedule(found, now_ns());
}

std::vector<BoxPath> RequestIntake::take_due() {
  std::vector<BoxPath> due;
  const std::int64_t now = now_ns();
  while (!due_.empty() && due_.begin()->first <= now && due.size() < kMostWaitLooks) {
    due.push_back(std::move(due_.extract(due_.begin()).value().second));
  }
  return due;
}

void RequestIntake::put_off(const BoxPath& request) {
  if (const auto found = waiting_.find(request); found != waiting_.end()) {
    due_.emplace(found->second.due_ns, request);  // its place among the due, by its time
  }
}

void RequestIntake::set_writer_wait(std::chrono::milliseconds wait) {
  writer_wait_ = wait;
  for (auto at = waiting_.begin(); at != waiting_.end(); ++at) schedule(at, at->second.due_ns);
}

Result<ReadRequest> RequestIntake::judge(const BoxPath& request, const Reader& reader,
                                         const Looker& look) {
  ++looks_made_;
  const platform::WriterLook before = watch_.writer_state(request);
  ReadRequest read;
  // Made here, written and not closed: its writer still holds it open. Nothing of it is read
  // until the watch tells of its close, so that a client that keeps large requests open costs no
  // pass their reading; its own stamp tells whether its writer goes on.
  if (before.state == WriterState::kWriting && before.made_here) {
    auto entry = look();
    if (!entry) {
      looks_.erase(request);
      if (entry.error().kind == ErrorKind::kNotFound) {
        stop_waiting(request);
        return fail(entry.error());
      }
      waiting(request, read, "файл запроса не читается: " + entry.error().message);
      return read;
    }
    // Anything but a file under the name now is refused by its read.
    if (entry->type == platform::EntryType::kFile) {
      looks_.erase(request);
      awaiting_writer(request, read, own_stamp(*entry));
      return read;
    }
  }
  bool cut = false;
  auto content = reader(read.info, cut);
  if (!content) {
    // Gone, or not a request at all (too large, not a regular file): the caller's.
    if (content.error().kind == ErrorKind::kNotFound ||
        content.error().kind == ErrorKind::kInvalidData) {
      stop_waiting(request);
      looks_.erase(request);
      return fail(content.error());
    }
    // Unreadable now (no right to it; on Windows, a writer holds it): waits, bounded.
    waiting(request, read, "файл запроса не читается: " + content.error().message);
    return read;
  }
  bytes_read_ += content->size();
  read.content = std::move(*content);
  read.whole = !cut;
  // A second name of the file: never run, whatever its writer does, so nothing to wait for.
  if (read.info.links > 1) {
    looks_.erase(request);
    stop_waiting(request);
    read.intake = Intake::kTake;
    return read;
  }
  const platform::WriterLook after = watch_.writer_state(request);
  // A size other than the one the open saw: a writer was at work. An event told meanwhile is
  // one only where the file's own stamp moved: another file's writes under the name leave it.
  bool changed_in_read = read.whole && read.content.size() != read.info.size;
  if (!changed_in_read && after.changes != before.changes) {
    auto entry = look();
    changed_in_read = !entry || own_stamp(*entry) != own_stamp(read.info);
  }
  if (changed_in_read) {
    looks_.erase(request);
    waiting(request, read, "файл запроса меняется при каждом чтении");
    return read;
  }
  // Writes told after the file was closed or renamed in, or of a file nothing was known of,
  // may be another file's: they count for nothing, and its own stamp decides by the quiet rule.
  const WriterState state = after.state == WriterState::kWriting && !after.made_here
                                ? WriterState::kUnknown
                                : after.state;
  if (read.info.writers_shut_out || state == WriterState::kClosed) {
    looks_.erase(request);
    stop_waiting(request);
    read.intake = Intake::kTake;
    return read;
  }
  // Written and not closed; or made and not written yet, which is how a writer starts. A file
  // made with content and never written through its name (a link) has nothing to wait for.
  if (state == WriterState::kWriting || (state == WriterState::kCreated && read.info.size == 0)) {
    looks_.erase(request);
    awaiting_writer(request, read, own_stamp(read.info));
    return read;
  }
  stop_waiting(request);
  read.intake = quiet_rule(request, read);
  if (read.intake == Intake::kSetAside) read.set_aside = "файл запроса меняется при каждом чтении";
  return read;
}

HeldBack RequestIntake::holds_back(const BoxPath& request) {
  // Undone for want of room: nothing of it is read again until ask_room finds room, or the watch
  // tells that it changed, so that a disk that stays full costs a pass nothing per request.
  if (rooms_.contains(request)) return HeldBack::kResting;
  if (const auto waits = waiting_.find(request); waits != waiting_.end()) {
    return waits->second.due_ns <= now_ns() ? HeldBack::kWaiting : HeldBack::kResting;
  }
  // Judged by the quiet rule: nothing is to be learnt of it before its interval ends, unless the
  // watch tells that its writer closed it.
  if (const auto seen = looks_.find(request);
      seen != looks_.end() && now_ns() - seen->second.since_ns < kQuietNs &&
      watch_.writer_state(request).state != WriterState::kClosed) {
    return HeldBack::kResting;
  }
  if (const auto passed = passed_.find(request); passed != passed_.end()) {
    auto info = platform::link_info(request);
    if (info && passed_over(request, info->stamp())) return HeldBack::kPassed;
  }
  // Held open by the writer that made it; another file's writes under its name hold nothing back.
  if (const platform::WriterLook look = watch_.writer_state(request);
      look.state == WriterState::kWriting && look.made_here) {
    return HeldBack::kUnremembered;
  }
  return HeldBack::kNo;
}

bool RequestIntake::pass_over(const BoxPath& request, const platform::FileStamp& stamp) {
  const Passed now{stamp, watch_.writer_state(request).changes};
  const auto found = passed_.find(request);
  if (found != passed_.end()) {
    const bool same = found->second.stamp == now.stamp && found->second.changes == now.changes;
    found->second = now;
    return !same;
  }
  // Full: the files passed over keep their places, so that none of them is tried again at once;
  // this one is tried again when the walk or the watch brings it, as a new request is.
  if (passed_.size() >= most_passed_) sweep_passed();
  if (passed_.size() < most_passed_) passed_.emplace(request, now);
  return true;
}

void RequestIntake::sweep_passed() {
  if (passed_.empty()) return;
  auto at = passed_.upper_bound(passed_sweep_);
  if (at == passed_.end()) at = passed_.begin();
  passed_sweep_ = at->first;
  auto info = platform::link_info(at->first);
  if (!info || info->type != platform::EntryType::kFile || info->stamp() != at->second.stamp) {
    passed_.erase(at);
  }
}

bool RequestIntake::passed_over(const BoxPath& request, const platform::FileStamp& stamp) {
  const auto found = passed_.find(request);
  if (found == passed_.end()) return false;
  if (found->second.stamp == stamp &&
      found->second.changes == watch_.writer_state(request).changes) {
    return true;
  }
  passed_.erase(found);
  return false;
}

Intake RequestIntake::quiet_rule(const BoxPath& request, ReadRequest& read) {
  const platform::FileInfo& info = read.info;
  const std::int64_t now = now_ns();
  if (written_long_ago(info.modified)) {
    looks_.erase(request);
    return Intake::kTake;
  }
  const auto seen = looks_.find(request);
  if (seen != looks_.end() && seen->second.stamp == own_stamp(info)) {
    if (now - seen->second.since_ns >= kQuietNs) {
      looks_.erase(seen);
      return Intake::kTake;
    }
    read.quiet_at_ns = seen->second.since_ns + kQuietNs;
    return Intake::kQuiet;
  }
  // Changed at every look since it was first seen: its writer never rests.
  const std::int64_t first = seen != looks_.end() ? seen->second.first_ns : now;
  if (seen != looks_.end() && now - first >= writer_wait_ns()) {
    looks_.erase(request);
    return Intake::kSetAside;
  }
  // It rests until its interval ends and is read then (take_due), not at every write told of
  // it; changed since its last look, its writer is at work, and no pass waits for it.
  if (seen != looks_.end()) due_.erase({seen->second.since_ns + kQuietNs, request});
  due_.emplace(now + kQuietNs, request);
  read.quiet_in_pass = seen == looks_.end();
  looks_[request] = Look{own_stamp(info), now, first};
  read.quiet_at_ns = now + kQuietNs;
  return Intake::kQuiet;
}

void RequestIntake::keep_only(const std::vector<BoxPath>& present) {
  // The usual pass: every request was closed when it was read. What waits for room is not read
  // while it rests, so no pass finds it present; one its client took away is found gone once
  // there is room.
  if (looks_.empty()) return;
  const std::set<BoxPath> kept(present.begin(), present.end());
  // One that rests until its interval ends is looked at when it is due, whether met or not.
  std::erase_if(looks_, [&](const auto& look) {
    return !kept.contains(look.first) &&
           !due_.contains({look.second.since_ns + kQuietNs, look.first});
  });
}

namespace {

// Files one pass remembers as held back by its walks; more are still held back, and looked at
// again by a later pass once the others are gone.
constexpr std::size_t kMostHeldBack = 16 * kRequestsPerPass;

}  // namespace

std::function<bool(const BoxPath&)> HeldBackWalk::skip() {
  return [this](const BoxPath& request) {
    if (looked_at_.contains(request)) return true;
    const HeldBack held = intake_.holds_back(request);
    if (held == HeldBack::kNo) return false;
    if (held_.size() < kMostHeldBack) held_.push_back(request);
    const bool slice_left = waiting_.size() < kMostWaitLooks;
    if (held == HeldBack::kWaiting && slice_left) {
      waiting_.push_back(request);
    } else if (held == HeldBack::kWaiting) {
      intake_.put_off(request);
    } else if (held == HeldBack::kUnremembered && slice_left && free_waits_ > 0) {
      --free_waits_;  // the look remembers its wait
      waiting_.push_back(request);
    }
    looked_at_.insert(request);
    return true;
  };
}

std::vector<BoxPath> HeldBackWalk::present_with(const std::vector<BoxPath>& found) const {
  std::vector<BoxPath> present = held_;
  present.insert(present.end(), found.begin(), found.end());
  return present;
}

bool RequestIntake::wait_for_room(const BoxPath& request, const platform::FileStamp& read,
                                  std::uint64_t bytes) {
  // Past the bound the requests already waiting keep their place and a new one is not
  // remembered: it is carried again at each pass, and waits unnoticed until a place is free.
  if (rooms_.size() >= kMostAwaited && !rooms_.contains(request)) return false;
  const auto [at, added] = rooms_.insert_or_assign(request, Room{read, bytes});
  (void)at;
  return added;
}

void RequestIntake::ask_room(const std::function<bool(std::uint64_t bytes)>& fits) {
  if (rooms_.empty()) return;
  // Each goes by its own need, so that one huge waiter (a client's) holds back none of the small
  // ones the disk has room for. Room for so many bytes is room for fewer, so the largest need
  // that fits is found by halving among the needs: a few asks of the disk a pass, however many
  // wait.
  std::vector<std::uint64_t> needs;
  needs.reserve(rooms_.size());
  for (const auto& [request, room] : rooms_) needs.push_back(room.bytes);
  std::ranges::sort(needs);
  const auto [first, last] = std::ranges::unique(needs);
  needs.erase(first, last);
  std::size_t fitting = 0;  // needs[0, fitting) fit
  for (std::size_t low = 0, high = needs.size(); low < high;) {
    const std::size_t mid = low + (high - low) / 2;
    if (fits(needs[mid])) {
      fitting = mid + 1;
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (fitting == 0) return;
  const std::uint64_t most = needs[fitting - 1];
  // Each is due at once, since no walk or watch brings back what rested unread.
  const std::int64_t now = now_ns();
  std::erase_if(rooms_, [&](const auto& waiter) {
    if (waiter.second.bytes > most) return false;
    due_.emplace(now, waiter.first);
    return true;
  });
}

bool RequestIntake::waits_for_room(const BoxPath& request, const platform::FileStamp& read) const {
  const auto found = rooms_.find(request);
  return found != rooms_.end() && found->second.read == read;
}

}  // namespace qor

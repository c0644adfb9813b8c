#include "core/box/box_scan.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "core/box/answer_files.hpp"
#include "core/box/answer_spool.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_header.hpp"
#include "core/box/request_intake.hpp"
#include "core/box/request_line_reader.hpp"
#include "core/messages.hpp"
#include "platform/box_folder.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

// The lines of a request when all of them are B directives; none otherwise.
std::optional<std::vector<RequestHeader>> only_b_lines(BytesView content) {
  std::vector<RequestHeader> lines;
  RequestReader reader{content};
  while (auto line = read_request_line(reader)) {
    RequestHeader header = parse_request(*line);
    const char first = header.directive.empty() ? '\0' : header.directive[0];
    if (first != 'B' && first != 'b') return std::nullopt;
    lines.push_back(std::move(header));
  }
  if (lines.empty()) return std::nullopt;
  return lines;
}

constexpr std::int64_t kReadAgainNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietInterval).count();
constexpr std::int64_t kWalkIntervalNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kScanWalkInterval).count();
// Far above the requests a box holds at once; past it the memory starts anew.
constexpr std::size_t kMostRemembered = 4 * kRequestsPerPass;
// The requests passed over that walks skip: files of no interest beyond it are read again.
constexpr std::size_t kMostPassed = 16 * kRequestsPerPass;
constexpr std::int64_t kLookTimeNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kScanLookTime).count();

std::uint64_t walk_round(const BoxScanMemory& memory) {
  return memory.walk ? memory.walk->rounds() : 0;
}

void pass_over(BoxScanMemory& memory, const BoxPath& request, const platform::FileStamp& stamp) {
  if (memory.passed.size() >= kMostPassed) memory.passed.clear();
  memory.passed[request] = BoxScanMemory::Passed{stamp, walk_round(memory)};
}

void read_again(BoxScanMemory& memory, const BoxPath& request, std::int64_t at_ns) {
  if (memory.again_at.size() >= kMostRemembered && !memory.again_at.contains(request)) return;
  memory.again_at[request] = at_ns;
  memory.next_again_ns = std::min(memory.next_again_ns, at_ns);
}

// The watch could not tell what changed: walks are owed until a round begun after now has ended.
void lost(BoxScanMemory& memory) {
  memory.walk_due = true;
  memory.walk_covers = false;
}

struct ScanLook {
  std::vector<BoxPath> requests;
  // The requests in [walked_from, walked_to) are the walk's, kept apart until they are read.
  std::size_t walked_from = 0;
  std::size_t walked_to = 0;
};

// One walk: the scan's BoxWalk goes on where the last one stopped, for kScanWalkEntries entries
// at most, until it found kRequestsPerPass requests to read or its round ended. Requests passed
// over and as they were do not count against the limit, so that files of no interest never
// hide a request named after them; nor do those a writer holds open, or that are read again at
// their time (read at their close, which the watch tells, or at their time). What the limit
// leaves unseen the next walk finds: however many files come before a B by name, the walk
// reaches it within as many walks as they fill limits.
Status walk_on(const BoxPath& box, RequestIntake& intake, BoxScanMemory& memory,
               const std::function<void(BoxPath)>& take) {
  if (!memory.walk || memory.walk->box() != box) {
    memory.walk.emplace(box);
    memory.passed.clear();  // met by rounds of another walk
  }
  BoxWalk& walk = *memory.walk;
  if (!walk.in_round()) memory.walk_covers = memory.walk_due;
  const std::uint64_t round = walk.rounds();
  const auto skipped = [&](const BoxPath& request) {
    if (memory.again_at.contains(request) || intake.held_by_writer(request)) return true;
    const auto passed = memory.passed.find(request);
    if (passed == memory.passed.end()) return false;
    passed->second.round = round;  // still there: kept past this round's end
    auto info = platform::link_info(request);
    return info && info->stamp() == passed->second.stamp;
  };
  std::size_t budget = kScanWalkEntries;
  std::size_t taken = 0;
  std::vector<BoxPath> found;
  while (taken < kRequestsPerPass) {
    found.clear();
    const std::uint64_t before = walk.visited();
    const std::size_t limit = kRequestsPerPass - taken;
    auto stepped = walk.step(budget, found, limit);
    if (!stepped) return fail(stepped.error());
    const std::uint64_t used = walk.visited() - before;
    for (BoxPath& request : found) {
      if (skipped(request)) continue;
      ++taken;
      take(std::move(request));
    }
    if (stepped->round_ended) {
      // What passed over this round did not meet is gone, or no longer the scan's to skip.
      std::erase_if(memory.passed,
                    [round](const auto& passed) { return passed.second.round < round; });
      if (memory.walk_covers) memory.walk_due = false;
      memory.walk_covers = false;
      break;
    }
    // A step that stopped short of its limit spent the entries.
    if (found.size() < limit || used >= budget) break;
    budget -= static_cast<std::size_t>(used);
  }
  return {};
}

// The requests a look reads: those the watch saw change since the last look, what the walk
// found (when the watch could not tell), those due to be read again and those carried from the
// last look. The walk goes on only once what it found before is read, so that its finds wait in
// a memory that never overflows and none is lost, whatever else backs up.
Result<ScanLook> requests_to_look_at(const BoxPath& box, RequestIntake& intake,
                                     BoxScanMemory& memory) {
  platform::DirWatch::Changes changes = intake.take_changes();
  if (!changes.known) lost(memory);
  const std::int64_t now = platform::monotonic_ns();
  ScanLook look;
  std::set<BoxPath> taken;
  const auto take = [&](BoxPath path) {
    if (taken.insert(path).second) look.requests.push_back(std::move(path));
  };
  // The latest changes first: under a flood of requests a B that came now is read at this look,
  // not behind the backlog of what earlier looks left, nor behind what a walk must pass. Past
  // half a look's least share they come after the walk's finds, so that a client writing on to
  // a crowd of files never keeps the walk from going on.
  std::vector<BoxPath> later;
  for (BoxPath& path : changes.files) {
    if (!request_below(box, path)) continue;
    if (look.requests.size() < kScannedPerLook / 2) {
      take(std::move(path));
    } else {
      later.push_back(std::move(path));
    }
  }
  look.walked_from = look.requests.size();
  const bool unread = !memory.walked.empty();
  for (BoxPath& path : std::exchange(memory.walked, {})) take(std::move(path));
  if (!unread && memory.walk_due &&
      (!memory.walked_ns || now - *memory.walked_ns >= kWalkIntervalNs)) {
    memory.walked_ns = now;
    if (auto walked = walk_on(box, intake, memory, take); !walked) return fail(walked.error());
  }
  look.walked_to = look.requests.size();
  for (BoxPath& path : later) take(std::move(path));
  if (memory.next_again_ns <= now) {
    memory.next_again_ns = std::numeric_limits<std::int64_t>::max();
    for (auto again = memory.again_at.begin(); again != memory.again_at.end();) {
      if (again->second <= now) {
        take(again->first);
        again = memory.again_at.erase(again);
      } else {
        memory.next_again_ns = std::min(memory.next_again_ns, again->second);
        ++again;
      }
    }
  }
  for (BoxPath& path : memory.carried) take(std::move(path));
  memory.carried.clear();
  return look;
}

// Keeps what a look left for the next ones; a backlog past what is remembered is found again by
// a walk.
void carry_over(BoxScanMemory& memory, std::vector<BoxPath>::const_iterator from,
                std::vector<BoxPath>::const_iterator to) {
  const auto left = static_cast<std::size_t>(to - from);
  if (memory.carried.size() + left > kMostRemembered) {
    memory.carried.clear();
    lost(memory);
    return;
  }
  memory.carried.insert(memory.carried.end(), from, to);
}

// Keeps what a look left unread from `from` on: the walk's finds for the walk's memory (at most a
// walk's limit), the rest carried.
void leave_for_next(BoxScanMemory& memory, const ScanLook& look, std::size_t from) {
  const auto at = [&look](std::size_t n) {
    return look.requests.cbegin() + static_cast<std::ptrdiff_t>(n);
  };
  if (from < look.walked_from) carry_over(memory, at(from), at(look.walked_from));
  if (from < look.walked_to) {
    memory.walked.insert(memory.walked.end(), at(std::max(from, look.walked_from)),
                         at(look.walked_to));
  }
  carry_over(memory, at(std::max(from, look.walked_to)), look.requests.cend());
}

struct ScannedB {
  BoxPath request;
  Bytes answer;
  platform::FileStamp stamp;
};

// The answer, a spool as every answer is, written into the request's folder held from the box:
// NAME.OUT is there before the request goes. A folder that is swapped or gone since the walk
// found the request takes nothing, and its request waits for the next pass; so does one whose
// answer could not be written (a full disk), which the transport settles: the scan never sets a
// request aside, and settles its answers in the box as ones that leave their request then.
Status answer_held(const BoxPath& box, const BoxPath& request, Bytes answer,
                   const platform::FileStamp& read, const Notices& notices) {
  auto held = hold_request(box, request);
  if (!held) return {};
  AnswerSpool spool;
  (void)spool.append(std::move(answer));
  return settle(*held, RequestOutcome{Settlement::kAnsweredOrLeft, &spool, read, {}, {}, {}},
                notices);
}

}  // namespace

Status scan_box(const BoxPath& box, const RightsTable& users, Interrupt& interrupt,
                BoxScanMemory& memory, RequestIntake* intake, const Notices& notices,
                const BoxPath* carried) {
  RequestIntake own;
  if (intake == nullptr) intake = &own;
  auto look = requests_to_look_at(box, *intake, memory);
  if (!look) return fail(look.error());
  // Reading first, each look within its time: a B of a user with the right ends the look at
  // once; the B requests of the others are answered after it, within as much time again, so a
  // flood of them never keeps the reading from the one B that counts.
  const std::int64_t began = platform::monotonic_ns();
  std::vector<ScannedB> denied;
  std::size_t reads = 0;
  const auto walked_from = look->requests.cbegin() + static_cast<std::ptrdiff_t>(look->walked_from);
  const auto walked_to = look->requests.cbegin() + static_cast<std::ptrdiff_t>(look->walked_to);
  auto next = look->requests.cbegin();
  for (; next != look->requests.cend(); ++next) {
    const BoxPath& request = *next;
    if (reads >= kMostScannedPerLook ||
        (reads >= kScannedPerLook && platform::monotonic_ns() - began >= kLookTimeNs)) {
      break;
    }
    // Not read, nor remembered: once the transport has answered it, it is gone.
    if (carried != nullptr && request == *carried) continue;
    // The walk left out the requests passed over that are as they were; one it found too large
    // to read is passed over by the stamp it has now.
    std::optional<platform::FileStamp> stamp;
    if (next >= walked_from && next < walked_to) {
      auto info = platform::link_info(request);
      if (!info) continue;
      stamp = info->stamp();
    }
    ++reads;
    // Read through its folder held from the box, as the transport reads it: a link swapped into
    // its path since the walk or the watch named it leads nowhere.
    auto held = hold_request(box, request);
    if (!held) continue;
    auto read = intake->read(held->folder, held->name, request, kLargestScannedRequest);
    if (!read) {
      if (read.error().kind == ErrorKind::kInvalidData) {
        if (stamp) pass_over(memory, request, *stamp);  // larger than any B request
      } else if (read.error().kind != ErrorKind::kNotFound) {
        read_again(memory, request, platform::monotonic_ns() + kReadAgainNs);  // a writer holds it
      }
      continue;
    }
    if (read->intake != Intake::kTake) {
      // Still written: the watch tells when it is done, or the quiet interval ends.
      read_again(memory, request,
                 read->intake == Intake::kQuiet ? read->quiet_at_ns
                                                : platform::monotonic_ns() + kReadAgainNs);
      continue;
    }
    // A request with a second name is the transport pass's to set aside.
    const auto lines = read->info.links > 1 || !answer_names_fit(request)
                           ? std::nullopt
                           : only_b_lines(read->content);
    if (!lines) {
      pass_over(memory, request, read->info.stamp());
      continue;
    }
    Bytes answer;
    bool with_right = false;
    for (const RequestHeader& line : *lines) {
      const std::size_t position = find_user_rights(users, line.user_name, line.user_key);
      if (position != 0 && users[position - 1].admin != 0) {
        with_right = true;
      } else {
        string_to_cp866(kAccessDenied, answer);
        answer += as_bytes("\r\n");
      }
    }
    if (!with_right) {
      denied.push_back(ScannedB{request, std::move(answer), read->info.stamp()});
      continue;
    }
    interrupt.raise();
    // The answer takes its place before the request goes, so that a failure never leaves a
    // request answered but without its answer. A request its client took back meanwhile is no
    // failure; one whose answer cannot be placed is the transport pass's.
    if (auto placed = answer_held(box, request, std::move(answer), read->info.stamp(), notices);
        !placed) {
      pass_over(memory, request, read->info.stamp());
    }
    ++next;
    break;  // the run ends: what is left waits for the next look or the transport pass
  }
  leave_for_next(memory, *look, static_cast<std::size_t>(next - look->requests.cbegin()));
  const std::int64_t answering = platform::monotonic_ns();
  for (std::size_t n = 0; n < denied.size(); ++n) {
    if (n >= kScannedPerLook && platform::monotonic_ns() - answering >= kLookTimeNs) {
      std::vector<BoxPath> left;
      for (std::size_t k = n; k < denied.size(); ++k) left.push_back(std::move(denied[k].request));
      carry_over(memory, left.cbegin(), left.cend());
      break;
    }
    ScannedB& b = denied[n];
    // A request whose answer cannot be placed (a client's folder under one of its names, a full
    // disk) is left to the transport pass, which sets it aside or waits for room, and passed over
    // until it changes: it ends neither the look, so that the others are answered, nor the long
    // work that looks.
    if (auto placed = answer_held(box, b.request, std::move(b.answer), b.stamp, notices); !placed) {
      pass_over(memory, b.request, b.stamp);
    }
  }
  return {};
}

Status box_scanner_call(BoxScanner& scanner) {
  if (scanner.stop.is_set()) {
    scanner.interrupt->raise();
    return {};
  }
  return scan_box(scanner.box, scanner.users, *scanner.interrupt, scanner.memory,
                  scanner.intake.get(), scanner.notices, scanner.held ? &*scanner.held : nullptr);
}

}  // namespace qor

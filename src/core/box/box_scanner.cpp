/*
 * Finds request files below the box, clears files out of it, and answers from within long work the
 * requests made only of B directives. A look starts in box_scanner_call, which either raises the
 * flag for a stop or runs scan_box; that takes a list of candidates, reads them through the
 * intake, and writes an answer for those it accepts. The candidates come from a full walk or from
 * the intake's change list joined to earlier leftovers. What links one look to the next is the
 * BoxScanMemory held by the intake: files passed over, files to read again at a set time, and
 * files carried past the limit.
 */
#include "core/box/box_scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/box/answer_files.hpp"
#include "core/box/log_safe.hpp"
#include "core/box/request_header.hpp"
#include "core/box/request_intake.hpp"
#include "core/box/request_line_reader.hpp"
#include "core/messages.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/time.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

constexpr std::string_view kTooDeep = "слишком глубокая вложенность каталогов";

void report(const Reporter& reporter, const std::string& notice) {
  if (reporter) reporter(notice);
}

std::string skipped_folder_notice(const BoxPath& folder, std::string_view reason) {
  return fmt::format("Транспорт: обход box — подкаталог {} пропущен: {}", log_safe_path(folder),
                     log_safe(reason));
}

// Depth 0 is the folder the caller gave, and each level of recursion adds one, so folders at depth
// 16 are still emptied and one below them is reported and left as it is. A failure to list or
// remove is reported and the rest goes on.
void clean_folder(const BoxPath& folder, int depth, const Reporter& reporter,
                  std::uint64_t& removed, const std::set<BoxPath>& keep) {
  auto entries = platform::list_directory(folder);
  if (!entries) {
    report(reporter, fmt::format("Транспорт: стартовая очистка box — ошибка обхода {}: {}",
                                 log_safe_path(folder), log_safe(entries.error().message)));
    return;
  }
  for (const platform::DirEntry& entry : *entries) {
    const BoxPath path = folder / entry.name;
    if (entry.type == platform::EntryType::kDirectory) {
      if (depth < kMaxBoxDepth) {
        clean_folder(path, depth + 1, reporter, removed, keep);
      } else {
        report(reporter, fmt::format("Транспорт: стартовая очистка box — ошибка обхода {}: {}",
                                     log_safe_path(path), kTooDeep));
      }
      continue;
    }
    // Paths are compared as built here, folder joined with entry name, so `keep` must hold them
    // with the same prefix. Folders are not looked up in it.
    if (keep.contains(path)) continue;
    if (auto gone = platform::remove_file(path); gone) {
      ++removed;
    } else {
      report(reporter, fmt::format("Транспорт: стартовая очистка box — не удалось удалить {}: {}",
                                   log_safe_path(path), log_safe(gone.error().message)));
    }
  }
}

// The lines of a request when all of them are B directives; none otherwise.
std::optional<std::vector<RequestHeader>> only_b_lines(BytesView content) {
  std::vector<RequestHeader> lines;
  RequestReader reader{content};
  while (auto line = read_request_line(reader)) {
    RequestHeader header = parse_request(*line);
    const char first = header.directive.empty() ? '\0' : header.directive[0];
    // Only the first letter counts, in either case. One line that differs, or has an empty
    // directive, leaves the whole request out of the scan, so a mixed request is never half
    // answered.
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

// The stamp is the file's state when it was judged: a later walk skips the file only while the
// stamp is equal. Starting anew at the limit of 4096 costs repeated reads, not wrong answers.
void pass_over(BoxScanMemory& memory, const BoxPath& request, const platform::FileStamp& stamp) {
  if (memory.passed.size() >= kMostRemembered) memory.passed.clear();
  memory.passed[request] = stamp;
}

// At the limit a new request is not noted, while one already noted still gets its new time.
// next_again_ns may be earlier than the true earliest: if an entry moves from 50 to 80 it stays
// 50, and the check at 50 finds nothing due and sets it to 80.
void read_again(BoxScanMemory& memory, const BoxPath& request, std::int64_t at_ns) {
  if (memory.again_at.size() >= kMostRemembered && !memory.again_at.contains(request)) return;
  memory.again_at[request] = at_ns;
  memory.next_again_ns = std::min(memory.next_again_ns, at_ns);
}

// Whether the watch's path is a request that a walk of the box would find: below the box, no
// deeper than its folders are walked.
bool walked_request(const BoxPath& box, const BoxPath& path) {
  if (!ends_with_ignoring_case(platform::path_text(path.filename()), kRequestSuffix)) return false;
  // For box /b, the path /b/x/a.in gives x/a.in, two parts, and /c/a.in gives ../c/a.in, which is
  // refused. The upper bound of 17 parts is 16 folders and the file name.
  const BoxPath relative = path.lexically_relative(box);
  int parts = 0;
  for (const BoxPath& part : relative) {
    if (part == "..") return false;
    ++parts;
  }
  return parts >= 1 && parts <= kMaxBoxDepth + 1;
}

struct ScanLook {
  std::vector<BoxPath> requests;
  bool walked = false;
};

// The requests a look reads: those carried from the last look, those the watch saw change since
// and those due to be read again; the box walked whole when the watch could not tell.
Result<ScanLook> requests_to_look_at(const BoxPath& box, RequestIntake& intake) {
  BoxScanMemory& memory = intake.scan_memory();
  platform::DirWatch::Changes changes = intake.take_changes();
  if (!changes.known) memory.walk_due = true;
  const std::int64_t now = platform::monotonic_ns();
  ScanLook look;
  // A walk still owed inside the interval stays owed. With a walk at 0 ms and a loss at 30 ms,
  // looks before 100 ms use only the lists below, and the first one from 100 ms on walks.
  if (memory.walk_due && (!memory.walked_ns || now - *memory.walked_ns >= kWalkIntervalNs)) {
    if (auto walked = walk_box(box, look.requests, kRequestSuffix, kRequestsPerPass); !walked) {
      return fail(walked.error());
    }
    // Cleared only once the walk has succeeded; after a failure walk_due and walked_ns are
    // unchanged, so the next look tries again.
    memory.walk_due = false;
    memory.walked_ns = now;
    memory.carried.clear();
    memory.again_at.clear();
    memory.next_again_ns = std::numeric_limits<std::int64_t>::max();
    const std::set<BoxPath> found(look.requests.begin(), look.requests.end());
    // Entries for files this walk did not find are dropped, so names that are gone do not pile up.
    std::erase_if(memory.passed, [&](const auto& passed) { return !found.contains(passed.first); });
    look.walked = true;
    return look;
  }
  // A path can be carried, changed and due at once; the set lets it in once, at its first place.
  // Carried requests go first, so newer changes do not push them back.
  std::set<BoxPath> taken;
  const auto take = [&](BoxPath path) {
    if (taken.insert(path).second) look.requests.push_back(std::move(path));
  };
  for (BoxPath& path : memory.carried) take(std::move(path));
  memory.carried.clear();
  for (BoxPath& path : changes.files) {
    if (walked_request(box, path)) take(std::move(path));
  }
  if (memory.next_again_ns <= now) {
    // Reset before the loop, which rebuilds the earliest time from the entries that are not yet
    // due.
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
  return look;
}

}  // namespace

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
  // Without this check the subtraction below would wrap around for a name shorter than the suffix.
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(tail[i]) != lower(suffix[i])) return false;
  }
  return true;
}

Status walk_box(const BoxPath& folder, std::vector<BoxPath>& found, std::string_view suffix,
                std::size_t limit, const Reporter& reporter) {
  // The limit counts what `found` already holds, since the walk appends to it.
  if (found.size() >= limit) return {};
  const auto visit = [&](const platform::WalkEntry& entry) {
    if (found.size() >= limit) return platform::WalkStep::kStop;
    switch (entry.type) {
      case platform::EntryType::kDirectory:
        // An entry depth of 15 gives 16 and the folder is entered; 16 gives 17 and it is skipped
        // with its children.
        if (entry.depth + 1 > kMaxBoxDepth) {
          report(reporter, skipped_folder_notice(entry.path, kTooDeep));
          return platform::WalkStep::kSkipChildren;
        }
        return platform::WalkStep::kContinue;
      case platform::EntryType::kFile:
        if (ends_with_ignoring_case(entry.name, suffix)) found.push_back(entry.path);
        return found.size() >= limit ? platform::WalkStep::kStop : platform::WalkStep::kContinue;
      default:  // links and special files are never requests
        return platform::WalkStep::kContinue;
    }
  };
  const auto on_error = [&](const platform::Path& path, const Error& error) {
    report(reporter, skipped_folder_notice(path, error.message));
  };
  return platform::walk_directory(folder, visit, on_error);
}

void clean_box(const BoxPath& folder, const Reporter& reporter, std::uint64_t& removed,
               const std::set<BoxPath>& keep) {
  clean_folder(folder, 0, reporter, removed, keep);
}

Status scan_box(const BoxPath& box, const RightsTable& users, bool& interrupt_flag,
                RequestIntake* intake, const Reporter& notices) {
  RequestIntake own;
  if (intake == nullptr) intake = &own;
  BoxScanMemory& memory = intake->scan_memory();
  auto look = requests_to_look_at(box, *intake);
  if (!look) return fail(look.error());
  std::size_t reads = 0;
  for (auto next = look->requests.begin(); next != look->requests.end(); ++next) {
    const BoxPath& request = *next;
    // With 100 readable requests a look reads 64 and carries 36, which lead the next look's list
    // unless that look walks. Requests skipped by their stamp do not count as reads.
    if (reads == kScannedPerLook) {
      memory.carried.assign(next, look->requests.end());
      break;
    }
    // In a walk a request passed over before is read again only once it changed.
    std::optional<platform::FileStamp> stamp;
    if (look->walked) {
      auto info = platform::link_info(request);
      if (!info) continue;
      stamp = info->stamp();
      const auto passed = memory.passed.find(request);
      if (passed != memory.passed.end() && passed->second == *stamp) continue;
    }
    ++reads;
    auto read = intake->read(request, kLargestScannedRequest);
    if (!read) {
      if (read.error().kind == ErrorKind::kInvalidData) {
        // This stamp was taken before the read, so a file changed since then no longer matches and
        // the next walk reads it again.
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
    for (const RequestHeader& line : *lines) {
      const std::size_t position = find_user_rights(users, line.user_name, line.user_key);
      // Positions count from 1, and 0 means no match: position 3 is users[2].
      if (position != 0 && users[position - 1].admin != 0) {
        // The scan only ever sets the flag; lowering it is left to the caller. The remaining lines
        // are still gone through, so the request gets its answer in this look.
        interrupt_flag = true;
      } else {
        string_to_cp866(kAccessDenied, answer);
        answer += as_bytes("\r\n");
      }
    }
    // The answer takes its place before the request goes, so that a failure never leaves a
    // request answered but without its answer. A request its client took back meanwhile is no
    // failure.
    if (auto placed = write_answer_file(request, answer, read->info.stamp(), notices); !placed) {
      return placed;
    }
  }
  return {};
}

Status box_scanner_call(BoxScanner& scanner) {
  // A stop leaves the box untouched. Both paths dereference interrupt_flag, so it must be set
  // before the first call.
  if (scanner.stop.is_set()) {
    *scanner.interrupt_flag = true;
    return {};
  }
  return scan_box(scanner.box, scanner.users, *scanner.interrupt_flag, scanner.intake.get(),
                  scanner.notices);
}

Status box_scanner_call_once(std::shared_ptr<BoxScanner>& slot) {
  if (!slot) return {};
  // The slot is emptied before the scan starts and the local pointer keeps the scanner alive until
  // it ends. The scanner is therefore dropped even when the scan fails.
  const std::shared_ptr<BoxScanner> scanner = std::move(slot);
  slot.reset();
  return box_scanner_call(*scanner);
}

}  // namespace qor

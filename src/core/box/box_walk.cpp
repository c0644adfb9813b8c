#include "core/box/box_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/box/log_safe.hpp"
#include "platform/box_folder.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/time.hpp"

namespace qor {
namespace {

// Entries read from a folder at once: a folder of no more is walked in name order, as walk_box
// walks it; a larger one in the order the system lists it (sorting it would cost a huge folder
// more than its reading), held open, never read whole.
constexpr std::size_t kReadAtOnce = 1024;

void tell(const Notices& reporter, const std::string& notice) {
  if (reporter) reporter(notice);
}

// A folder is kept when it holds more entries than one read, no more than so many of interest;
// so many folders at most.
constexpr std::size_t kMostKeptEntries = 1024;
constexpr std::size_t kMostKeptFolders = 64;
// A stamp says the folder is as it was only when taken so long after its last change: a change
// later never shares its time.
constexpr std::int64_t kStampSettledNs = 1'000'000'000;

std::int64_t ns_between(const platform::UtcTime& from, const platform::UtcTime& to) {
  return (to.seconds - from.seconds) * 1'000'000'000 + (to.nanoseconds - from.nanoseconds);
}

// Notices of the start-up clean-up: one for each file or folder it could not handle, up to this
// many, then one that tells how many more there were.
constexpr std::size_t kMostCleanUpNotices = 64;

struct CleanUp {
  const Notices& reporter;
  std::uint64_t& removed;
  const std::set<BoxPath>& keep;
  std::size_t notices = 0;
};

void clean_up_notice(CleanUp& clean, const std::string& notice) {
  if (++clean.notices <= kMostCleanUpNotices) tell(clean.reporter, notice);
}

std::string clean_walk_notice(const BoxPath& folder, std::string_view reason) {
  return fmt::format("Транспорт: стартовая очистка box — ошибка обхода {}: {}",
                     log_safe_path(folder), log_safe(reason));
}

// Every folder is opened from the one holding it and every file removed relative to its folder,
// so that no path length and no kind of entry (a FIFO, a device node, a second name) keeps a
// file the walk can find from going.
void clean_folder(const platform::BoxFolder& folder, int depth, CleanUp& clean) {
  auto entries = folder.list();
  if (!entries) {
    clean_up_notice(clean, clean_walk_notice(folder.path(), entries.error().message));
    return;
  }
  for (const platform::DirEntry& entry : *entries) {
    const BoxPath path = folder.path_of(entry.name);
    if (entry.type == platform::EntryType::kDirectory) {
      if (depth >= kMaxBoxDepth) {
        clean_up_notice(clean, clean_walk_notice(path, kTooDeepFolder));
      } else if (auto sub = folder.sub(entry.name); !sub) {
        clean_up_notice(clean, clean_walk_notice(path, sub.error().message));
      } else {
        clean_folder(*sub, depth + 1, clean);
      }
      continue;
    }
    if (clean.keep.contains(path)) continue;
    if (auto gone = folder.remove(entry.name); gone) {
      ++clean.removed;
    } else {
      clean_up_notice(clean,
                      fmt::format("Транспорт: стартовая очистка box — не удалось удалить {}: {}",
                                  log_safe_path(path), log_safe(gone.error().message)));
    }
  }
}

}  // namespace

bool request_below(const BoxPath& box, const BoxPath& path) {
  if (!ends_with_ignoring_case(platform::path_text(path.filename()), kRequestSuffix)) return false;
  const BoxPath relative = path.lexically_relative(box);
  int parts = 0;
  for (const BoxPath& part : relative) {
    if (part == "..") return false;
    ++parts;
  }
  return parts >= 1 && parts <= kMaxBoxDepth + 1;
}

namespace {

struct HeldWalk {
  std::vector<BoxPath>& found;
  std::string_view suffix;
  std::size_t limit;
  const Notices& reporter;
  const std::function<bool(const BoxPath&)>& skip;
};

// The entries of the open folder `reader` (at `path`, `depth` levels below the box) in name order,
// each sub-folder opened from it with no link followed and walked where it is met; a failure to
// read the folder is returned, one of a sub-folder told and skipped.
Status walk_held(platform::DirReader& reader, const BoxPath& path, int depth, HeldWalk& walk) {
  // Only the sub-folders and the files it may take are kept and sorted: a folder of a client's
  // junk files costs their reading, not the memory of every name at once.
  std::vector<platform::DirEntry> entries;
  std::vector<platform::DirEntry> read_now;
  for (bool more = true; more;) {
    read_now.clear();
    auto read = reader.read(kReadAtOnce, read_now);
    if (!read) return fail(read.error());
    more = *read;
    for (platform::DirEntry& entry : read_now) {
      if (entry.type == platform::EntryType::kDirectory ||
          (entry.type == platform::EntryType::kFile &&
           ends_with_ignoring_case(entry.name, walk.suffix))) {
        entries.push_back(std::move(entry));
      }
    }
  }
  std::sort(
      entries.begin(), entries.end(),
      [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const platform::DirEntry& entry : entries) {
    if (walk.found.size() >= walk.limit) return {};
    if (entry.type == platform::EntryType::kDirectory) {
      const BoxPath inner = path / entry.name;
      if (depth + 1 > kMaxBoxDepth) {
        tell(walk.reporter, skipped_folder_notice(inner, kTooDeepFolder));
        continue;
      }
      auto child = reader.open_child(entry.name, inner);
      auto walked = child ? walk_held(*child, inner, depth + 1, walk) : Status(fail(child.error()));
      if (!walked) tell(walk.reporter, skipped_folder_notice(inner, walked.error().message));
    } else if (entry.type == platform::EntryType::kFile &&  // links and special files never are
               ends_with_ignoring_case(entry.name, walk.suffix)) {
      BoxPath request = path / entry.name;
      if (!(walk.skip && walk.skip(request))) walk.found.push_back(std::move(request));
    }
  }
  return {};
}

}  // namespace

Status walk_box(const BoxPath& folder, std::vector<BoxPath>& found, std::string_view suffix,
                std::size_t limit, const Notices& reporter,
                const std::function<bool(const BoxPath&)>& skip) {
  if (found.size() >= limit) return {};
  // Every folder below the box is opened from the one holding it, as the pass's walk opens them:
  // a link swapped in for a folder meanwhile leads the walk nowhere.
  auto root = platform::DirReader::open(folder);
  if (!root) return fail(root.error());
  HeldWalk walk{found, suffix, limit, reporter, skip};
  return walk_held(*root, folder, 0, walk);
}

void clean_box(const BoxPath& folder, const Notices& reporter, std::uint64_t& removed,
               const std::set<BoxPath>& keep) {
  CleanUp clean{reporter, removed, keep};
  if (auto root = platform::BoxFolder::open(folder, {}); !root) {
    clean_up_notice(clean, clean_walk_notice(folder, root.error().message));
  } else {
    clean_folder(*root, 0, clean);
  }
  if (clean.notices > kMostCleanUpNotices) {
    tell(reporter, fmt::format("Транспорт: стартовая очистка box — ещё {} таких сообщений опущено",
                               clean.notices - kMostCleanUpNotices));
  }
}

BoxWalk::BoxWalk(BoxPath box, std::string suffix)
    : box_(std::move(box)), suffix_(std::move(suffix)) {}

BoxWalk::Frame BoxWalk::open_frame(platform::DirReader reader, BoxPath path, int depth) {
  Frame frame;
  frame.reader = std::move(reader);
  frame.path = std::move(path);
  frame.depth = depth;
  frame.stamp = frame.reader.stamp();
  if (!frame.stamp) return frame;
  frame.opened = platform::utc_now();
  const auto known = kept_.find(frame.path);
  if (known == kept_.end()) return frame;
  if (known->second.stamp == *frame.stamp) {
    frame.buffer = known->second.entries;
    frame.more = false;
    frame.first_read = false;
    frame.remembered = true;
    frame.keeps = false;
  } else {
    kept_.erase(known);
  }
  return frame;
}

void BoxWalk::close_frame(Frame& frame) {
  if (frame.remembered || !frame.keeps || frame.failed || !frame.stamp ||
      frame.listed <= kReadAtOnce) {
    return;
  }
  const bool settled = ns_between(frame.stamp->changed, frame.opened) >= kStampSettledNs &&
                       ns_between(frame.stamp->modified, frame.opened) >= kStampSettledNs;
  if (!settled || (kept_.size() >= kMostKeptFolders && !kept_.contains(frame.path))) return;
  kept_[frame.path] = Kept{*frame.stamp, std::move(frame.kept)};
}

void BoxWalk::skipped(const BoxPath& folder, std::string_view reason, const Notices& reporter) {
  if (const auto known = reported_.find(folder); known != reported_.end()) {
    known->second.round = rounds_;
    return;
  }
  if (round_notices_ >= kMostSkipNoticesPerRound) {
    ++round_untold_;  // told in a later round, once those told before are remembered
    return;
  }
  ++round_notices_;
  tell(reporter, skipped_folder_notice(folder, reason));
  const std::size_t bytes = folder.native().size();
  while (!reported_ages_.empty() && (reported_.size() >= kMostReportedFolders ||
                                     reported_bytes_ + bytes > kMostReportedBytes)) {
    reported_bytes_ -= reported_ages_.front().native().size();
    reported_.erase(reported_ages_.front());
    reported_ages_.pop_front();
  }
  if (bytes > kMostReportedBytes) return;
  reported_ages_.push_back(folder);
  reported_.emplace(folder, Reported{rounds_, std::prev(reported_ages_.end())});
  reported_bytes_ += bytes;
}

void BoxWalk::end_round(const Notices& reporter) {
  if (round_untold_ > 0) {
    tell(reporter, fmt::format("Транспорт: обход box — ещё {} сообщений о пропущенных подкаталогах "
                               "опущено",
                               round_untold_));
  }
  // A folder this round did not find skipped is no longer so: should it be again, it is told.
  for (auto it = reported_ages_.begin(); it != reported_ages_.end();) {
    const auto known = reported_.find(*it);
    if (known->second.round == rounds_) {
      ++it;
      continue;
    }
    reported_bytes_ -= it->native().size();
    reported_.erase(known);
    it = reported_ages_.erase(it);
  }
  round_notices_ = 0;
  round_untold_ = 0;
}

Result<BoxWalk::Step> BoxWalk::step(std::size_t entries, std::vector<BoxPath>& found,
                                    std::size_t limit, const Notices& reporter) {
  Step result;
  if (stack_.empty()) {
    // A round begins; one that the box's failure cut short told what it told.
    round_notices_ = 0;
    round_untold_ = 0;
    auto root = platform::DirReader::open(box_);
    if (!root) return fail(root.error());
    stack_.push_back(open_frame(std::move(*root), box_, 0));
  }
  std::size_t done = 0;
  while (!stack_.empty() && done < entries && found.size() < limit) {
    Frame& frame = stack_.back();
    if (frame.at == frame.buffer.size()) {
      frame.buffer.clear();
      frame.at = 0;
      if (frame.more) {
        auto more = frame.reader.read(kReadAtOnce, frame.buffer);
        if (!more) {
          if (frame.depth == 0) {
            stack_.clear();
            return fail(more.error());
          }
          skipped(frame.path, more.error().message, reporter);
          frame.buffer.clear();
          frame.more = false;
          frame.failed = true;
        } else {
          const bool whole = frame.first_read && !*more;
          frame.more = *more;
          frame.first_read = false;
          if (whole) {
            std::sort(frame.buffer.begin(), frame.buffer.end(),
                      [](const platform::DirEntry& a, const platform::DirEntry& b) {
                        return a.name < b.name;
                      });
          }
        }
      }
      if (frame.buffer.empty()) {
        close_frame(frame);
        stack_.pop_back();
        if (stack_.empty()) {
          end_round(reporter);
          result.round_ended = true;
          ++rounds_;
        }
      }
      continue;
    }
    const platform::DirEntry& entry = frame.buffer[frame.at++];
    ++done;
    ++visited_;
    ++frame.listed;
    const bool request =
        entry.type == platform::EntryType::kFile && ends_with_ignoring_case(entry.name, suffix_);
    if (frame.keeps && (request || entry.type == platform::EntryType::kDirectory)) {
      frame.keeps = frame.kept.size() < kMostKeptEntries;
      if (frame.keeps) {
        frame.kept.push_back(entry);
      } else {
        frame.kept.clear();
      }
    }
    // Most entries of a box of junk end here, before any path is joined.
    if (request) found.push_back(frame.path / entry.name);
    if (entry.type != platform::EntryType::kDirectory) continue;  // links are never entered
    BoxPath path = frame.path / entry.name;
    if (frame.depth + 1 > kMaxBoxDepth) {
      skipped(path, kTooDeepFolder, reporter);
      continue;
    }
    auto inner = frame.reader.open_child(entry.name, path);
    if (!inner) {
      skipped(path, inner.error().message, reporter);
      continue;
    }
    const int depth = frame.depth + 1;
    stack_.push_back(open_frame(std::move(*inner), std::move(path), depth));
    done += kWalkFolderCost - 1;
  }
  return result;
}

Result<std::vector<BoxPath>> PassLooks::take(const BoxPath& box, PassIntake& intake,
                                             const Notices& reporter,
                                             const std::function<bool(const BoxPath&)>& skip,
                                             std::size_t places, bool again) {
  std::vector<BoxPath> looks;
  std::set<BoxPath, ByBytes> taken;
  bool backlog_lost = false;
  const auto add = [&](BoxPath path) {
    if (taken.contains(path)) return;
    if (skip && skip(path)) return;
    if (looks.size() < places) {
      taken.insert(path);
      looks.push_back(std::move(path));
      return;
    }
    if (waiting_.size() >= kMostKeptForPasses) {
      backlog_lost = true;  // the walk finds them
      return;
    }
    taken.insert(path);
    waiting_.push_back(std::move(path));
  };
  // Oldest first: what earlier passes left, then what waited past their share.
  for (BoxPath& path : std::exchange(again_, {})) add(std::move(path));
  std::deque<BoxPath> backlog = std::exchange(waiting_, {});
  for (BoxPath& path : backlog) add(std::move(path));
  platform::DirWatch::Changes changes = intake.take_pass_changes();
  if (!changes.known) lost();
  // In name order, as a walk finds them: the watch keeps no order of its own.
  std::sort(changes.files.begin(), changes.files.end());
  for (BoxPath& path : changes.files) {
    if (!request_below(box, path)) continue;
    intake.changed(path);  // one that waits is looked at again now
    add(std::move(path));
  }
  // What waits is looked at again when its time comes, not at every pass.
  for (BoxPath& path : intake.take_due()) add(std::move(path));

  if (!walk_ || walk_->box() != box) walk_.emplace(box);
  const std::int64_t now = platform::monotonic_ns();
  std::size_t budget = 0;
  if (again) {
    budget = std::exchange(budget_left_, 0);
  } else if (walk_owed()) {
    budget = pace_.per_pass;
  } else if (pace_.safety_slice > 0 && (!next_slice_ns_ || now >= *next_slice_ns_)) {
    budget = pace_.safety_slice;
    next_slice_ns_ =
        now + std::chrono::duration_cast<std::chrono::nanoseconds>(pace_.safety_every).count();
  }
  budget_left_ = budget;  // unused while the places are full
  if (budget > 0 && looks.size() < places) {
    if (!walk_->in_round()) round_covers_ = lost_;
    std::vector<BoxPath> found;
    const std::uint64_t before = walk_->visited();
    auto stepped = walk_->step(budget, found, places - looks.size(), reporter);
    if (!stepped) return fail(stepped.error());
    const std::uint64_t used = walk_->visited() - before;
    budget_left_ = used < budget ? static_cast<std::size_t>(budget - used) : 0;
    for (BoxPath& path : found) add(std::move(path));
    if (stepped->round_ended) covered_ = std::max(covered_, round_covers_);
  }
  if (backlog_lost) lost();
  if (!again) ++passes_;
  return looks;
}

void PassLooks::look_again(std::vector<BoxPath> left) {
  std::sort(left.begin(), left.end());
  left.erase(std::unique(left.begin(), left.end()), left.end());
  for (BoxPath& path : left) {
    if (again_.size() >= kMostKeptForPasses) return;  // the walk finds the others
    // One settled at its second look, or taken back by its client, is gone.
    if (auto info = platform::link_info(path); info && info->type == platform::EntryType::kFile) {
      again_.push_back(std::move(path));
    }
  }
}

}  // namespace qor

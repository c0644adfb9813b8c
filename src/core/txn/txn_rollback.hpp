// Rollback of a request transaction folder: the data files it copied put back as they were
// before the request. The registry, not FILES in the box, says what is put back, and every
// registered copy is read and matched against its registered size and hash before anything is
// changed (plan_rollback); only then are the files written back (apply_rollback). The copies are
// never consumed, so a rollback cut short runs again. Never changes the transaction folder.
//
// A folder that cannot be undone gives a plan with a problem and nothing changes; errors are
// those of the file system and of an unreadable registry.
//
// Page snapshot (BACKUP file of a "P" line), unsigned 64-bit little-endian integers:
//   offset          size  content
//   0               8     record count of EXTRD.DAT when the runtime got the hook
//   8 + 264*k       8     record number of entry k
//   16 + 264*k      256   the record's content before its first change in the batch
//
// While a data file is put back, the copy passes through the sibling whose extension is
// replaced by QOR-ROLLBACK (ACNT.A4Z -> ACNT.QOR-ROLLBACK).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/txn/txn_registry.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::size_t kExtrdRecordSize = 256;

// The checked undo of a folder: every registered copy read (a piece at a time) and matched
// against its registration before anything is changed.
struct RollbackPlan {
  struct Step {
    std::filesystem::path target;
    SnapshotFlag flag = SnapshotFlag::kAbsent;
    // kExisted: the checked copy, matched again as it is copied back; none: already back.
    std::optional<std::filesystem::path> copy;
    std::uint64_t size = 0;  // kExisted: of the copy; kLength: what the file is cut back to
    std::uint64_t hash = 0;  // kExisted: of the copy
    RecordHash kind = RecordHash::kXxh3;
    std::filesystem::path page_snapshot;  // kPage: the runtime's page snapshot
  };
  std::vector<Step> steps;             // last registered line first
  std::optional<std::string> problem;  // why the folder cannot be undone; then steps is empty
  bool extrd_whole = false;            // EXTRD.DAT was copied whole
  bool journal_touched = false;        // a journal month file (*.F4Z) was listed
};

// The plan of undoing the folder from its registration. An unregistered folder, a missing copy,
// or one whose size or hash differs from its registration gives a plan with a `problem`; only a
// registry that cannot be read is an error.
Result<RollbackPlan> plan_rollback(const std::filesystem::path& txn_dir,
                                   const std::filesystem::path& data_dir);
// Carries the plan out: copies written back through the QOR-ROLLBACK sibling (an error, with the
// target left, when a copy no longer holds what was checked), absent files removed, files only
// appended to cut back to their length, page snapshots applied. Running it again does the same.
Status apply_rollback(const RollbackPlan& plan);

// Writes the saved records of a page snapshot back into the target in place (last entry
// first), cuts records added since, flushes. A short snapshot or a missing target does nothing.
Status restore_rollback_records(const std::filesystem::path& target,
                                const std::filesystem::path& page_snapshot);

}  // namespace qor

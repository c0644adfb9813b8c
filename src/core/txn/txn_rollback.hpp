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
    // kExisted: of the copy; kLength: what the file is cut back to; kPiece: of the piece.
    std::uint64_t size = 0;
    std::uint64_t hash = 0;    // kExisted and kPiece: of the copy
    std::uint64_t offset = 0;  // kPiece: where the piece goes back
    RecordHash kind = RecordHash::kXxh3;
    std::filesystem::path page_snapshot;  // kPage: the runtime's page snapshot
    // kPage of an earlier server: the snapshot's bytes as checked, applied instead of the file.
    std::optional<Bytes> checked_pages;
  };
  std::vector<Step> steps;             // last registered line first
  std::optional<std::string> problem;  // why the folder cannot be undone; then steps is empty
  // Why the folder, once undone, is set aside rather than dropped: an earlier server's folder with
  // a page snapshot in the box, which says whether that snapshot was applied.
  std::optional<std::string> set_aside;
  bool extrd_whole = false;      // EXTRD.DAT was copied whole
  bool journal_touched = false;  // a journal month file (*.F4Z) was listed
};

// An earlier server kept its page snapshots in the box, vouched for by nothing: such a folder is
// undone from its hashed copies and length cuts, and its snapshot is applied only when it has the
// shape of one (8 + 264k bytes) and its count and every record it names lie within EXTRD.DAT as
// it is; the plan says in `set_aside` which it was.
// The plan of undoing the folder from its registration. An unregistered folder, a missing copy,
// or one whose size or hash differs from its registration gives a plan with a `problem`; only a
// registry that cannot be read is an error.
Result<RollbackPlan> plan_rollback(const std::filesystem::path& txn_dir,
                                   const std::filesystem::path& data_dir);
// Carries the plan out, last registered line first: copies written back through the QOR-ROLLBACK
// sibling (an error, with the target left, when a copy no longer holds what was checked), absent
// files removed, files only appended to cut back to their length, pieces written back in place,
// page snapshots applied. Running it again does the same.
Status apply_rollback(const RollbackPlan& plan);

// Writes the saved records of a page snapshot back into the target in place (last entry
// first), cuts records added since, flushes. A short snapshot or a missing target does nothing.
Status restore_rollback_records(const std::filesystem::path& target,
                                const std::filesystem::path& page_snapshot);

}  // namespace qor

// Request transaction folders: everything needed on disk to finish or undo a request that may
// change the base after a failure or crash of the server. The transport opens one per changing
// request, the batch fills it with copies of data files before their first change, the
// transport saves the answer into it, marks it committed, delivers the answer and drops it. A
// folder left behind is settled by recovery: a committed one delivers its saved answer, any
// other has its data files put back and its request left in the box to run again.
//
// Never trusts the box: clients write into it, and could forge a whole folder or swap a copy.
// What a folder holds is therefore also recorded in a registry of the data directory, where
// clients never write, and recovery acts only on what the registry says this server made: a
// folder whose id is not registered, whose saved answer or whose copy does not match its
// registered size and hash, or whose answer would leave the box through a link is moved aside
// below `.QOR_TXN-SET-ASIDE` (which recovery never lists) with a notice, nothing in the data
// directory is changed, and recovery goes on. REQUEST and FILES are written as always, but
// recovery and rollback take the request path and the list from the registry. A committed
// folder removes its request only while the file there is still the request the folder was
// made for; one whose answer is lost renames it to BAD, so that it never runs twice.
//
// Every failure is returned as an Error; nothing is retried here.
//
// Box layout:
//   .QOR_TXN/<id>/            one folder per request; id = 16 hex digits of the 64-bit FNV-1a
//                             hash of (relative path, 0xFF, content), "-", content length in hex
//     REQUEST                 relative path of the request in the box, UTF-8, slashes, no EOL
//     STATE                   "pending" or "committed", no EOL (read trimmed)
//     FILES                   snapshot list, one line per copy, each ended by LF:
//                               <flag> <path>   flag "1" existed (full copy), "0" absent,
//                                               "P" page snapshot of EXTRD.DAT;
//                               path relative to the data directory with slashes, or absolute
//                               for a file outside it; line n (from 0) owns BACKUP/<n>
//     BACKUP/00000000 ...     the copies, named by line number as 8 decimal digits
//     RESPONSE.ANS            the answer bytes exactly as the answer file gets them
//   Each file is written through its sibling with the extension TMP and moved into place.
//
// Page snapshot (BACKUP file of a "P" line), unsigned 64-bit little-endian integers:
//   offset          size  content
//   0               8     record count of EXTRD.DAT when the runtime got the hook
//   8 + 264*k       8     record number of entry k
//   16 + 264*k      256   the record's content before its first change in the batch
//
// While a data file is put back, the copy passes through the sibling whose extension is
// replaced by QOR-ROLLBACK (ACNT.A4Z -> ACNT.QOR-ROLLBACK).
//
// Registry `_TXNREG_.QOR` in the data directory: UTF-8 text, one record a line, each ended by LF,
// written whole through `_TXNREG_.TMP` and synced (platform::replace_file):
//   T <id> <request>                        a folder this server opened (txn_begin), with the
//                                           request's path relative to the box
//   F <id> <n> <flag> <size> <hash> <path>  line n of its FILES, registered before the copy is
//                                           made: flag 1, 0 or P as in FILES; size (decimal) and
//                                           hash (16 hex digits, 64-bit FNV-1a) of the file's
//                                           bytes for flag 1, "0 0000000000000000" otherwise;
//                                           path as listed (it may hold blanks)
//   C <id> <size> <hash>                    its RESPONSE.ANS, registered after STATE "committed"
// F and C records follow the T record of their id. A line that does not parse is ignored. The
// records of a folder go when the server drops it; records of folders that no longer exist are
// pruned by recovery. Page snapshots are written record by record by the EXTRD.DAT runtime and
// carry no hash: their P record only vouches that the server made them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/file_names.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::string_view kTxnRootName = ".QOR_TXN";
inline constexpr std::string_view kTxnSetAsideRootName = ".QOR_TXN-SET-ASIDE";
inline constexpr std::string_view kTxnRequestFile = "REQUEST";
inline constexpr std::string_view kTxnStateFile = "STATE";
inline constexpr std::string_view kTxnFilesFile = "FILES";
inline constexpr std::string_view kTxnBackupFolder = "BACKUP";
inline constexpr std::string_view kTxnResponseFile = "RESPONSE.ANS";
inline constexpr std::string_view kTxnPending = "pending";
inline constexpr std::string_view kTxnCommitted = "committed";
inline constexpr std::size_t kExtrdRecordSize = 256;

// The handle of one transaction folder.
struct RequestTxn {
  std::filesystem::path txn_dir;  // .QOR_TXN/<id> in the box
  std::filesystem::path request;  // the request file in the box
};

// Receives one notice for the server log.
using TxnNoticeSink = std::function<void(const std::string& notice)>;

// The request's path below the box with slashes, or "Запрос находится вне каталога обмена".
Result<std::string> request_relative_path(const std::filesystem::path& box,
                                          const std::filesystem::path& request);
// The folder id of a request: hash of the relative path and content, "-", length in hex.
std::string txn_folder_id(std::string_view relative_path, BytesView content);
// The folder of a request; nothing is created.
Result<RequestTxn> txn_dir_path(const std::filesystem::path& box,
                                const std::filesystem::path& request, BytesView content);

// Registers the folder in the data directory's registry (synced), then replaces whatever is at
// the folder path by a fresh folder: BACKUP, REQUEST, STATE "pending".
Status txn_begin(const RequestTxn& txn, const std::filesystem::path& box,
                 const std::filesystem::path& data_dir);

// ACNT.E, FACTS.E or EXTRA.E (ASCII case ignored): moved into the folder instead of copied.
bool is_state_file(std::string_view file_name);

// The copy of line `index` in the folder's BACKUP.
std::filesystem::path backup_copy_path(const std::filesystem::path& txn_dir, std::uint64_t index);

// Copies the data file `relative` (to the data directory; or absolute) into the folder once,
// listing it in FILES; registers the copy before it is made. A FILES that exists but cannot be
// read is an error and nothing changes.
Status snapshot_files(const std::filesystem::path& txn_dir, const std::filesystem::path& data_dir,
                      std::string_view relative);

// The file part of the EXTRD.DAT runtime's before-write hook: appends a "P EXTRD.DAT" line to
// FILES (registered first) and gives the BACKUP path that line owns, for the page snapshot.
Result<std::filesystem::path> add_page_snapshot(const std::filesystem::path& txn_dir,
                                                const std::filesystem::path& data_dir);

// RESPONSE.ANS := answer, then STATE := "committed", then the answer registered: only from
// then on does recovery deliver it instead of rolling the folder back.
Status txn_save_response(const RequestTxn& txn, const std::filesystem::path& data_dir,
                         BytesView answer);
// STATE reads "committed"; missing or unreadable counts as not.
bool txn_is_committed(const RequestTxn& txn);
bool txn_is_committed(const std::filesystem::path& txn_dir);

// Writes RESPONSE.ANS as the request's answer: NAME.ANS through NAME.TMP, an older NAME.OUT
// removed, NAME.ANS renamed to NAME.OUT. The request file is not touched.
Status deliver_response(const std::filesystem::path& request, const std::filesystem::path& txn_dir);
// The registered answer delivered, the request removed when it is still the one of this folder,
// the folder dropped and unregistered. An answer that no longer matches its registration is an
// error and nothing is delivered.
Status txn_finish(RequestTxn txn, const std::filesystem::path& data_dir);
// Removes the folder with everything below it, then .QOR_TXN when that is empty.
Status drop_txn_dir(const std::filesystem::path& txn_dir);
// drop_txn_dir, then the folder's records leave the registry.
Status txn_discard(const std::filesystem::path& txn_dir, const std::filesystem::path& data_dir);

// target := bytes, through the sibling with the extension TMP moved into place in one step.
Status write_via_tmp(const std::filesystem::path& target, BytesView bytes);

enum class SnapshotFlag { kExisted, kAbsent, kPage };

struct SnapshotEntry {
  std::string path;  // as listed: relative to the data directory with slashes, or absolute
  std::uint64_t index = 0;
  SnapshotFlag flag = SnapshotFlag::kAbsent;

  bool operator==(const SnapshotEntry&) const = default;
};

// FILES in file order; none when it is missing. Errors: the read error (text that is not UTF-8
// included), "Повреждён список снимков транзакции" for a line without a blank, "Небезопасный
// путь в снимке транзакции" for a path with a ".." component.
Result<std::vector<SnapshotEntry>> read_snapshot_list(const std::filesystem::path& txn_dir);

// What the registry says of a folder.
struct TxnRegistration {
  struct Copy {
    std::uint64_t index = 0;  // the FILES line, and the BACKUP file it owns
    SnapshotFlag flag = SnapshotFlag::kAbsent;
    std::uint64_t size = 0;  // of the copy, for kExisted
    std::uint64_t hash = 0;
    std::string path;  // as listed
  };
  std::string request;       // the request's path relative to the box, as REQUEST holds it
  std::vector<Copy> copies;  // in index order
  std::optional<std::pair<std::uint64_t, std::uint64_t>> response;  // size and hash once committed
};

// The registration of the folder named `txn_dir` (its last component), or none when this server
// did not make it. An unreadable registry is an error.
Result<std::optional<TxnRegistration>> find_txn_registration(const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& txn_dir);

// The 64-bit FNV-1a hash (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(BytesView bytes);

// The checked undo of a folder: every registered copy read and matched against its registration
// before anything is changed.
struct RollbackPlan {
  struct Step {
    std::filesystem::path target;
    SnapshotFlag flag = SnapshotFlag::kAbsent;
    std::optional<Bytes> bytes;           // kExisted: the checked copy; none: already back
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
// Carries the plan out: copies written back through the QOR-ROLLBACK sibling, absent files
// removed, page snapshots applied. Running it again does the same.
Status apply_rollback(const RollbackPlan& plan);
// plan_rollback and apply_rollback; a plan's problem is returned as an error before anything
// changes. The folder is not touched.
Status rollback_txn(const std::filesystem::path& txn_dir, const std::filesystem::path& data_dir);

// Writes the saved records of a page snapshot back into the target in place (last entry
// first), cuts records added since, flushes. A short snapshot or a missing target does nothing.
Status restore_rollback_records(const std::filesystem::path& target,
                                const std::filesystem::path& page_snapshot);

// What became of a leftover folder.
enum class TxnSettlement {
  kSettled,   // answered from its saved answer, or rolled back; the folder is gone
  kSetAside,  // not made here, unsafe or damaged: moved below .QOR_TXN-SET-ASIDE and reported
};

// What the box alone tells against a leftover folder, or none: REQUEST, when present, must name a
// file inside the box; FILES of a folder that would be rolled back must be readable with only
// relative paths inside the data directory (a committed folder with its REQUEST is answered and
// never uses its FILES). Recovery asks the registry besides.
std::optional<std::string> unsafe_leftover_reason(const std::filesystem::path& txn_dir);

// Moves a folder below .QOR_TXN-SET-ASIDE of the box under a fresh name (removed when it
// cannot be moved) and reports it with the reason. Its registration stays; see set_txn_aside_for.
void set_txn_aside(const std::filesystem::path& box, const std::filesystem::path& txn_dir,
                   std::string_view reason, const TxnNoticeSink& notice);

// set_txn_aside, and the folder's records leave the registry of the data directory.
void set_txn_aside_for(const std::filesystem::path& data_dir, const std::filesystem::path& txn_dir,
                       std::string_view reason, const TxnNoticeSink& notice);

// Settles one leftover folder of the box's .QOR_TXN: a registered committed one delivers its
// registered answer, a registered pending one is undone from its checked copies; anything else
// is set aside. Errors are those of the file system and of an unreadable registry.
Result<TxnSettlement> recover_txn(const std::filesystem::path& txn_dir,
                                  const std::filesystem::path& data_dir,
                                  const TxnNoticeSink& notice = {});
// Settles every folder of the box's .QOR_TXN, then prunes the registry of folders that are gone;
// gives the number settled (set aside included) or the first error, which leaves that folder and
// the ones after it in place.
Result<std::uint64_t> recover_all_txns(const std::filesystem::path& box,
                                       const std::filesystem::path& data_dir,
                                       const TxnNoticeSink& notice = {});

}  // namespace qor

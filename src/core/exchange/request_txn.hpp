// Request transaction folders: everything needed on disk to finish or undo a request that may
// change the base after a failure or crash of the server. The transport opens one per changing
// request, the batch fills it with copies of data files before their first change, the
// transport saves the answer into it, marks it committed, delivers the answer and drops it. A
// folder left behind is settled by recovery: a committed one delivers its saved answer, any
// other has its data files put back and its request left in the box to run again.
//
// Never trusts the box: clients write into it, so a leftover folder is settled only when its
// REQUEST names a file inside the box and every FILES entry is a relative path inside the data
// directory without "..". Any other folder, or one whose FILES list is damaged, is moved aside
// below `.QOR_TXN-SET-ASIDE` (which recovery never lists), reported, and recovery goes on.
// A committed folder removes its request only while the file there is still the request the
// folder was made for.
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
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
inline constexpr std::string_view kExtrdFileName = "EXTRD.DAT";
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

// Replaces whatever is at the folder path by a fresh folder: BACKUP, REQUEST, STATE "pending".
Status txn_begin(const RequestTxn& txn, const std::filesystem::path& box);

// ACNT.E, FACTS.E or EXTRA.E (ASCII case ignored): moved into the folder instead of copied.
bool is_state_file(std::string_view file_name);

// The copy of line `index` in the folder's BACKUP.
std::filesystem::path backup_copy_path(const std::filesystem::path& txn_dir, std::uint64_t index);

// Copies the data file `relative` (to the data directory; or absolute) into the folder once,
// listing it in FILES. A FILES that exists but cannot be read is an error and nothing changes.
Status snapshot_files(const std::filesystem::path& txn_dir, const std::filesystem::path& data_dir,
                      std::string_view relative);

// The file part of the EXTRD.DAT runtime's before-write hook: appends a "P EXTRD.DAT" line to
// FILES and gives the BACKUP path that line owns, for the runtime's page snapshot.
Result<std::filesystem::path> add_page_snapshot(const std::filesystem::path& txn_dir);

// RESPONSE.ANS := answer, then STATE := "committed".
Status txn_save_response(const RequestTxn& txn, BytesView answer);
// STATE reads "committed"; missing or unreadable counts as not.
bool txn_is_committed(const RequestTxn& txn);
bool txn_is_committed(const std::filesystem::path& txn_dir);

// Writes RESPONSE.ANS as the request's answer: NAME.ANS through NAME.TMP, an older NAME.OUT
// removed, NAME.ANS renamed to NAME.OUT. The request file is not touched.
Status deliver_response(const std::filesystem::path& request, const std::filesystem::path& txn_dir);
// deliver_response, the request removed when it is still the one of this folder, folder dropped.
Status txn_finish(RequestTxn txn);
// Removes the folder with everything below it, then .QOR_TXN when that is empty.
Status drop_txn_dir(const std::filesystem::path& txn_dir);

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

// Puts every data file of FILES back, last line first; the folder is not touched. Absolute
// paths are put back only when `trusted_outside` (the paths a live batch copied itself) holds
// them; any other absolute path is refused with "Небезопасный путь в снимке транзакции"
// before anything changes.
Status rollback_txn(const std::filesystem::path& txn_dir, const std::filesystem::path& data_dir,
                    const std::set<std::string>* trusted_outside = nullptr);

// Writes the saved records of a page snapshot back into the target in place (last entry
// first), cuts records added since, flushes. A short snapshot or a missing target does nothing.
Status restore_rollback_records(const std::filesystem::path& target,
                                const std::filesystem::path& page_snapshot);

// What became of a leftover folder.
enum class TxnSettlement {
  kSettled,   // answered from its saved answer, or rolled back; the folder is gone
  kSetAside,  // unsafe or damaged: moved below .QOR_TXN-SET-ASIDE and reported
};

// The reason a leftover folder cannot be settled, or none when it can: REQUEST, when present,
// must name a file inside the box; FILES of a folder that would be rolled back must be readable
// with only relative paths inside the data directory (a committed folder with its REQUEST is
// answered and never uses its FILES).
std::optional<std::string> unsafe_leftover_reason(const std::filesystem::path& txn_dir);

// Moves a folder below .QOR_TXN-SET-ASIDE of the box under a fresh name (removed when it
// cannot be moved) and reports it with the reason.
void set_txn_aside(const std::filesystem::path& box, const std::filesystem::path& txn_dir,
                   std::string_view reason, const TxnNoticeSink& notice);

// Settles one leftover folder of the box's .QOR_TXN.
Result<TxnSettlement> recover_txn(const std::filesystem::path& txn_dir,
                                  const std::filesystem::path& data_dir,
                                  const TxnNoticeSink& notice = {});
// Settles every folder of the box's .QOR_TXN; gives the number settled (set aside included) or
// the first error, which leaves that folder and the ones after it in place.
Result<std::uint64_t> recover_all_txns(const std::filesystem::path& box,
                                       const std::filesystem::path& data_dir,
                                       const TxnNoticeSink& notice = {});

}  // namespace qor

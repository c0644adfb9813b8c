// Request transaction folders in the box: everything needed on disk to finish or undo a request
// that may change the base after a failure or crash of the server. The transport opens one per
// changing request (txn_begin), the batch fills it with copies of data files before their first
// change (snapshot_files, add_page_snapshot); the answer is saved, delivered and the folder
// dropped by txn_delivery, a folder left behind is settled by txn_recovery. Here are the folder's
// id and path, its files, the checks of what a client may have left in it, and setting it aside.
//
// Never trusts the box: clients write into it, and could forge a whole folder or swap a copy.
// What a folder holds is therefore also recorded in the registry (txn_registry) before it is
// made; REQUEST and FILES are written as always, but recovery and rollback take the request path
// and the list from the registry. A folder that is not safe is moved aside below
// `.QOR_TXN-SET-ASIDE` (which recovery never lists) with a notice. Nothing here changes a data
// file, except that a state file (is_state_file) is moved into the folder.
//
// Every failure is returned as an Error; nothing is retried here.
//
// Box layout:
//   .QOR_TXN/<id>/            one folder per request; id = 16 hex digits of the 64-bit FNV-1a
//                             hash of (the name's exact bytes below the box, components joined
//                             by "/", 0xFF, content), "-", content length in hex
//     REQUEST                 relative path of the request in the box, UTF-8, slashes, no EOL
//                             (for people: made valid UTF-8, it may not name the file exactly)
//     STATE                   "pending" or "committed", no EOL (read trimmed)
//     FILES                   snapshot list, one line per copy, each ended by LF:
//                               <flag> <path>   flag "1" existed (full copy), "0" absent,
//                                               "P" page snapshot of EXTRD.DAT, "L" its
//                                               length kept (appended to only);
//                               path relative to the data directory with slashes, or absolute
//                               for a file outside it; line n (from 0) owns the copy <n>, kept
//                               in the data directory (txn_registry.hpp)
//     BACKUP/00000000 ...     the copies of a folder of an earlier server, named by line number
//                             as 8 decimal digits
//     RESPONSE.ANS            the answer bytes exactly as the answer file gets them
//   Each file is written through a fresh temporary of the server's (".qor-<random>.TMP") in the
//   folder held from the box and moved into place, not flushed: none of them is what recovery
//   decides by. STATE's committed text waits as STATE.TMP until the commit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status/notices.hpp"
#include "core/txn/txn_registry.hpp"
#include "platform/box_folder.hpp"
#include "platform/fs.hpp"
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

// The handle of one transaction folder.
struct RequestTxn {
  std::filesystem::path txn_dir;  // .QOR_TXN/<id> in the box
  std::filesystem::path request;  // the request file in the box
  // The request's name below the box as exact bytes, components joined by "/": what the registry
  // keeps and every later look-up of the request uses.
  std::string name;
  std::uint64_t content_size = 0;  // of the request as read
  std::uint64_t content_hash = 0;  // XXH3-64
  // The request file as it was read, so that only it is removed; unknown in a recovery.
  std::optional<platform::FileStamp> request_file;
  // Which folder txn_begin made (unknown before it, and in a recovery): every later write into
  // the folder goes only while the box still reaches that very folder by its names.
  platform::FileId made{};
};

// The request's path below the box with slashes, or "Запрос находится вне каталога обмена".
Result<std::string> request_relative_path(const std::filesystem::path& box,
                                          const std::filesystem::path& request);
// The request's name below the box as exact bytes, components joined by "/"; "Запрос находится
// вне каталога обмена" for a request outside it, and a refusal for a name that does not lead back
// to the very same path (one the server could not find again).
Result<std::string> request_name_bytes(const std::filesystem::path& box,
                                       const std::filesystem::path& request);
// The request file of a name from request_name_bytes.
std::filesystem::path request_path_of(const std::filesystem::path& box, std::string_view name);
// The folder id of a request: hash of its name's exact bytes and content, "-", length in hex.
std::string txn_folder_id(std::string_view name, BytesView content);
// The folder of a request; nothing is created.
Result<RequestTxn> txn_dir_path(const std::filesystem::path& box,
                                const std::filesystem::path& request, BytesView content);

// Registers the folder in the data directory's registry (synced), then replaces whatever is at
// the folder path by a fresh folder: REQUEST, STATE "pending". Its copies are kept beside the
// registry (txn_registry.hpp), never in the box. The folder and its files are made through
// folders held from the box (platform/box_folder.hpp), so that a link a client puts on the way
// takes nothing outside it; `txn.made` then says which folder was made.
Status txn_begin(RequestTxn& txn, const std::filesystem::path& box,
                 const std::filesystem::path& data_dir);

// A request's folder opened at the first moment the request needs it: the batch's first change
// of a data file (before its first record) or the first piece of its answer that goes to disk. A
// request that changes nothing and answers from memory so opens none and pays none of its flushes
// and registry rewrites. txn_begin and hold_txn_folder run once; a failure of either is kept and
// given again at every later call, for the caller to settle the request by after its run.
class TxnOpening {
 public:
  // The three are the caller's, and outlive it.
  TxnOpening(RequestTxn& txn, const std::filesystem::path& box,
             const std::filesystem::path& data_dir)
      : txn_(txn), box_(box), data_dir_(data_dir) {}
  TxnOpening(RequestTxn&, std::filesystem::path&&, const std::filesystem::path&) = delete;
  TxnOpening(RequestTxn&, const std::filesystem::path&, std::filesystem::path&&) = delete;
  TxnOpening(const TxnOpening&) = delete;
  TxnOpening& operator=(const TxnOpening&) = delete;

  // Opens the folder unless it is open; the kept failure once one was met.
  Status open();
  // Opens the folder when it is not open, then holds it anew (for the answer's spool).
  Result<platform::BoxFolder> hold();
  bool opened() const { return opened_; }
  const std::optional<Error>& failure() const { return failure_; }
  // The folder held since it was opened; the caller lets it go before the folder is removed (a
  // held folder cannot be removed on Windows).
  std::optional<platform::BoxFolder>& held() { return held_; }

 private:
  RequestTxn& txn_;
  const std::filesystem::path& box_;
  const std::filesystem::path& data_dir_;
  std::optional<platform::BoxFolder> held_;
  std::optional<Error> failure_;
  bool opened_ = false;
};

// The transaction folder held from the box by its names, with no link on the way, and only while
// it is the folder txn_begin made (when that is known): what every write into the folder goes
// through, never its path. kNotFound for a folder gone or put in the made one's place.
Result<platform::BoxFolder> hold_txn_folder(const RequestTxn& txn);
Result<platform::BoxFolder> hold_txn_folder(const std::filesystem::path& txn_dir);

// STATE reads "committed"; missing or unreadable counts as not.
bool txn_is_committed(const RequestTxn& txn);
bool txn_is_committed(const std::filesystem::path& txn_dir);

// ACNT.E, FACTS.E or EXTRA.E (ASCII case ignored): moved into the folder instead of copied.
bool is_state_file(std::string_view file_name);

// The copy of line `index` in the folder's BACKUP in the box, where earlier servers kept it.
std::filesystem::path backup_copy_path(const std::filesystem::path& txn_dir, std::uint64_t index);
// The copy of line `index` of the folder, kept in the data directory beside the registry.
std::filesystem::path kept_copy_path(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& txn_dir, std::uint64_t index);

// Copies the data file `relative` (to the data directory; or absolute) into the folder once,
// listing it in FILES, a piece at a time (txn_snapshot.cpp); registers the copy before the
// writer changes the file. A file snapshotted by its length earlier is copied now up to that
// length, what it held before the request. A FILES that exists but cannot be read is an error
// and nothing changes.
Status snapshot_files(const std::filesystem::path& txn_dir, const std::filesystem::path& data_dir,
                      std::string_view relative);
// The snapshot before a change that only appends to the file: its length and the hash of its
// last piece are registered (the L record), no copy made; the undo cuts the file back to that
// length. A file that is missing, not a regular file, or a state file is saved as
// snapshot_files saves it; a file listed already is left as listed.
Status snapshot_file_length(const std::filesystem::path& txn_dir,
                            const std::filesystem::path& data_dir, std::string_view relative);

// The file part of the EXTRD.DAT runtime's before-write hook: appends a "P EXTRD.DAT" line to
// FILES (registered first) and gives the kept path that line owns, for the page snapshot.
Result<std::filesystem::path> add_page_snapshot(const std::filesystem::path& txn_dir,
                                                const std::filesystem::path& data_dir);

// Removes the folder with everything below it, then .QOR_TXN when that is empty.
Status drop_txn_dir(const std::filesystem::path& txn_dir);
// drop_txn_dir, then the folder's records leave the registry and its kept copies go.
Status txn_discard(const std::filesystem::path& txn_dir, const std::filesystem::path& data_dir);

// target := bytes, through the sibling with the extension TMP moved into place in one step.
// No flush: the folder's own files (REQUEST, STATE, FILES, a RESPONSE.ANS held in memory) are for
// people and for earlier servers; recovery decides from the registry and what the data directory
// keeps, so a flush of them guards against no crash.
Status write_via_tmp(const std::filesystem::path& target, BytesView bytes);
// The same, flushed with its folder before it returns (platform::replace_file): for what
// recovery reads, as the answer kept beside the registry.
Status write_synced_via_tmp(const std::filesystem::path& target, BytesView bytes);

// Moves a folder below .QOR_TXN-SET-ASIDE of the box under a fresh name (removed when it
// cannot be moved) and reports it with the reason. Its registration stays; see set_txn_aside_for.
void set_txn_aside(const std::filesystem::path& box, const std::filesystem::path& txn_dir,
                   std::string_view reason, const Notices& notice);

// set_txn_aside, and the folder's records leave the registry of the data directory.
void set_txn_aside_for(const std::filesystem::path& data_dir, const std::filesystem::path& txn_dir,
                       std::string_view reason, const Notices& notice);

}  // namespace qor

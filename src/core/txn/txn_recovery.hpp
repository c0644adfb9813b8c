// Recovery of the request transaction folders left in the box's .QOR_TXN by a failure or crash:
// a committed folder delivers its saved answer unless that is out already (txn_delivery: an
// answer goes out at most once), any other has its data files put back and its request left in
// the box to run again. Acts only on what the registry says this server made: a folder whose id
// is not registered, whose saved answer or whose copy does not match its registered size and
// hash, or whose answer would leave the box through a link is moved aside below
// `.QOR_TXN-SET-ASIDE` with a notice, nothing in the data directory is changed, and recovery
// goes on. The request is the one the registry names, never what REQUEST says now; a
// committed folder whose answer is lost renames its request to BAD, so that it never runs twice;
// one whose answer only finds no room on the box's disk waits, whole, for room.
// A folder settled but not removable is set aside too, so that it is never settled twice.
//
// Errors are those of the file system and of an unreadable registry; nothing is retried here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include "core/txn/txn_folder.hpp"
#include "shared/error.hpp"

namespace qor {

// What became of a leftover folder.
enum class TxnSettlement {
  kSettled,   // answered from its saved answer, or rolled back; the folder is gone
  kSetAside,  // not made here, unsafe or damaged: moved below .QOR_TXN-SET-ASIDE and reported
  kWaiting,   // committed, its answer finds no room on the box's disk: the folder stays, its
              // request too, and a later pass delivers the answer once there is room
};

// Settles one leftover folder of the box's .QOR_TXN: a registered committed one delivers its
// registered answer, a registered pending one is undone from its checked copies; anything else
// is set aside. Errors are those of the file system and of an unreadable registry.
Result<TxnSettlement> recover_txn(const std::filesystem::path& txn_dir,
                                  const std::filesystem::path& data_dir,
                                  const Notices& notice = {});
// Settles every folder of the box's .QOR_TXN, then prunes the registry of folders and settled
// requests that are gone;
// gives the number settled (set aside included) or the first error, which leaves that folder and
// the ones after it in place. `settled`, when given, receives the settled requests that stay
// (txn_registry.hpp), for the pass to pass over.
Result<std::uint64_t> recover_all_txns(const std::filesystem::path& box,
                                       const std::filesystem::path& data_dir,
                                       const Notices& notice = {},
                                       std::vector<SettledRequest>* settled = nullptr);

// The answers that recovery will write or move into place for the committed folders of the box,
// asked before recovery: the start-up clean-up that follows keeps them. An answer out before the
// crash is not among them, since recovery never writes it again; the clean-up keeps what is in
// the box of it. Nothing is named when the registry cannot be read.
std::set<std::filesystem::path> committed_answer_paths(const std::filesystem::path& box,
                                                       const std::filesystem::path& data_dir);

}  // namespace qor

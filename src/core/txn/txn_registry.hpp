// The registry of request transaction folders in the data directory, where clients never write:
// what this server made, so that recovery and rollback act only on folders, copies and answers
// that no client could have forged in the box. Every change reads the registry, edits it and
// writes it whole; nothing here looks into the box or changes a data file.
//
// Every failure is returned as an Error; a registry that is missing is empty, and a line of it
// that does not parse is ignored.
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
//   A <id> <size> <hash>                    its RESPONSE.ANS, registered after STATE "committed":
//                                           size and answer_hash (16 hex digits)
//   C <id> <size> <hash>                    the same with the FNV-1a hash, as servers before the
//                                           A record wrote it; still read and written back
// F, A and C records follow the T record of their id. A line that does not parse is ignored. The
// records of a folder go when the server drops it; records of folders that no longer exist are
// pruned by recovery. Page snapshots are written record by record by the EXTRD.DAT runtime and
// carry no hash: their P record only vouches that the server made them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

// The flag of a FILES line, as the registry records it too.
enum class SnapshotFlag { kExisted, kAbsent, kPage };

// The 64-bit FNV-1a hash (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(BytesView bytes);
// The hash of a saved answer, which may be megabytes: 8-byte words (little endian) taken in
// four interleaved lanes, each word multiplied, rotated and multiplied into its lane; the lanes,
// the last bytes (FNV-1a) and the size then folded into one and mixed. A step of FNV-1a must
// wait for the one before it, so byte by byte it would take most of the time of writing a long
// report.
std::uint64_t answer_hash(BytesView bytes);

// The size and hash of a registered answer.
struct RegisteredAnswer {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  bool fnv_bytes = false;  // hashed by fnv1a64 (a C record), not answer_hash

  bool operator==(const RegisteredAnswer&) const = default;
  // Whether these are the bytes registered.
  bool matches(BytesView bytes) const;
};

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
  std::optional<RegisteredAnswer> response;  // once committed
};

// The registration of the folder named `txn_dir` (its last component), or none when this server
// did not make it. An unreadable registry is an error.
Result<std::optional<TxnRegistration>> find_txn_registration(const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& txn_dir);

}  // namespace qor

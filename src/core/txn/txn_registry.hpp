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
//   B <id> <n> <flag> <size> <hash> <path>  line n of its FILES, registered before the copy is
//                                           made: flag 1, 0 or P as in FILES; size (decimal) and
//                                           hash (16 hex digits, XXH3-64, shared/hash.hpp) of the
//                                           file's bytes for flag 1, "0 0000000000000000"
//                                           otherwise; path as listed (it may hold blanks)
//   R <id> <size> <hash>                    its RESPONSE.ANS, registered after STATE "committed":
//                                           size and XXH3-64 (16 hex digits)
//   D <id> <volume> <file> <size> <seconds> <nanoseconds>
//                                           its answer file NAME.ANS, written in the box, synced
//                                           and about to be moved out as NAME.OUT: the stamp of
//                                           that file (platform::FileStamp, decimal; seconds may
//                                           be negative). From then on the answer is never
//                                           written again: recovery moves that very file out
//                                           while it is still there, or takes the answer as
//                                           delivered, perhaps taken by its client already
// Records that earlier servers wrote are still read and written back as they are, so that an
// upgrade between a crash and its recovery settles their folders as they would have:
//   F <id> <n> <flag> <size> <hash> <path>  a copy as B, with the 64-bit FNV-1a hash
//   C <id> <size> <hash>                    an answer as R, with the 64-bit FNV-1a hash
//   A <id> <size> <hash>                    an answer as R, with a hash no longer made: it matches
//                                           no bytes, so the folder is committed and its answer
//                                           cannot be given; recovery sets it aside and renames
//                                           the request, whose changes stay, as for any answer
//                                           that no longer matches
// Servers before the D record ignore it, as every server ignores a letter it does not know.
// B, F, R, C, A and D records follow the T record of their id. A line that does not parse is
// ignored. The records of a folder go when the server drops it; records of folders that no longer
// exist are pruned by recovery. Page snapshots are written record by record by the EXTRD.DAT
// runtime and carry no hash: their P record only vouches that the server made them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

// The flag of a FILES line, as the registry records it too.
enum class SnapshotFlag { kExisted, kAbsent, kPage };

// The 64-bit FNV-1a hash (offset basis 0xcbf29ce484222325, prime 0x100000001b3): the hash of the
// folder id, and of the F and C records of earlier servers.
std::uint64_t fnv1a64(BytesView bytes);

// The hash a registered size and hash go with; the record's letter says which.
enum class RecordHash {
  kXxh3,     // B and R
  kFnv1a,    // F and C
  kRetired,  // A: made by no server now
};

// Whether the bytes have the registered size and hash.
bool record_matches(BytesView bytes, std::uint64_t size, std::uint64_t hash, RecordHash kind);

// The size and hash of a registered answer.
struct RegisteredAnswer {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  RecordHash kind = RecordHash::kXxh3;

  bool operator==(const RegisteredAnswer&) const = default;
  // Whether these are the bytes registered.
  bool matches(BytesView bytes) const { return record_matches(bytes, size, hash, kind); }
};

// What the registry says of a folder.
struct TxnRegistration {
  struct Copy {
    std::uint64_t index = 0;  // the FILES line, and the BACKUP file it owns
    SnapshotFlag flag = SnapshotFlag::kAbsent;
    std::uint64_t size = 0;  // of the copy, for kExisted
    std::uint64_t hash = 0;
    std::string path;  // as listed
    RecordHash kind = RecordHash::kXxh3;
  };
  std::string request;       // the request's path relative to the box, as REQUEST holds it
  std::vector<Copy> copies;  // in index order
  std::optional<RegisteredAnswer> response;  // once committed
  // The answer file NAME.ANS as written, once its move out has begun (the D record).
  std::optional<platform::FileStamp> delivering;
};

// The registration of the folder named `txn_dir` (its last component), or none when this server
// did not make it. An unreadable registry is an error.
Result<std::optional<TxnRegistration>> find_txn_registration(const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& txn_dir);

}  // namespace qor

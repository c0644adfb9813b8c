// The registry of request transaction folders in the data directory, where clients never write:
// what this server made, so that recovery and rollback act only on folders, copies and answers
// that no client could have forged in the box. Every change reads the registry, edits it and
// writes it whole; nothing here looks into the box or changes a data file.
//
// Every failure is returned as an Error; a registry that is missing is empty, and a line of it
// that does not parse is ignored.
//
// Registry `_TXNREG_.QOR` in the data directory: one record a line, each ended by LF, written
// whole through `_TXNREG_.TMP` and synced (platform::replace_file). A name (of a request below
// the box, or of a data file) is bytes, any but NUL: it is written through encode_registry_name
// (every byte outside printable ASCII, the blank and "%" as "%" and two capital hex digits) and
// read back by decode_registry_name as the very same bytes, so that no name can end a line or
// add a field. No other code writes a name into the registry.
//   N <id> <size> <hash> <name>             a folder this server opened (txn_begin): the size and
//                                           XXH3-64 (16 hex digits, shared/hash.hpp) of the
//                                           request file's content, and the request's name below
//                                           the box, its components joined by "/"
//   K <id> <n> <flag> <size> <hash> <path>  line n of its FILES, registered before the copy is
//                                           put in place (it is made and hashed under its
//                                           temporary name first) and before the writer changes
//                                           the file: flag 1, 0 or P as in FILES; size (decimal)
//                                           and XXH3-64 of the file's bytes for flag 1, "0
//                                           0000000000000000" otherwise; the path (encoded)
//                                           relative to the data directory, or absolute. The
//                                           copy, or the page snapshot of EXTRD.DAT, is kept in
//                                           `_TXNREG_.DIR/<id>/<n>` (8 decimal digits) of the data
//                                           directory, beside the registry
//   L <id> <n> <size> <hash> <path>         line n of its FILES for a file only appended to: its
//                                           length before the change and XXH3-64 of its last
//                                           kTailPieceSize bytes before that length (all of them
//                                           for a shorter file). No copy is made; the undo cuts
//                                           the file back to that length once its piece there
//                                           still matches. A whole snapshot of the same file
//                                           later in the request replaces the record by K
//   W <id> <n> <offset> <length> <hash> <path>
//                                           line n of its FILES for a piece of a file rewritten in
//                                           place (the records an O inside its month or a D
//                                           writes): the piece's offset and length and XXH3-64 of
//                                           its bytes before the change, which are kept in
//                                           `_TXNREG_.DIR/<id>/<n>`, registered before the writer
//                                           changes them. The undo writes them back where they
//                                           were. A file keeps pieces only while it has no whole
//                                           copy and no L record in the request: a change of
//                                           another kind then saves it whole
//   G <id> <size> <hash> <name>             an N record of a folder that holds an L record and no
//                                           answer yet: a server before L records does not know
//                                           the letter, so it takes the folder as not its own and
//                                           sets it aside with its data files left as they are,
//                                           where it would otherwise undo the folder's other
//                                           files and leave the appended one grown. Once the
//                                           answer is registered the letter is N again: the copies
//                                           no longer matter, and the answer is what such a
//                                           server delivers
//   H <id> <size> <hash> <name>             the same for a folder that holds a W record (and
//                                           perhaps L records) and no answer yet: a server that
//                                           knows G and L but not W would undo the folder without
//                                           its pieces, so it must not take the folder as its own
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
//   S <volume> <file> <size> <seconds> <nanoseconds> <name>
//                                           a committed request that could be neither answered
//                                           nor set aside: the stamp of its file and its name
//                                           (encoded). Every pass passes over that file while it
//                                           is there unchanged; the record goes with the file
// Records that earlier servers wrote are still read and written back as they are, so that an
// upgrade between a crash and its recovery settles their folders from them (their id is never
// computed again, and their names are the texts they wrote):
//   T <id> <request>                        a folder, with the request's path relative to the
//                                           box as text (made valid UTF-8, slashes)
//   B <id> <n> <flag> <size> <hash> <path>  a copy as K, the path as text, the copy in the
//                                           folder's BACKUP in the box
//   F <id> <n> <flag> <size> <hash> <path>  a copy as B, with the 64-bit FNV-1a hash
//   C <id> <size> <hash>                    an answer as R, with the 64-bit FNV-1a hash
//   A <id> <size> <hash>                    an answer as R, with a hash no longer made: it matches
//                                           no bytes, so the folder is committed and its answer
//                                           cannot be given; recovery sets it aside and renames
//                                           the request, whose changes stay, as for any answer
//                                           that no longer matches
// Servers before the N, K, S and D records ignore them, as every server ignores a letter it does
// not know (and drop them when they write the registry again): to such a server a folder of an N
// record is not its own and is set aside, its data files left as they are. K, B, F, R, C, A and D
// records follow the N or T record of their id. The records of a folder go when the server drops
// it; records of folders that no longer exist are pruned by recovery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

// The name's bytes as the registry writes them: every byte outside "!".."~", and "%", as "%XX".
std::string encode_registry_name(std::string_view bytes);
// The bytes of an encoded name; none for a text encode_registry_name never makes (a "%" without
// two capital hex digits, a byte it escapes, a lower-case escape, an empty text), so that every
// name has one form.
std::optional<std::string> decode_registry_name(std::string_view text);

// The flag of a FILES line, as the registry records it too.
// kLength: only the file's length and last piece are kept (the L record), for a change that only
// appends to it.
// kPiece: only the bytes of a piece rewritten in place are kept (the W record).
enum class SnapshotFlag { kExisted, kAbsent, kPage, kLength, kPiece };

// The piece at the end of a file whose hash an L record keeps.
inline constexpr std::uint64_t kTailPieceSize = 64 * 1024;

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
    // Of the copy, for kExisted; the length before, for kLength; of the piece, for kPiece.
    std::uint64_t size = 0;
    std::uint64_t hash = 0;  // of the copy; of the last piece before that length, for kLength
    std::string path;        // as listed, exact bytes
    RecordHash kind = RecordHash::kXxh3;
    // Kept beside the registry (K); else in the folder's BACKUP in the box (B and F).
    bool kept = true;
    std::uint64_t offset = 0;  // where the piece lies in the file, for kPiece
  };
  // The request's name below the box: exact bytes with "/" between components (N); the text of
  // an earlier server (T) when `exact` is false.
  std::string request;
  bool exact = true;
  std::uint64_t content_size = 0;  // of the request file, for N
  std::uint64_t content_hash = 0;
  std::vector<Copy> copies;                  // in index order
  std::optional<RegisteredAnswer> response;  // once committed
  // The answer file NAME.ANS as written, once its move out has begun (the D record).
  std::optional<platform::FileStamp> delivering;
};

// The registration of the folder named `txn_dir` (its last component), or none when this server
// did not make it. An unreadable registry is an error.
Result<std::optional<TxnRegistration>> find_txn_registration(const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& txn_dir);

// A committed request that could be neither answered nor set aside (the S record).
struct SettledRequest {
  std::string name;  // exact bytes below the box
  platform::FileStamp stamp;

  bool operator==(const SettledRequest&) const = default;
};

// Records that the file of `stamp` under `name` is a settled request, once.
Status register_settled_request(const std::filesystem::path& data_dir, std::string_view name,
                                const platform::FileStamp& stamp);
// Whether the file of `stamp` under `name` is one of `settled`: a file changed or made anew under
// the name is a new request.
bool is_settled_request(const std::vector<SettledRequest>& settled, std::string_view name,
                        const platform::FileStamp& stamp);

}  // namespace qor

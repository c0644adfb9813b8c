// What the modules of request transaction folders share and nobody outside src/core/txn needs:
// the registry as a map and its edits, the path rules of the folders, and the delivery of a
// registered answer, which recovery repeats. Grouped by the file that defines them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_registry.hpp"
#include "platform/fs.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor::txn_internal {

// Reasons given by more than one module.
inline constexpr std::string_view kUnsafeListPath = "Небезопасный путь в снимке транзакции";
inline constexpr std::string_view kNotMadeHere = "папка создана не этим сервером";

// txn_registry.cpp

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;

std::uint64_t fnv1a64_update(std::uint64_t h, BytesView bytes);

struct Registry {
  std::map<std::string, TxnRegistration> folders;  // by folder id
  std::vector<SettledRequest> settled;
};

std::string_view flag_text(SnapshotFlag flag);
Result<Registry> read_registry(const std::filesystem::path& data_dir);
std::string folder_id(const std::filesystem::path& txn_dir);
// Changes the registry: `edit` gets the whole map and says whether it changed anything.
Status edit_registry(const std::filesystem::path& data_dir,
                     const std::function<bool(Registry&)>& edit);
// The folder's records leave the registry.
Status unregister_records(const std::filesystem::path& data_dir,
                          const std::filesystem::path& txn_dir);
// The data directory's folder of the kept copies of a folder: `_TXNREG_.DIR/<id>`.
std::filesystem::path kept_copies_dir(const std::filesystem::path& data_dir, std::string_view id);
// Registers line `copy.index` of the folder before its copy is made.
Status register_copy(const std::filesystem::path& data_dir, const std::filesystem::path& txn_dir,
                     TxnRegistration::Copy copy);
// A copy whose making failed after its registration: the line is numbered again next time.
void unregister_copy(const std::filesystem::path& data_dir, const std::filesystem::path& txn_dir,
                     std::uint64_t index);

// txn_folder.cpp

// FILES as text; a missing list is empty.
Result<std::string> read_list_text(const std::filesystem::path& txn_dir);
// Lines split at LF, a CR at a line's end dropped, no line after a final LF.
std::vector<std::string_view> list_lines(std::string_view text);
// Appends one line to the list text and writes the list.
Status append_list_line(const std::filesystem::path& txn_dir, std::string text,
                        std::string_view line);
// The number of the next FILES line: past both the list in the box and every registered line,
// so that a list cut short by a client never makes a new copy overwrite a registered one.
std::uint64_t next_line_number(std::size_t listed, const Registry& registry,
                               const std::filesystem::path& txn_dir);

// Removes a file, a link or a folder with everything below it, at `path` below `base`: nothing
// between the two or beneath is followed (platform::BoxFolder::remove_tree).
Status remove_tree(const std::filesystem::path& base, const std::filesystem::path& path);
// The folder's records leave the registry, then its kept copies go (kept_copies_dir).
Status unregister_txn(const std::filesystem::path& data_dir, const std::filesystem::path& txn_dir);
// Removes the kept copies of every folder the registry no longer holds; a failure is left to a
// later pass.
void prune_kept_copies(const std::filesystem::path& data_dir, const Registry& registry);
// The request file a registered name leads to below the box: exact bytes split at "/" (N), or
// the text of an earlier server (T) split at both separators.
std::filesystem::path registered_request_path(const std::filesystem::path& box,
                                              const TxnRegistration& registration);
// The copy of a registered line: beside the registry (K), or in the folder's BACKUP (B, F).
std::filesystem::path registered_copy_path(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& txn_dir,
                                           const TxnRegistration::Copy& copy);
// Why a registered target may not be written: a relative one must stay below the data directory
// and an absolute one must be rooted, and no component on the way may be a link.
std::optional<std::string> unsafe_target_reason(const std::filesystem::path& data_dir,
                                                std::string_view path);
// Invalid sequences become U+FFFD, so that a name always has a text form.
std::string valid_utf8(std::string_view text);
// Components of a path text split at both separators; empty pieces dropped.
std::vector<std::string_view> components(std::string_view text);
bool has_parent_component(std::string_view text);
std::string slashed(std::string text);
// .QOR_TXN must be a folder of its own: a link would let recovery remove folders elsewhere.
bool is_real_folder(const std::filesystem::path& path);
// The box of a transaction folder: the parent of its .QOR_TXN.
Result<std::filesystem::path> box_of(const std::filesystem::path& txn_dir);
// True when `file` holds the request the registration was made for: by its registered size and
// hash (N), or by the id of an earlier server's text (T); a newer request of the same name must
// not be removed unanswered.
bool holds_request_of(const std::filesystem::path& file, const TxnRegistration& registration,
                      const std::filesystem::path& txn_dir);
std::filesystem::path list_target(const std::filesystem::path& data_dir, std::string_view path);
// The reason the registered request cannot be answered in the box, if any.
std::optional<std::string> unsafe_request_reason(const std::filesystem::path& txn_dir,
                                                 const TxnRegistration& registration);

// txn_snapshot.cpp

// The size and hash of bytes read in pieces.
struct StreamDigest {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
};
// Copies the file at `source` (its first `limit` bytes when given; an error when it is shorter)
// into `temp`, made new whatever held the name, a piece at a time, and syncs it; gives the size
// and the hash of `kind` of what was copied. `temp` goes again when the copy fails.
Result<StreamDigest> copy_to_temp(const std::filesystem::path& source,
                                  const std::filesystem::path& temp,
                                  std::optional<std::uint64_t> limit = std::nullopt,
                                  RecordHash kind = RecordHash::kXxh3);
// Moves `temp` (copy_to_temp) onto `target`, replacing it, and syncs the folder.
Status rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& target);
// Size and hash of `kind` of the whole file, read a piece at a time.
Result<StreamDigest> digest_file(const std::filesystem::path& path,
                                 RecordHash kind = RecordHash::kXxh3);
// XXH3-64 of the last kTailPieceSize bytes before `length` (all of them when shorter); an error
// when the file is shorter than `length`.
Result<std::uint64_t> tail_piece_hash(const std::filesystem::path& path, std::uint64_t length);

// txn_delivery.cpp

// Gives the answer bytes as the request's answer through the box's settle (kDelivered): NAME.ANS
// through NAME.TMP (synced), its stamp registered as the folder's D record, an older NAME.OUT
// removed, NAME.ANS renamed to NAME.OUT.
Status deliver_bytes(const std::filesystem::path& request, const std::filesystem::path& txn_dir,
                     const std::filesystem::path& data_dir, BytesView bytes);
// Where the committed answer of a folder is kept: beside its copies in the data directory, where
// no client writes, so that one who removes the folder's RESPONSE.ANS cannot take it away.
std::filesystem::path saved_response_path(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& txn_dir);
// The folder's answer as registered: the one kept in the data directory or, for a folder of an
// earlier server that kept it nowhere else, its RESPONSE.ANS; an error unless it holds the
// registered bytes (read a piece at a time).
Result<std::filesystem::path> registered_answer(const std::optional<TxnRegistration>& registration,
                                                const std::filesystem::path& txn_dir,
                                                const std::filesystem::path& data_dir);

// What the delivery of a committed folder's answer has left to do.
struct PendingAnswer {
  enum class Step {
    kWrite,    // never written: the registered answer goes out (deliver_bytes)
    kMoveOut,  // NAME.ANS is the marked file, still there: it is moved out as it is
    kNone,     // out, perhaps taken: nothing is written again
  };
  Step step = Step::kWrite;
  RegisteredAnswer answer;         // what the saved answer holds, for kWrite
  std::filesystem::path source{};  // the saved answer (registered_answer), for kWrite
};
// What is left of the answer of a committed folder; an error when it must be written and the
// registered answer cannot be given (registered_answer).
Result<PendingAnswer> pending_answer(const std::filesystem::path& request,
                                     const std::filesystem::path& txn_dir,
                                     const std::filesystem::path& data_dir,
                                     const std::optional<TxnRegistration>& registration);
// What pending_answer left of the answer kept as NAME.BAD.ANS, for a request set aside, through
// the box's settle (kDelivered): the registered answer copied there checked, or the marked
// NAME.ANS renamed there; nothing for kNone.
Status place_pending_answer(const std::filesystem::path& request,
                            const std::filesystem::path& txn_dir, const PendingAnswer& pending);
// Does what pending_answer left.
Status deliver_pending(const std::filesystem::path& request, const std::filesystem::path& txn_dir,
                       const std::filesystem::path& data_dir, const PendingAnswer& pending);

// Takes the request away (the box's settle, kRemoved) when it is still the file that was read or,
// when `read` is not known, still holds the folder's request; a request that is gone or another
// is left alone, one changed since its read is set aside.
Status remove_request_if_ours(const std::filesystem::path& request,
                              const std::filesystem::path& txn_dir,
                              const std::optional<TxnRegistration>& registration,
                              const std::optional<platform::FileStamp>& read = std::nullopt,
                              const Notices& notices = {});

// What the registry keeps of the folder `txn` when it is opened: its request's exact name and the
// size and hash of the content read, with no copies or answer yet.
inline TxnRegistration opened_registration(const RequestTxn& txn) {
  return TxnRegistration{.request = txn.name,
                         .exact = true,
                         .content_size = txn.content_size,
                         .content_hash = txn.content_hash,
                         .copies = {},
                         .response = {},
                         .delivering = {}};
}

}  // namespace qor::txn_internal

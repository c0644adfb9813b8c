// The answer of a request that ran in a transaction folder: saved into the folder and marked
// committed, then delivered beside the request, the request removed and the folder dropped. Only
// the registered answer is delivered: a RESPONSE.ANS that no longer matches the size and hash the
// registry holds for it is refused. The request goes only while the file there is still the
// request the folder was made for, so a newer request of the same name is never removed
// unanswered: it is claimed, compared and removed in one step (box/answer_files.hpp). Never
// changes a data file of the base.
//
// The answer is written as NAME.ANS through NAME.TMP (synced), the stamp of that file registered
// (the D record of txn_registry), an older NAME.OUT removed, and NAME.ANS renamed to NAME.OUT.
// An answer is delivered at most once: a client takes NAME.OUT as soon as its request is gone,
// and the folder goes only after that, so a folder left by a crash may belong to an answer taken
// long ago. Without the D record the answer was never out and is written; with it, NAME.ANS is
// moved out when it is still the file registered, and otherwise nothing is written again. Every
// file of the request in the box is placed by the box's settle (box/answer_files.hpp): the answer
// as kDelivered, which takes the registering of the D record as a callable in its middle, and the
// request's removal as kRemoved, only while it is this folder's (txn_finish).
//
// Every failure is returned as an Error; nothing is retried here.
#pragma once

#include <expected>
#include <filesystem>

#include "core/txn/txn_folder.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

namespace platform {
class BoxFolder;
}

class AnswerSpool;

// Whether a write in the box that failed with `error` found no room: the error says so, or the
// box's disk lacks room for `bytes` more and a little for the names and folders that come with
// them (an error that lost its kind on the way). A disk that cannot be asked is taken to have room,
// so that its failure is told as what it is.
bool box_lacks_room(const std::filesystem::path& box, std::uint64_t bytes, const Error& error);

// STATE's committed text written beside STATE as its temporary, before the request's changes are
// kept: what the folder takes of the box's disk is all taken before the commit, so that the save
// after it only renames. Written through `folder`, the transaction folder held from the box.
Status txn_prepare_commit(const RequestTxn& txn, const platform::BoxFolder& folder);

// RESPONSE.ANS := the answer as its request made it (box/answer_spool.hpp), then STATE :=
// "committed" (the temporary of txn_prepare_commit moved in, or written now), then the answer
// registered: only from then on does recovery deliver it instead of rolling the folder back. One
// held in memory is written into the folder; one in its file is finished (synced) and is
// RESPONSE.ANS already, registered by the size and hash it was made with.
Status txn_save_response(const RequestTxn& txn, const std::filesystem::path& data_dir,
                         AnswerSpool& answer);

// An answer in its file kept beside the registry, in the data directory that no client reaches,
// before the request's changes are committed: copied from the file the spool wrote and checked
// against what it wrote, so that a client that removes, replaces or writes into the folder's
// answer meanwhile fails the request before its change is kept, never after. Nothing for an
// answer held in memory. txn_save_response keeps it itself when this was not called.
Status txn_keep_answer(const RequestTxn& txn, const std::filesystem::path& data_dir,
                       AnswerSpool& answer);

// An answer in its file that txn_save_response kept beside the registry is given from there
// (checked against what the spool wrote when it goes out), so that one whose save failed can be
// delivered without the folder, which a client may have moved away with the spool.
void take_kept_answer(const RequestTxn& txn, const std::filesystem::path& data_dir,
                      AnswerSpool& answer);

// The commit of a request whose folder could not take its answer (a client moved or removed it
// while the request ran): the answer kept beside the registry (kept now when it is not there
// yet) and registered, with nothing written in the folder. From then on recovery delivers that
// answer, or finds it out, and never puts the request's files back, as for a folder committed in
// place; an answer given without it could be followed by a crash before the folder's records go,
// whose recovery would take back the change that answer reports.
Status txn_commit_without_folder(const RequestTxn& txn, const std::filesystem::path& data_dir,
                                 AnswerSpool& answer);

// Writes RESPONSE.ANS as the request's answer: NAME.ANS through NAME.TMP, an older NAME.OUT
// removed, NAME.ANS renamed to NAME.OUT; nothing is registered. The request file is not touched.
Status deliver_response(const std::filesystem::path& request, const std::filesystem::path& txn_dir);
// The registered answer delivered unless it is out already, the request removed when it is still
// the one of this folder, the folder dropped and unregistered. An answer that must be written and
// no longer matches its registration is an error and nothing is delivered.
Status txn_finish(RequestTxn txn, const std::filesystem::path& data_dir);

// The step of txn_finish that failed: what its caller may still do depends on whether the
// answer is out and the request gone.
enum class FinishStep { kDelivery, kRequestRemoval, kFolderDrop };
struct FinishFailure {
  FinishStep step = FinishStep::kDelivery;
  Error error;
};
// `notices` hears of a request set aside because it changed since its read.
std::expected<void, FinishFailure> txn_finish_steps(RequestTxn txn,
                                                    const std::filesystem::path& data_dir,
                                                    const Notices& notices = {});
// txn_finish_steps for the answer this process has just saved with txn_save_response: those
// bytes are the registered answer, so they are delivered as they are, and nothing in the folder
// (which lies in the box) is read back; one in its file is copied out a piece at a time and
// checked against what was registered as it is copied.
std::expected<void, FinishFailure> txn_finish_saved(const RequestTxn& txn,
                                                    const std::filesystem::path& data_dir,
                                                    const AnswerSpool& answer,
                                                    const Notices& notices = {});

}  // namespace qor

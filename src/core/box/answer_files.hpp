// The files of one request in the box and the order in which they appear and go:
//
//   NAME.IN    (any letter case) the request, written by the client, removed last
//   NAME.ANS   the answer while it is written; also made empty by the transport's answer probe
//   NAME.OUT   the finished answer, read by the client
//   NAME.BAD   a request set aside for manual handling
//
// A request goes after its answer in one step against whatever a client does meanwhile: it is
// claimed by a rename to a name of the server's own beside it, with a token of the process that
// no client can foresee (so none can hold it beforehand; the start-up clean-up removes a
// leftover, as it removes every file), so that no new file under its name can be removed instead of
// it, and what was claimed is compared with what was read. The request that was read is removed;
// a new request its client put under the name is put back without replacing anything; the
// request itself changed since its read is set aside as NAME.BAD with a notice, so that it is
// never removed unseen and never run twice.
//
// The server's extensions are written in capitals (a.in is answered in a.OUT). An answer is Cp866
// text, each line ended by CR LF except perhaps a last partial one; it may be empty.
//
// Everything is written into the request's folder as the box reaches it, held from the box with
// no link on the way (HeldRequest): a folder swapped for a link or moved out of the box meanwhile
// takes nothing. Nothing written here writes into what a client left under one of these names: a
// file is written under a fresh name and renamed over it, so a symbolic link or a second name of
// another file (a data file of the base) is replaced, never followed or overwritten. A request
// is answered, set aside or removed only through settle, below the request object and the
// transaction folder: its error says only that the request is still under its name, the rest
// goes to the notices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/box/box_names.hpp"
#include "platform/box_folder.hpp"
#include "platform/fs.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

class AnswerSpool;
struct CopiedBytes;

// The longest file name, in bytes, that the file systems of a box take.
inline constexpr std::size_t kMaxNameBytes = 255;

// The request's name with its last extension replaced by `extension` ("ANS", "OUT", "BAD").
std::string answer_sibling_name(std::string_view request_name, std::string_view extension);
BoxPath answer_sibling(const BoxPath& request, std::string_view extension);

// Whether NAME.ANS (and so NAME.OUT and NAME.BAD) can exist beside the request: a request name
// of 255 bytes ending in ".IN" has none.
bool answer_names_fit(const BoxPath& request);

// A request found in the box with its folder opened from the box and held
// (platform/box_folder.hpp): everything written beside it goes into that folder by its exact
// name, and a folder swapped meanwhile (for a link, or moved out of the box) takes nothing.
struct HeldRequest {
  BoxPath box;
  platform::BoxFolder folder;
  std::string name;  // the request file's own name, its exact bytes

  BoxPath path() const { return folder.path_of(name); }
  std::string sibling(std::string_view extension) const {
    return answer_sibling_name(name, extension);
  }
};
// Opens the folder of `request` (below `box`, no link on the way, names exact).
Result<HeldRequest> hold_request(const BoxPath& box, const BoxPath& request);

// The answer probe: an empty NAME.ANS, made fresh and renamed into place.
Status probe_answer_file(const HeldRequest& request);

// What a file found under an answered request's name is.
enum class Sameness {
  kSame,     // the request that was answered
  kChanged,  // that request, written since it was read
  kOther,    // another file: a new request of its client
};
using RequestJudge = std::function<Sameness(const BoxPath& file, const platform::FileInfo& info)>;
// Judges by the stamp of the read; without one every file is the request.
RequestJudge judge_by_stamp(const std::optional<platform::FileStamp>& read);

// What became of a request. Every answering, setting aside and removing of a request of the box
// comes here: the request object (core/request/box_request.hpp) for every request a pass takes,
// the box scan for the B requests of long work it answers, and the transaction folder's delivery
// and recovery (core/txn) for a committed request: its answer placed, the request taken away once
// the answer is out, or set aside with what is left of its answer when it cannot be given. The
// steps below it (the answer placed, the request claimed and removed, the rename to NAME.BAD)
// are this file's own.
enum class Settlement {
  kAnswered,      // its answer takes the place of NAME.OUT and the request goes
  kRefused,       // not run at all, for `reason`: set aside as NAME.BAD
  kSetAside,      // a file of its own (`failed_path`) could not be made: set aside as NAME.BAD
  kUnanswerable,  // its answer's names cannot exist (answer_names_fit false): removed
  // As kAnswered, but an answer that cannot be placed, or a request that cannot be claimed
  // after it, sets nothing aside: the request stays and the failure is given to the caller (the
  // box scan leaves the request for the pass; the object lets it wait for room, or sets it
  // aside with its answer).
  kAnsweredOrLeft,
  // Its answer is out already (delivered from its transaction folder): the request goes when
  // `judge` (by the stamp of the read without one) finds it the request that was answered. The
  // claim's failure is given to the caller.
  kRemoved,
  // A committed request whose answer cannot be given (the recovery): renamed to NAME.BAD (an
  // older one goes first) with no notice, the caller telling what became of it.
  kMovedAside,
  // The committed answer of a transaction folder (`committed`) placed: NAME.ANS written and
  // synced, its stamp registered, an older NAME.OUT removed, NAME.ANS renamed to NAME.OUT. The
  // request stays (kRemoved takes it once the folder's record says the answer is out).
  kDelivered,
};

// A committed answer as kDelivered places it. The record that its answer is on the way out lives
// in core/txn, above the box: what it must do in the middle comes as callables.
struct CommittedAnswer {
  enum class From {
    kBytes,   // `bytes`, written as NAME.ANS
    kFile,    // the file `source`, copied to a spool name of the box and moved in as NAME.ANS
    kMarked,  // NAME.ANS written and registered before: moved out when `marked` finds it so
  };
  From from = From::kBytes;
  BytesView bytes = {};
  BoxPath source = {};
  // kFile: an error when the copy is not the registered answer (it never goes out); none takes
  // any copy.
  std::function<Status(const BoxPath& copy, const CopiedBytes& copied)> check = {};
  // kBytes, kFile: registers the stamp of NAME.ANS, synced, before it is renamed: from then on it
  // is the answer on its way out, never written again. None registers nothing.
  std::function<Status(const platform::FileStamp& written)> mark = {};
  // kMarked: whether NAME.ANS is still the registered file.
  std::function<bool(const HeldRequest& request)> marked = {};
  // The answer kept as NAME.BAD.ANS, for a request about to be set aside, instead of going out as
  // NAME.OUT: nothing is registered, nothing moved out.
  bool kept_aside = false;
};

struct RequestOutcome {
  Settlement settlement = Settlement::kAnswered;
  // kAnswered, kAnsweredOrLeft: the answer. kSetAside: the answer of a request that was carried
  // out, kept as NAME.BAD.ANS where the disk allows; none for a request set aside before it ran.
  AnswerSpool* answer = nullptr;
  std::optional<platform::FileStamp> read = {};  // the request file that was read
  std::string reason = {};                       // kRefused
  BoxPath failed_path = {};                      // kSetAside
  Error error = {};                              // kSetAside
  RequestJudge judge = {};  // kAnsweredOrLeft, kRemoved: which file is the request
  const CommittedAnswer* committed = nullptr;  // kDelivered
};

// Settles the request as `outcome` says; what happened goes to `notices`. An answer that cannot
// be delivered (kAnswered) sets its request aside as NAME.BAD with the answer as NAME.BAD.ANS
// where the disk allows (one notice), so that it is never taken as new. An error when the request
// is still under its name (not even NAME.BAD could be made; for kAnsweredOrLeft, kRemoved,
// kMovedAside and kDelivered the step that failed): the caller keeps it from being taken again.
Status settle(const HeldRequest& request, const RequestOutcome& outcome, const Notices& notices);

}  // namespace qor

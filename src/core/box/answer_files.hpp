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
// another file (a data file of the base) is replaced, never followed or overwritten. Failures are
// returned unchanged, except that settle never fails (its outcome goes to the notices).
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

// Moves the spool file `spool` of the box, the file `id` written with `size` bytes of XXH3-64
// `hash`, into the request's folder as `name`; whatever arrived that is not that file (a client
// put it under the spool's name) is removed again and the move fails (kInvalidData).
Status move_spool_in(const HeldRequest& request, const BoxPath& spool, const platform::FileId& id,
                     std::uint64_t size, std::uint64_t hash, std::string_view name);

// The answer probe: an empty NAME.ANS, made fresh and renamed into place.
Status probe_answer_file(const HeldRequest& request);

// The answer through NAME.ANS, which then takes the place of NAME.OUT; the request stays.
Status place_answer_file(const HeldRequest& request, BytesView answer);

// What a file found under an answered request's name is.
enum class Sameness {
  kSame,     // the request that was answered
  kChanged,  // that request, written since it was read
  kOther,    // another file: a new request of its client
};
using RequestJudge = std::function<Sameness(const BoxPath& file, const platform::FileInfo& info)>;
// Judges by the stamp of the read; without one every file is the request.
RequestJudge judge_by_stamp(const std::optional<platform::FileStamp>& read);

// Takes the answered request away in one step (see the top of this file); a request already
// gone is no failure, nor is a claimed request that cannot be removed (it keeps its claim name,
// which no pass reads, and a notice says so). Errors are those of the claim.
Status remove_answered_request(const HeldRequest& request, const RequestJudge& judge,
                               const Notices& notices);

// place_answer_file, then the request goes (remove_answered_request by the stamp of the read).
Status write_answer_file(const HeldRequest& request, BytesView answer,
                         const std::optional<platform::FileStamp>& read = std::nullopt,
                         const Notices& notices = {});

// The same for an answer as its request made it (box/answer_spool.hpp): one held in memory is
// written as above; one in its file is finished and that file (moved when it lies in the box,
// else copied there first) takes the place of NAME.OUT.
Status place_answer_file(const HeldRequest& request, AnswerSpool& answer);
Status write_answer_file(const HeldRequest& request, AnswerSpool& answer,
                         const std::optional<platform::FileStamp>& read = std::nullopt,
                         const Notices& notices = {});

// Renames the request to NAME.BAD (an older one goes first): the one move of a request aside,
// settle's and the recovery's of a committed request it cannot answer.
Status move_request_aside(const HeldRequest& request);

// What became of a request. The request object (core/request/box_request.hpp) says it once for
// every request a pass settles, through settle; nothing else answers, sets aside or removes a
// request of the box (the recovery sets aside through move_request_aside).
enum class Settlement {
  kAnswered,      // its answer takes the place of NAME.OUT and the request goes
  kRefused,       // not run at all, for `reason`: set aside as NAME.BAD
  kSetAside,      // a file of its own (`failed_path`) could not be made: set aside as NAME.BAD
  kUnanswerable,  // its answer's names cannot exist (answer_names_fit false): removed
};

struct RequestOutcome {
  Settlement settlement = Settlement::kAnswered;
  // kAnswered: the answer. kSetAside: the answer of a request that was carried out, kept as
  // NAME.BAD.ANS where the disk allows; none for a request set aside before it ran.
  AnswerSpool* answer = nullptr;
  std::optional<platform::FileStamp> read;  // the request file that was read
  std::string reason;                       // kRefused
  BoxPath failed_path;                      // kSetAside
  Error error;                              // kSetAside
};

// Settles the request as `outcome` says; never fails, what happened goes to `notices`. An answer
// that cannot be delivered sets its request aside as NAME.BAD with the answer as NAME.BAD.ANS
// where the disk allows (one notice), so that it is never taken as new. False when the request
// is still under its name (not even NAME.BAD could be made): the caller keeps it from being
// taken again.
bool settle(const HeldRequest& request, const RequestOutcome& outcome, const Notices& notices);

}  // namespace qor

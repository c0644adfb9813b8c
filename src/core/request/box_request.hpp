// One request of the box as a pass carries it, from the moment the pass takes it to the one
// settle that ends it. It owns what the request is in the box: its folder held from the box, the
// stamp of the file that was read, its transaction folder (opened and written only through a
// folder held from the box, checked in place before the save and the commit), its answer (the
// spool, the only answer type) and its name in the registry. Nothing else answers, sets aside or
// removes a request the pass took: every end goes through settle(), which says it once, and
// through box/answer_files.hpp's settle() below it, the one function that answers, sets aside or
// removes a request of the box and places the committed answer of a transaction folder (the box
// scan, the finish of a transaction folder and the recovery of a leftover folder go through that
// one too).
//
// What can become of it (RequestEnd): answered (the answer out as NAME.OUT, then the request
// goes; set aside with its answer when that fails), refused or set aside unrun (NAME.BAD), made
// unanswerable by its name (removed), waiting for room on the box's disk (nothing of it kept,
// undone first when its changes had been made), swapped while it ran (undone, nothing written),
// and committed, its answer delivered through the registry (or left there for the recovery of
// the next pass when the box refuses it, never set aside unanswered nor run again).
//
// Only a rollback that fails ends the pass (its error is settle's); a request that could be
// neither answered nor set aside is passed over by the intake until it changes, and one settled
// with a change kept but still under its name is kept as settled by the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/box/answer_files.hpp"
#include "core/box/answer_spool.hpp"
#include "core/box/request_intake.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/directive_answer.hpp"
#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_folder.hpp"
#include "platform/box_folder.hpp"
#include "shared/error.hpp"

namespace qor {

// What a pass did with a request: settled (gone from the box or kept from being taken again), or
// left in the box for a later look.
enum class Carried { kSettled, kSkipped };

// How a request ends.
enum class RequestEnd {
  kAnswered,      // its answer (the request's spool) goes out; `undone`: its changes were undone
  kRefused,       // unrun, set aside for `error`'s message
  kSetAside,      // unrun, set aside because `failed_path` could not be made (`error`)
  kUnanswerable,  // removed: its answer's names cannot exist
  kWaitsForRoom,  // nothing of it kept: it stays until the box's disk has room for `bytes`
  kTxnFailed,     // its transaction folder failed before anything changed (`error`); run
                  // again at the next pass when a client swapped the root as it was opened
  kUndoneWaits,   // its changes undone now; it waits for room for its answer (`error`)
  kSwapped,       // its folder was swapped while it ran: undone now, nothing written (`error`)
};

// How a request ends, with what that end needs.
struct RequestEnding {
  RequestEnd end = RequestEnd::kAnswered;
  Error error;
  BoxPath failed_path;      // kSetAside
  std::uint64_t bytes = 0;  // kWaitsForRoom
  bool undone = false;      // kAnswered, kSwapped: its changes were undone already

  static RequestEnding answered(bool undone) {
    RequestEnding ending;
    ending.undone = undone;
    return ending;
  }
  static RequestEnding because(RequestEnd end, Error error) {
    RequestEnding ending;
    ending.end = end;
    ending.error = std::move(error);
    return ending;
  }
  static RequestEnding refused(std::string reason) {
    return because(RequestEnd::kRefused, Error{std::move(reason)});
  }
  static RequestEnding set_aside(BoxPath failed_path, Error error) {
    RequestEnding ending = because(RequestEnd::kSetAside, std::move(error));
    ending.failed_path = std::move(failed_path);
    return ending;
  }
  static RequestEnding waits_for_room(std::uint64_t bytes, Error error) {
    RequestEnding ending = because(RequestEnd::kWaitsForRoom, std::move(error));
    ending.bytes = bytes;
    return ending;
  }
};

class BoxRequest {
 public:
  // The request whose folder `held` holds from the box, taken by the pass.
  BoxRequest(BasicDispatcher& dispatcher, RequestIntake& intake, HeldRequest held)
      : dispatcher_(&dispatcher), intake_(&intake), held_(std::move(held)) {}
  BoxRequest(const BoxRequest&) = delete;
  BoxRequest& operator=(const BoxRequest&) = delete;

  const HeldRequest& held() const { return held_; }
  BoxPath path() const { return held_.path(); }
  // The file that was read, and what its folder and answer take of the box's disk at the least.
  void read_as(const platform::FileStamp& read, std::uint64_t least_bytes);
  const std::optional<platform::FileStamp>& read() const { return read_; }

  // The request's transaction folder, named from what was read; the request is set aside when
  // its name cannot lead back to it.
  Result<const RequestTxn*> name_txn(BytesView content);
  const RequestTxn& txn() const { return *txn_; }
  // Begins its transaction folder and holds it from the box: the one place it is opened, at the
  // request's first change (the batch's hook) or the first piece of its answer on disk, so that a
  // request that changes nothing opens none. Once; a failure is kept and given again.
  Status open_txn();
  // The request may open its folder as it runs (it has lines that may change the base).
  void may_open_txn() { may_open_ = true; }
  bool has_txn_folder() const { return opening_ && opening_->opened(); }

  // Its answer, made once: in its transaction folder when it opened one, else in the box.
  AnswerSpool& make_answer(std::uint64_t limit, AnswerRoom room);
  AnswerSpool& answer() { return *answer_; }

  // Makes its changes durable with the answer kept before them, or undoes them. Nothing when the
  // request goes on to be answered (with `stopping` its answer when it was undone: the internal
  // error when the commit failed); a Carried when it was settled here.
  Result<std::optional<Carried>> commit_or_undo(std::optional<DirectiveAnswer>& stopping);

  // Ends the request as `outcome` says, once.
  Result<Carried> settle(const RequestEnding& outcome);

 private:
  Notices notices() const;
  const std::filesystem::path& data_dir() const;
  Status rollback_or_stop();
  bool txn_swapped() const;
  Carried wait_unrun(std::uint64_t bytes, const Error& error);
  bool settle_in_box(const RequestOutcome& outcome);
  bool set_aside(const BoxPath& failed_path, const Error& error, bool with_answer);
  Carried pass_over_unless(bool settled);
  void answer_directly(DirectiveAnswer answer);
  Result<Carried> commit_without_txn(const Error& error);
  Carried finish_failed(const FinishFailure& failure);
  Result<Carried> deliver(bool undone);
  // The folder held since it was opened (let go before it is removed: a held folder cannot be
  // removed on Windows); empty when none was opened. Only once the folder is named.
  std::optional<platform::BoxFolder>& txn_folder();

  BasicDispatcher* dispatcher_;
  RequestIntake* intake_;
  HeldRequest held_;
  std::optional<platform::FileStamp> read_;
  std::uint64_t least_bytes_ = 0;
  std::optional<RequestTxn> txn_;
  std::optional<TxnOpening> opening_;  // made with the name, opened at the first change
  bool may_open_ = false;
  std::optional<AnswerSpool> answer_;
};

}  // namespace qor

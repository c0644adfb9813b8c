#include "core/request/box_request.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/box/log_safe.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/directive_answer.hpp"
#include "core/messages.hpp"
#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_recovery.hpp"
#include "core/txn/txn_registry.hpp"
#include "platform/fs.hpp"

namespace qor {

void BoxRequest::read_as(const platform::FileStamp& read, std::uint64_t least_bytes) {
  read_ = read;
  least_bytes_ = least_bytes;
}

const std::filesystem::path& BoxRequest::data_dir() const { return dispatcher_->settings.data_dir; }

// The notices about the file that was read; before a read, about the file under its name now,
// so that a stuck file is told once and each new file under the name again.
Notices BoxRequest::notices() const {
  if (read_) return request_notices(*dispatcher_, held_.path(), read_);
  auto now = held_.folder.info(held_.name);
  return request_notices(*dispatcher_, held_.path(),
                         now ? std::optional(now->stamp()) : std::nullopt);
}

Result<const RequestTxn*> BoxRequest::name_txn(BytesView content) {
  auto txn = txn_dir_path(held_.box, held_.path(), content);
  if (!txn) return fail(txn.error());
  txn->request_file = read_;
  txn_ = std::move(*txn);
  opening_.emplace(*txn_, held_.box, data_dir());
  return &*txn_;
}

Status BoxRequest::open_txn() { return opening_->open(); }

// Whether what stands under the transaction root's name now shows a client's swap: no folder (a
// link, a file; the next txn_begin removes it), or a root where the folder made for the request
// is no longer. A folder that is still where it was made failed for the box's own reasons.
bool BoxRequest::txn_swapped() const {
  auto box = platform::BoxFolder::open(held_.box, {});
  if (!box) return false;
  auto root = box->info(kTxnRootName);
  if (!root) return false;
  if (root->type != platform::EntryType::kDirectory) return true;
  return txn_->made.known() && !hold_txn_folder(*txn_);
}

std::optional<platform::BoxFolder>& BoxRequest::txn_folder() { return opening_->held(); }

AnswerSpool& BoxRequest::make_answer(std::uint64_t limit, AnswerRoom room) {
  if (may_open_) {
    // The answer goes into the folder as it is made once past its hold (which opens the folder
    // when no change has yet), and a second time beside the request before the folder goes;
    // every write into the folder goes through a folder held anew from the box.
    answer_.emplace(AnswerSpool::InFolder{txn_->txn_dir / kTxnResponseFile,
                                          [this] { return opening_->hold(); }},
                    limit, std::move(room), 2);
  } else {
    answer_.emplace(AnswerSpool::InBox{held_.box}, limit, std::move(room));
  }
  return *answer_;
}

// After a rollback that failed the memory may follow neither the files of before the request
// nor those on disk: rollback_from_folder puts back what the folder still can and reads the index
// and the chart again. Only a rollback that fails ends the pass, since the base is then at stake;
// its folder stays for the next start.
Status BoxRequest::rollback_or_stop() {
  auto undone = batch_rollback(*dispatcher_, txn_->txn_dir);
  if (!undone) {
    if (auto reloaded = rollback_from_folder(*dispatcher_, txn_->txn_dir); !reloaded) {
      notices()(
          fmt::format("Транспорт: после неудачного отката запроса {} состояние "
                      "сервера не перечитано с диска: {}",
                      log_safe_path(txn_->request), log_safe(reloaded.error().message)));
    }
  }
  return undone;
}

// A request that found no room on the box's disk with nothing of it kept: it stays in the box,
// passed over until the disk has room for `bytes` of it, with one notice. A full disk is neither
// the client's fault nor the server's, so it is never answered as an error nor set aside.
Carried BoxRequest::wait_unrun(std::uint64_t bytes, const Error& error) {
  if (read_ && intake_->wait_for_room(held_.path(), *read_, bytes)) {
    notices()(
        fmt::format("Транспорт: запрос {} не исполнен: {} — запрос ждёт места на "
                    "диске box",
                    log_safe_path(held_.path()), log_safe(error.message)));
  }
  return Carried::kSkipped;
}

// The box's settle; a request carried out that is still under its name then (not even NAME.BAD
// could be made) is kept as settled by the registry, so that no pass takes this file as new and
// a committed change never runs twice. Gives whether the request left its name.
bool BoxRequest::settle_in_box(const RequestOutcome& outcome) {
  if (qor::settle(held_, outcome, notices())) return true;
  if (!outcome.read) return false;
  auto name = request_name_bytes(held_.box, held_.path());
  Status kept = name ? register_settled_request(data_dir(), *name, *outcome.read)
                     : Status(fail(name.error()));
  notices()(kept ? fmt::format("Транспорт: запрос {} отмечен разобранным: он не будет исполнен "
                               "повторно",
                               log_safe_path(held_.path()))
                 : fmt::format("Транспорт: запрос {} не отмечен разобранным: {}",
                               log_safe_path(held_.path()), log_safe(kept.error().message)));
  return false;
}

// Set aside because `failed_path` could not be made; with the answer of a request that was
// carried out kept beside it. One set aside before it ran is not kept as settled.
bool BoxRequest::set_aside(const BoxPath& failed_path, const Error& error, bool with_answer) {
  return settle_in_box(RequestOutcome{Settlement::kSetAside,
                                      with_answer ? &*answer_ : nullptr,
                                      with_answer ? read_ : std::nullopt,
                                      {},
                                      failed_path,
                                      error});
}

// A request that could not be settled unrun (not even NAME.BAD could be made) is passed over
// until it changes, so that its failure and its notices come once, not at every pass.
Carried BoxRequest::pass_over_unless(bool settled) {
  if (!settled) {
    if (auto now = held_.folder.info(held_.name)) (void)intake_->pass_over(path(), now->stamp());
  }
  return Carried::kSettled;
}

// `answer` alone beside the request, without its transaction folder.
void BoxRequest::answer_directly(DirectiveAnswer answer) {
  AnswerSpool direct;
  write_answer_bytes(std::move(answer), direct);
  (void)settle_in_box(RequestOutcome{Settlement::kAnswered, &direct, read_, {}, {}, {}});
}

Result<Carried> BoxRequest::settle(const RequestEnding& outcome) {
  switch (outcome.end) {
    case RequestEnd::kRefused:
      read_.reset();  // nothing of it ran: its notices are about the file there now
      return pass_over_unless(
          qor::settle(
              held_,
              RequestOutcome{
                  Settlement::kRefused, nullptr, std::nullopt, outcome.error.message, {}, {}},
              notices())
              .has_value());
    case RequestEnd::kSetAside:
      return pass_over_unless(set_aside(outcome.failed_path, outcome.error, false));
    case RequestEnd::kUnanswerable:
      return pass_over_unless(
          qor::settle(held_,
                      RequestOutcome{Settlement::kUnanswerable, nullptr, std::nullopt, {}, {}, {}},
                      notices())
              .has_value());
    case RequestEnd::kWaitsForRoom:
      if (has_txn_folder()) {
        txn_folder().reset();
        (void)txn_discard(txn_->txn_dir, data_dir());
      }
      return wait_unrun(outcome.bytes, outcome.error);
    case RequestEnd::kTxnFailed: {
      // On a box whose disk is full the request waits for room. A client who swapped the root
      // for a link, or moved the folder made for the request, while it was opened costs the
      // request its run alone: nothing of it was kept, and the next pass makes the root anew
      // and runs it. Otherwise (the box refuses the folder) that request alone is answered with
      // the internal error.
      const bool swapped = txn_swapped();
      txn_folder().reset();
      (void)txn_discard(txn_->txn_dir, data_dir());
      if (box_lacks_room(held_.box, least_bytes_, outcome.error) && read_) {
        return wait_unrun(least_bytes_, outcome.error);
      }
      if (swapped && read_) {
        notices()(
            fmt::format("Транспорт: каталог транзакции запроса {} подменён при его "
                        "создании: {} — запрос будет исполнен при следующем проходе",
                        log_safe_path(txn_->request), log_safe(outcome.error.message)));
        return Carried::kSkipped;
      }
      notices()(fmt::format("Транспорт: журнал запроса {} не создан: {} — запрос не исполнен",
                            log_safe_path(txn_->request), log_safe(outcome.error.message)));
      answer_directly(one_line_answer(std::string(kInternalError)));
      return Carried::kSettled;
    }
    case RequestEnd::kUndoneWaits: {
      // A change is never kept without its answer: undone, the request waits for room for it.
      txn_folder().reset();  // a held folder cannot be removed on Windows
      if (auto undone = rollback_or_stop(); !undone) return fail(undone.error());
      (void)txn_discard(txn_->txn_dir, data_dir());
      if (read_ && intake_->wait_for_room(txn_->request, *read_, answer_->size() * 2)) {
        notices()(
            fmt::format("Транспорт: ответ на запрос {} не сохранён: {} — изменения "
                        "отменены, запрос ждёт места на диске box",
                        log_safe_path(txn_->request), log_safe(outcome.error.message)));
      }
      return Carried::kSkipped;
    }
    case RequestEnd::kSwapped:
      // Its answer could only go where the swap leads: nothing of it is kept or written.
      txn_folder().reset();
      if (!outcome.undone) {
        if (auto undone = rollback_or_stop(); !undone) return fail(undone.error());
      }
      (void)txn_discard(txn_->txn_dir, data_dir());
      notices()(
          fmt::format("Транспорт: каталог запроса {} подменён во время его "
                      "исполнения: {} — изменения отменены, ответ не записан",
                      log_safe_path(txn_->request), log_safe(outcome.error.message)));
      return Carried::kSettled;
    case RequestEnd::kAnswered:
      return deliver(outcome.undone);
  }
  return Carried::kSettled;
}

Result<std::optional<Carried>> BoxRequest::commit_or_undo(
    std::optional<DirectiveAnswer>& stopping) {
  // A request settled here: the pass goes on with what its settle gave.
  const auto ended = [](Result<Carried> settled) -> Result<std::optional<Carried>> {
    if (!settled) return fail(settled.error());
    return *settled;
  };
  // A folder that could not be opened at the first change (the box's disk full) left that change
  // unmade: the request is undone and waits, or answers as one whose folder failed at its start.
  if (opening_ && opening_->failure()) {
    if (auto undone = rollback_or_stop(); !undone) return fail(undone.error());
    return ended(settle(RequestEnding::because(RequestEnd::kTxnFailed, *opening_->failure())));
  }
  if (stopping) {
    if (auto undone = rollback_or_stop(); !undone) return fail(undone.error());
    return std::nullopt;
  }
  Status in_place = held_.folder.in_place();
  if (in_place && has_txn_folder()) in_place = txn_folder()->in_place();
  if (!in_place) {
    return ended(settle(RequestEnding::because(RequestEnd::kSwapped, in_place.error())));
  }
  // The answer's room comes before the commit: the whole answer is in its file, on disk, and
  // STATE's committed text beside STATE, before any change is kept, so that what the request
  // writes into the box after its commit are renames.
  Status committed;
  if (has_txn_folder()) {
    if (auto kept = answer_->keep_in_file(true); !kept) {
      return ended(settle(RequestEnding::because(RequestEnd::kUndoneWaits, kept.error())));
    }
    committed = txn_prepare_commit(*txn_, *txn_folder());
    if (!committed && box_lacks_room(held_.box, least_bytes_, committed.error())) {
      return ended(settle(RequestEnding::because(RequestEnd::kUndoneWaits, committed.error())));
    }
    if (committed) committed = txn_keep_answer(*txn_, data_dir(), *answer_);
  }
  if (committed) committed = batch_commit(*dispatcher_);
  if (!committed) {
    // A change that could not be made durable (a full disk, a failed flush), or whose answer
    // could not be kept (a client wrote into it in the box), is taken back from the folder's
    // copies, and the request answers the internal error.
    if (auto undone = rollback_or_stop(); !undone) return fail(undone.error());
    notices()(
        fmt::format("Транспорт: изменения запроса {} не записаны: {} — они "
                    "отменены, запрос не исполнен",
                    log_safe_path(held_.path()), log_safe(committed.error().message)));
    stopping = one_line_answer(std::string(kInternalError));
  }
  return std::nullopt;
}

Result<Carried> BoxRequest::deliver(bool undone) {
  AnswerSpool& output = *answer_;
  // The stopping answer may be the piece that took the answer to disk and so opened the folder.
  if (opening_ && opening_->failure()) {
    return settle(RequestEnding::because(RequestEnd::kTxnFailed, *opening_->failure()));
  }
  if (!has_txn_folder()) {
    // Left in the box when it cannot be placed: the request decides below.
    auto written = qor::settle(
        held_, RequestOutcome{Settlement::kAnsweredOrLeft, &output, read_, {}, {}, {}}, notices());
    if (written) return Carried::kSettled;
    // A request that changed nothing runs again once there is room, rather than lose its answer
    // to a full disk.
    if (box_lacks_room(held_.box, least_bytes_ + output.size(), written.error())) {
      return wait_unrun(least_bytes_ + output.size(), written.error());
    }
    (void)set_aside(answer_sibling(path(), "OUT"), written.error(), true);
    return Carried::kSettled;
  }
  // A folder swapped since (for a link, or moved out of the box) takes nothing more: an undone
  // request's answer could only go where the swap leads, and a committed one goes out from the
  // answer kept beside the registry.
  Status in_place = txn_folder()->in_place();
  txn_folder()
      .reset();  // let go before the folder goes: a held folder cannot be removed on Windows
  if (!in_place) {
    if (undone) {
      RequestEnding swapped = RequestEnding::because(RequestEnd::kSwapped, in_place.error());
      swapped.undone = true;
      return settle(swapped);
    }
    // Its commit is put on record from the answer kept beside the registry before that answer
    // goes out, so that no later crash undoes a change its answer reported.
    return commit_without_txn(in_place.error());
  }
  if (auto saved = txn_save_response(*txn_, data_dir(), output); !saved) {
    // Nothing of an undone request is kept (a line that found the box's disk full among them):
    // it runs again once there is room, rather than lose its answer to the full disk.
    if (undone && box_lacks_room(held_.box, least_bytes_ + output.size(), saved.error())) {
      (void)txn_discard(txn_->txn_dir, data_dir());
      return wait_unrun(least_bytes_ + output.size(), saved.error());
    }
    return commit_without_txn(saved.error());
  }
  if (auto finished = txn_finish_saved(*txn_, data_dir(), output, notices()); !finished) {
    return finish_failed(finished.error());
  }
  return Carried::kSettled;
}

// The request's folder could not take its answer before its commit was registered (a client
// moved or removed it while the request ran): the commit is registered without the folder and the
// answer goes out as a committed folder's does, so that a crash before the folder's records go
// delivers that answer or finds it out, and never takes back the change it reports. A commit that
// cannot be registered either is none: the request's files are put back from the copies the
// registry keeps, and it answers the internal error.
Result<Carried> BoxRequest::commit_without_txn(const Error& error) {
  if (auto committed = txn_commit_without_folder(*txn_, data_dir(), *answer_); !committed) {
    if (auto undone = rollback_from_folder(*dispatcher_, txn_->txn_dir); !undone) {
      return fail(undone.error());
    }
    notices()(
        fmt::format("Транспорт: изменения запроса {} не записаны: {}; {} — они "
                    "отменены, запрос не исполнен",
                    log_safe_path(txn_->request), log_safe(error.message),
                    log_safe(committed.error().message)));
    (void)txn_discard(txn_->txn_dir, data_dir());
    answer_directly(one_line_answer(std::string(kInternalError)));
    return Carried::kSettled;
  }
  notices()(
      fmt::format("Транспорт: ответ на запрос {} не сохранён в его журнале: {} — "
                  "ответ выдан без журнала",
                  log_safe_path(txn_->request), log_safe(error.message)));
  take_kept_answer(*txn_, data_dir(), *answer_);
  if (auto finished = txn_finish_saved(*txn_, data_dir(), *answer_, notices()); !finished) {
    return finish_failed(finished.error());
  }
  return Carried::kSettled;
}

// The request committed and its answer is saved, but finishing the folder failed. Until the
// request is gone the committed folder stays: the recovery at the start of the next pass delivers
// the answer when it is not out yet, and takes the request away. Once the answer is out and the
// request gone, a folder that cannot be removed is set aside.
Carried BoxRequest::finish_failed(const FinishFailure& failure) {
  if (!platform::entry_exists(txn_->txn_dir)) {
    switch (failure.step) {
      case FinishStep::kDelivery:
        // Its commit is registered with the answer the data directory keeps: the recovery at the
        // start of the next pass delivers it, marked on its way out, so that a crash at any
        // point gives the answer once. One written here beside the request, before the records
        // go, would be written again by the recovery after a crash between the two.
        break;
      case FinishStep::kRequestRemoval:
        // Answered, but with its folder gone nothing else keeps it from running twice.
        (void)set_aside(txn_->request, failure.error, true);
        return Carried::kSettled;
      case FinishStep::kFolderDrop:
        return Carried::kSettled;  // its records go when recovery prunes the registry
    }
  }
  if (failure.step == FinishStep::kFolderDrop) {
    set_txn_aside_for(
        data_dir(), txn_->txn_dir,
        fmt::format("ответ выдан, но папку не удалось удалить: {}", failure.error.message),
        notices());
    return Carried::kSettled;
  }
  if (failure.step == FinishStep::kRequestRemoval) {
    notices()(
        fmt::format("Транспорт: ответ на запрос {} выдан, но запрос не убран: {} "
                    "— его уберёт следующий проход",
                    log_safe_path(txn_->request), log_safe(failure.error.message)));
    return Carried::kSkipped;
  }
  notices()(
      fmt::format("Транспорт: ответ на запрос {} не выдан: {} — он будет выдан "
                  "из журнала запроса при следующем проходе",
                  log_safe_path(txn_->request), log_safe(failure.error.message)));
  return Carried::kSkipped;
}

}  // namespace qor

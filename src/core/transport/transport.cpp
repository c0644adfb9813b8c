#include "core/transport/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "core/box/answer_files.hpp"
#include "core/box/answer_spool.hpp"
#include "core/box/box_scan.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/log_safe.hpp"
#include "core/box/request_header.hpp"
#include "core/box/request_intake.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/run_environment.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/dispatcher/request_run.hpp"
#include "core/messages.hpp"
#include "core/transport/answer_room.hpp"
#include "core/transport/request_lines.hpp"
#include "core/transport/run_lines.hpp"
#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_recovery.hpp"
#include "platform/disk_space.hpp"
#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "platform/path_text.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/run/run_limits.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

enum class Outcome { kSettled, kSkipped };

// Walks of one pass at most: each goes past the files the ones before it set aside.
constexpr std::size_t kMostWalksPerPass = 8;

struct PassState {
  // Whether the box's transaction root may hold a folder. The recovery at the start of a pass
  // settles every folder, so no request needs to look for a leftover folder of its own until
  // this pass opens one; a folder that a client makes meanwhile is settled by the next pass.
  bool txn_root_may_exist = true;
  // Committed requests that could be neither answered nor set aside: passed over while unchanged.
  std::vector<SettledRequest> settled;
  RequestIntake* intake = nullptr;
  // Requests taken (run, or answered unrun for their first line), due within the pass or waiting
  // only for room on the disk: what a pass's places count.
  std::size_t taken = 0;
  // Requests that wait only for their quiet interval, with the time it ends.
  std::vector<std::pair<BoxPath, std::int64_t>> quiet;
};

// The request time of the log: local time with an offset that is recomputed at most once a
// minute, as for every other local time of the server.
platform::DateTime local_time_of(platform::UtcTime time) {
  static LocalOffsetCache cache;
  const std::int64_t offset =
      cache.offset(time.seconds, platform::monotonic_ns(), platform::local_offset_seconds);
  platform::DateTime local =
      platform::utc_to_date_time(platform::UtcTime{time.seconds + offset, time.nanoseconds});
  return local;
}

// A name from the file system as text: bytes that do not form UTF-8 become U+FFFD.
std::string name_as_text(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t pos = 0; pos < raw.size();) utf8_append(utf8_next(raw, pos), text);
  return text;
}

std::string client_name(const BoxPath& request) {
  std::string name = platform::path_text(request.filename());
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name_as_text(name);
}

// The notices about the held request read as the file `read` (log_request_notice); without
// `read`, about the file under its name now, so that a stuck file is told once and each new file
// under the name again.
Reporter notices_about(BasicDispatcher& dispatcher, const HeldRequest& held,
                       const std::optional<platform::FileStamp>& read) {
  if (read) return request_notices(dispatcher, held.path(), read);
  auto now = held.folder.info(held.name);
  return request_notices(dispatcher, held.path(), now ? std::optional(now->stamp()) : std::nullopt);
}

// LATER: one request object (src/core/request/) owns the held folder, the transaction folder, the
// answer and the registry id and settles the request once; these wrappers go with it.
// Settles a request that was carried out; one still under its name then (not even NAME.BAD
// could be made) is kept as settled by the registry, so that no pass takes this file as new and a
// committed change never runs twice.
// Gives whether the request left its name.
bool settle_carried_out(BasicDispatcher& dispatcher, const HeldRequest& held,
                        const RequestOutcome& outcome) {
  if (settle(held, outcome, notices_about(dispatcher, held, outcome.read))) return true;
  if (!outcome.read) return false;
  const platform::FileStamp& read = *outcome.read;
  auto name = request_name_bytes(held.box, held.path());
  Status kept = name ? register_settled_request(dispatcher.settings.data_dir, *name, read)
                     : Status(fail(name.error()));
  log_request_notice(
      dispatcher, held.path(), read,
      kept ? fmt::format("Транспорт: запрос {} отмечен разобранным: он не будет исполнен повторно",
                         log_safe_path(held.path()))
           : fmt::format("Транспорт: запрос {} не отмечен разобранным: {}",
                         log_safe_path(held.path()), log_safe(kept.error().message)));
  return false;
}

// The answer written beside the request without its transaction folder, the request removed;
// quarantined when even that fails.
void answer_directly(BasicDispatcher& dispatcher, const HeldRequest& held, AnswerSpool& answer,
                     const std::optional<platform::FileStamp>& read) {
  (void)settle_carried_out(dispatcher, held,
                           RequestOutcome{Settlement::kAnswered, &answer, read, {}, {}, {}});
}

// Gives whether the request left its name.
bool refuse(BasicDispatcher& dispatcher, const HeldRequest& held, std::string reason) {
  return settle(
      held, RequestOutcome{Settlement::kRefused, nullptr, std::nullopt, std::move(reason), {}, {}},
      notices_about(dispatcher, held, std::nullopt));
}

// Set aside because `failed_path` could not be made; `answer` is the answer of a request that was
// carried out (the file `read`), kept beside it.
bool set_aside(BasicDispatcher& dispatcher, const HeldRequest& held, const BoxPath& failed_path,
               const Error& error, AnswerSpool* answer = nullptr,
               const std::optional<platform::FileStamp>& read = std::nullopt) {
  // Without `read` (a request set aside before it ran) nothing is kept as settled.
  return settle_carried_out(
      dispatcher, held,
      RequestOutcome{Settlement::kSetAside, answer, read, {}, failed_path, error});
}

// A request that found no room on the box's disk before anything of it ran (the probe of its
// answer, its transaction folder): it stays in the box, passed over until the disk has room for
// `bytes` of it, with one notice. A full disk is neither the client's fault nor the server's, so
// it is never answered as an error nor set aside.
Outcome wait_unrun(BasicDispatcher& dispatcher, PassState& pass, const BoxPath& path,
                   const platform::FileStamp& read, std::uint64_t bytes, const Error& error) {
  if (pass.intake->wait_for_room(path, read, bytes)) {
    log_request_notice(dispatcher, path, read,
                       fmt::format("Транспорт: запрос {} не исполнен: {} — запрос ждёт места на "
                                   "диске box",
                                   log_safe_path(path), log_safe(error.message)));
  }
  return Outcome::kSkipped;
}

// The request's own transaction folder failed before anything of the base changed. On a box
// whose disk is full the request waits for room; otherwise (a client removed the folder) that
// request alone is answered with the internal error.
Outcome answer_txn_failure(BasicDispatcher& dispatcher, PassState& pass, const HeldRequest& held,
                           const RequestTxn& txn, std::uint64_t bytes, const Error& error) {
  if (box_lacks_room(held.box, bytes, error) && txn.request_file) {
    (void)txn_discard(txn.txn_dir, dispatcher.settings.data_dir);
    return wait_unrun(dispatcher, pass, txn.request, *txn.request_file, bytes, error);
  }
  log_request_notice(dispatcher, txn.request, txn.request_file,
                     fmt::format("Транспорт: журнал запроса {} не создан: {} — запрос не исполнен",
                                 log_safe_path(txn.request), log_safe(error.message)));
  (void)txn_discard(txn.txn_dir, dispatcher.settings.data_dir);
  AnswerSpool answer;
  write_answer_bytes(one_line_answer(std::string(kInternalError)), answer);
  answer_directly(dispatcher, held, answer, txn.request_file);
  return Outcome::kSettled;
}

// After a rollback that failed the memory may follow neither the files of before the request
// nor those on disk: with the batch gone, rollback_from_folder puts back what the folder still
// can and reads the index and the chart again from disk. A failure here is logged; the failed
// rollback stays the outcome either way.
void reload_after_failed_rollback(BasicDispatcher& dispatcher, const RequestTxn& txn) {
  if (auto reloaded = rollback_from_folder(dispatcher, txn.txn_dir); !reloaded) {
    log_request_notice(dispatcher, txn.request, txn.request_file,
                       fmt::format("Транспорт: после неудачного отката запроса {} состояние "
                                   "сервера не перечитано с диска: {}",
                                   log_safe_path(txn.request), log_safe(reloaded.error().message)));
  }
}

// Puts the data files back from the request's folder. Only a rollback that fails ends the pass,
// since the base is then at stake; its folder stays, so that the next start rolls it back, and
// its error is what the pass ends with.
Status rollback_or_stop(BasicDispatcher& dispatcher, const RequestTxn& txn) {
  auto undone = batch_rollback(dispatcher, txn.txn_dir);
  if (!undone) reload_after_failed_rollback(dispatcher, txn);
  return undone;
}

// The request committed and its answer is saved, but finishing the folder failed. Until the
// request is gone the committed folder stays: the recovery at the start of the next pass delivers
// the answer when it is not out yet, and takes the request away. Once the answer is out and the
// request gone, a folder that cannot be removed is set aside.
Outcome finish_failed(BasicDispatcher& dispatcher, const HeldRequest& held, const RequestTxn& txn,
                      AnswerSpool& answer, const FinishFailure& failure) {
  if (!platform::entry_exists(txn.txn_dir)) {
    switch (failure.step) {
      case FinishStep::kDelivery:
        // Its commit is registered with the answer the data directory keeps: the recovery at the
        // start of the next pass delivers it, marked on its way out, so that a crash at any
        // point gives the answer once. One written here beside the request, before the records
        // go, would be written again by the recovery after a crash between the two.
        break;
      case FinishStep::kRequestRemoval:
        // Answered, but with its folder gone nothing else keeps it from running twice.
        set_aside(dispatcher, held, txn.request, failure.error, &answer, txn.request_file);
        return Outcome::kSettled;
      case FinishStep::kFolderDrop:
        return Outcome::kSettled;  // its records go when recovery prunes the registry
    }
  }
  if (failure.step == FinishStep::kFolderDrop) {
    set_txn_aside_for(
        dispatcher.settings.data_dir, txn.txn_dir,
        fmt::format("ответ выдан, но папку не удалось удалить: {}", failure.error.message),
        request_notices(dispatcher, txn.request, txn.request_file));
    return Outcome::kSettled;
  }
  if (failure.step == FinishStep::kRequestRemoval) {
    log_request_notice(dispatcher, txn.request, txn.request_file,
                       fmt::format("Транспорт: ответ на запрос {} выдан, но запрос не убран: {} "
                                   "— его уберёт следующий проход",
                                   log_safe_path(txn.request), log_safe(failure.error.message)));
    return Outcome::kSkipped;
  }
  log_request_notice(dispatcher, txn.request, txn.request_file,
                     fmt::format("Транспорт: ответ на запрос {} не выдан: {} — он будет выдан "
                                 "из журнала запроса при следующем проходе",
                                 log_safe_path(txn.request), log_safe(failure.error.message)));
  return Outcome::kSkipped;
}

// The request's folder could not take its answer before its commit was registered (a client
// moved or removed it while the request ran): the commit is registered without the folder and the
// answer goes out as a committed folder's does, so that a crash before the folder's records go
// delivers that answer or finds it out, and never takes back the change it reports. A commit that
// cannot be registered either is none: the request's files are put back from the copies the
// registry keeps, and it answers the internal error.
Result<Outcome> commit_without_txn(BasicDispatcher& dispatcher, const HeldRequest& held,
                                   const RequestTxn& txn, AnswerSpool& answer, const Error& error) {
  const std::filesystem::path& data_dir = dispatcher.settings.data_dir;
  if (auto committed = txn_commit_without_folder(txn, data_dir, answer); !committed) {
    if (auto undone = rollback_from_folder(dispatcher, txn.txn_dir); !undone) {
      return fail(undone.error());
    }
    log_request_notice(dispatcher, txn.request, txn.request_file,
                       fmt::format("Транспорт: изменения запроса {} не записаны: {}; {} — они "
                                   "отменены, запрос не исполнен",
                                   log_safe_path(txn.request), log_safe(error.message),
                                   log_safe(committed.error().message)));
    (void)txn_discard(txn.txn_dir, data_dir);
    AnswerSpool internal;
    write_answer_bytes(one_line_answer(std::string(kInternalError)), internal);
    answer_directly(dispatcher, held, internal, txn.request_file);
    return Outcome::kSettled;
  }
  log_request_notice(dispatcher, txn.request, txn.request_file,
                     fmt::format("Транспорт: ответ на запрос {} не сохранён в его журнале: {} — "
                                 "ответ выдан без журнала",
                                 log_safe_path(txn.request), log_safe(error.message)));
  take_kept_answer(txn, data_dir, answer);
  if (auto finished = txn_finish_saved(txn, data_dir, answer,
                                       request_notices(dispatcher, txn.request, txn.request_file));
      !finished) {
    return finish_failed(dispatcher, held, txn, answer, finished.error());
  }
  return Outcome::kSettled;
}

// The request's folder was swapped (for a link, or moved out of the box) while it ran: nothing
// of it is kept and nothing is written, since its answer could only go where the swap leads.
Result<Outcome> undo_swapped(BasicDispatcher& dispatcher, const RequestTxn& txn,
                             const Error& error) {
  if (auto undone = rollback_or_stop(dispatcher, txn); !undone) return fail(undone.error());
  (void)txn_discard(txn.txn_dir, dispatcher.settings.data_dir);
  log_request_notice(dispatcher, txn.request, txn.request_file,
                     fmt::format("Транспорт: каталог запроса {} подменён во время его "
                                 "исполнения: {} — изменения отменены, ответ не записан",
                                 log_safe_path(txn.request), log_safe(error.message)));
  return Outcome::kSettled;
}

// The answer of a changing request could not be saved before its commit (the box's disk is
// full): the request is undone and stays in the box, passed over until the disk has room for its
// answer, with one notice; a change is never kept without its answer.
Result<Outcome> wait_for_room(BasicDispatcher& dispatcher, PassState& pass, const RequestTxn& txn,
                              std::uint64_t answer_bytes, const Error& error) {
  if (auto undone = rollback_or_stop(dispatcher, txn); !undone) return fail(undone.error());
  (void)txn_discard(txn.txn_dir, dispatcher.settings.data_dir);
  if (txn.request_file &&
      pass.intake->wait_for_room(txn.request, *txn.request_file, answer_bytes * 2)) {
    log_request_notice(dispatcher, txn.request, txn.request_file,
                       fmt::format("Транспорт: ответ на запрос {} не сохранён: {} — изменения "
                                   "отменены, запрос ждёт места на диске box",
                                   log_safe_path(txn.request), log_safe(error.message)));
  }
  return Outcome::kSkipped;
}

// A request that could not be settled unrun (not even NAME.BAD could be made) is passed over
// until it changes, so that its failure and its notices come once, not at every pass.
void pass_over_unsettled(PassState& pass, const HeldRequest& held, bool settled) {
  if (settled) return;
  if (auto now = held.folder.info(held.name))
    (void)pass.intake->pass_over(held.path(), now->stamp());
}

Result<Outcome> carry_request(BasicDispatcher& dispatcher, const BoxPath& box, const BoxPath& path,
                              PassState& pass) {
  // Everything is read and written in the request's folder as the box reaches it now, with no
  // link on the way, whatever the length of its path; a folder swapped since the walk found the
  // request takes nothing.
  auto held = hold_request(box, path);
  if (!held) return Outcome::kSkipped;
  if (pass.intake->remembers_passed(path)) {
    auto now = held->folder.info(held->name);
    if (!now || pass.intake->passed_over(path, now->stamp())) return Outcome::kSkipped;
  }
  // The metadata comes from the file that was read, so a request that goes meanwhile cannot
  // make the pass fail.
  auto read = pass.intake->read(held->folder, held->name, path, kMaxRequestBytes,
                                first_line_first(dispatcher.knowledge.users));
  if (!read && read.error().kind != ErrorKind::kInvalidData) return Outcome::kSkipped;
  if (!read) {
    // Larger than any request, or not a file that can be read without waiting on it.
    pass_over_unsettled(pass, *held, refuse(dispatcher, *held, read.error().message));
    return Outcome::kSettled;
  }
  if (read->intake == Intake::kSetAside) {
    pass_over_unsettled(pass, *held, refuse(dispatcher, *held, read->set_aside));
    return Outcome::kSettled;
  }
  if (read->intake == Intake::kQuiet) {
    // Taken at the end of its interval, within this pass: it holds its place.
    pass.quiet.emplace_back(path, read->quiet_at_ns);
    ++pass.taken;
  }
  if (read->intake != Intake::kTake) return Outcome::kSkipped;
  const platform::FileInfo& info = read->info;
  const Bytes& content = read->content;
  if (pass.intake->waits_for_room(path, info.stamp())) {
    ++pass.taken;  // a request that runs once the disk has room
    return Outcome::kSkipped;
  }
  if (info.links > 1) {
    // Another name of the same file may be a data file: nothing is run or written for it.
    pass_over_unsettled(
        pass, *held,
        refuse(dispatcher, *held, "у файла запроса есть другие имена (жёсткие ссылки)"));
    return Outcome::kSettled;
  }
  if (!answer_names_fit(path)) {
    pass_over_unsettled(
        pass, *held,
        settle(*held, RequestOutcome{Settlement::kUnanswerable, nullptr, std::nullopt, {}, {}, {}},
               notices_about(dispatcher, *held, info.stamp())));
    return Outcome::kSettled;
  }
  const platform::DateTime request_time = local_time_of(info.modified);

  auto txn = txn_dir_path(box, path, content);
  if (!txn) {
    pass_over_unsettled(pass, *held, set_aside(dispatcher, *held, path, txn.error()));
    return Outcome::kSettled;
  }
  txn->request_file = info.stamp();
  if (is_settled_request(pass.settled, txn->name, info.stamp())) return Outcome::kSkipped;
  if (pass.txn_root_may_exist && platform::exists(txn->txn_dir)) {
    auto leftover = settle_request_leftover(dispatcher, *txn);
    if (!leftover) return fail(leftover.error());
    if (*leftover == LeftoverOutcome::kAnswered) return Outcome::kSettled;
    if (*leftover == LeftoverOutcome::kWaiting) {
      ++pass.taken;  // answered once the disk has room
      return Outcome::kSkipped;
    }
  }

  // What the request's folder and answer take of the box's disk at the least.
  const std::uint64_t least_bytes = content.size() + kAnswerBeforeReserve;
  if (auto probe = probe_answer_file(*held); !probe) {
    if (box_lacks_room(box, least_bytes, probe.error())) {
      return wait_unrun(dispatcher, pass, path, info.stamp(), least_bytes, probe.error());
    }
    pass_over_unsettled(pass, *held,
                        set_aside(dispatcher, *held, answer_sibling(path, "ANS"), probe.error()));
    return Outcome::kSettled;
  }
  ++pass.taken;
  // The scans of its runs leave it to the transport, which answers it once.
  const HeldFromScans held_here(dispatcher.services.box_scanner, path);

  const DirectiveTable directives = directive_table();
  const RequestLines lines(directives, content, dispatcher.knowledge.users, client_name(path));
  RequestRun run = new_request_run(dispatcher);
  const RequestNeeds needs = request_needs(directives, lines, [&dispatcher] {
    return dispatcher.services.box_scanner && dispatcher.services.box_scanner->stop.is_set();
  });
  // The request's transaction folder, held from the box as its own folder is: checked in place
  // before the save and the commit. Everything written into it (REQUEST, FILES, the spool,
  // STATE and its temporary) goes through a folder held from the box while it is this one.
  // It is opened at the request's first change (or the first piece of its answer on disk): a
  // request that changes nothing is answered as a reading one is.
  TxnOpening opening(*txn, box, dispatcher.settings.data_dir);
  std::optional<platform::BoxFolder>& txn_held = opening.held();
  if (needs.opens_txn) pass.txn_root_may_exist = true;
  // An open batch here is a fault of the server, not of the request.
  if (dispatcher.batch) return fail(std::string("Предыдущая пачка не завершена"));
  if (auto begun = batch_begin(dispatcher, txn->txn_dir, needs.opens_txn, needs.changes_accounts,
                               [&opening] { return opening.open(); });
      !begun) {
    return answer_txn_failure(dispatcher, pass, *held, *txn, least_bytes, begun.error());
  }

  // The answer of a request with a folder goes there as it is made, and is written a second time
  // beside the request before the folder goes.
  const RunLimits& limits = dispatcher.settings.program_limits;
  AnswerSpool output =
      needs.opens_txn ? AnswerSpool(AnswerSpool::InFolder{txn->txn_dir / kTxnResponseFile,
                                                          [&opening] { return opening.hold(); }},
                                    limits.answer_bytes, answer_room(box, limits, &run), 2)
                      : AnswerSpool(AnswerSpool::InBox{box}, limits.answer_bytes,
                                    answer_room(box, limits, &run));
  run.answer = &output;
  std::optional<DirectiveAnswer> stopping =
      needs.stopped ? one_line_answer(std::string(kRequestInterrupted))
                    : run_lines(dispatcher, directives, lines, request_time, run, output,
                                reading_answer_room(box, limits, &run));
  // A folder that could not be opened at the first change (the box's disk full) left that change
  // unmade: the request is undone and waits, or answers as one whose folder failed at its start.
  if (opening.failure()) {
    if (auto undone = rollback_or_stop(dispatcher, *txn); !undone) return fail(undone.error());
    return answer_txn_failure(dispatcher, pass, *held, *txn, least_bytes, *opening.failure());
  }
  if (!stopping) {
    Status in_place = held->folder.in_place();
    if (in_place && txn_held) in_place = txn_held->in_place();
    if (!in_place) {
      txn_held.reset();  // a held folder cannot be removed on Windows
      return undo_swapped(dispatcher, *txn, in_place.error());
    }
    // The answer's room comes before the commit: the whole answer is in its file, on disk, and
    // STATE's committed text beside STATE, before any change is kept, so that what the request
    // writes into the box after its commit are renames.
    if (opening.opened()) {
      if (auto kept = output.keep_in_file(true); !kept) {
        txn_held.reset();
        return wait_for_room(dispatcher, pass, *txn, output.size(), kept.error());
      }
    }
    Status committed = opening.opened() ? txn_prepare_commit(*txn, *txn_held) : Status{};
    if (!committed && box_lacks_room(box, least_bytes, committed.error())) {
      txn_held.reset();
      return wait_for_room(dispatcher, pass, *txn, output.size(), committed.error());
    }
    if (committed && opening.opened()) {
      committed = txn_keep_answer(*txn, dispatcher.settings.data_dir, output);
    }
    if (committed) committed = batch_commit(dispatcher);
    if (!committed) {
      // A change that could not be made durable (a full disk, a failed flush), or whose answer
      // could not be kept (a client wrote into it in the box), is taken back from the folder's
      // copies, and the request answers the internal error.
      if (auto undone = rollback_or_stop(dispatcher, *txn); !undone) return fail(undone.error());
      log_request_notice(dispatcher, path, info.stamp(),
                         fmt::format("Транспорт: изменения запроса {} не записаны: {} — они "
                                     "отменены, запрос не исполнен",
                                     log_safe_path(path), log_safe(committed.error().message)));
      stopping = one_line_answer(std::string(kInternalError));
    }
  } else if (auto undone = rollback_or_stop(dispatcher, *txn); !undone) {
    return fail(undone.error());
  }
  const bool undone = stopping.has_value();
  if (stopping) {
    // The stopping answer alone is the request's, with the lines it handed on as it ran.
    if (stopping->handed_from) {
      (void)output.keep_from(*stopping->handed_from);
    } else {
      output.clear();
    }
    write_answer_bytes(std::move(*stopping), output);
  }

  // The stopping answer may be the piece that takes the answer to disk and so opens the folder.
  if (opening.failure()) {
    return answer_txn_failure(dispatcher, pass, *held, *txn, least_bytes, *opening.failure());
  }
  if (!opening.opened()) {
    auto written = write_answer_file(*held, output, info.stamp(),
                                     notices_about(dispatcher, *held, info.stamp()));
    if (written) return Outcome::kSettled;
    // A request that changed nothing runs again once there is room, rather than lose its answer
    // to a full disk.
    if (box_lacks_room(box, least_bytes + output.size(), written.error())) {
      return wait_unrun(dispatcher, pass, path, info.stamp(), least_bytes + output.size(),
                        written.error());
    }
    (void)set_aside(dispatcher, *held, answer_sibling(path, "OUT"), written.error(), &output,
                    info.stamp());
    return Outcome::kSettled;
  }
  // A folder swapped since (for a link, or moved out of the box) takes nothing more: an undone
  // request's answer could only go where the swap leads, and a committed one goes out from the
  // answer kept beside the registry.
  Status txn_in_place = txn_held->in_place();
  txn_held.reset();  // let go before the folder goes: a held folder cannot be removed on Windows
  if (auto& in_place = txn_in_place; !in_place) {
    if (undone) {
      (void)txn_discard(txn->txn_dir, dispatcher.settings.data_dir);
      log_request_notice(dispatcher, path, info.stamp(),
                         fmt::format("Транспорт: каталог запроса {} подменён во время его "
                                     "исполнения: {} — изменения отменены, ответ не записан",
                                     log_safe_path(path), log_safe(in_place.error().message)));
      return Outcome::kSettled;
    }
    // Its commit is put on record from the answer kept beside the registry before that answer
    // goes out, so that no later crash undoes a change its answer reported.
    return commit_without_txn(dispatcher, *held, *txn, output, in_place.error());
  }
  if (auto saved = txn_save_response(*txn, dispatcher.settings.data_dir, output); !saved) {
    // Nothing of an undone request is kept (a line that found the box's disk full among them):
    // it runs again once there is room, rather than lose its answer to the full disk.
    if (undone && box_lacks_room(box, least_bytes + output.size(), saved.error())) {
      (void)txn_discard(txn->txn_dir, dispatcher.settings.data_dir);
      return wait_unrun(dispatcher, pass, path, info.stamp(), least_bytes + output.size(),
                        saved.error());
    }
    return commit_without_txn(dispatcher, *held, *txn, output, saved.error());
  }
  if (auto finished = txn_finish_saved(*txn, dispatcher.settings.data_dir, output,
                                       notices_about(dispatcher, *held, info.stamp()));
      !finished) {
    return finish_failed(dispatcher, *held, *txn, output, finished.error());
  }
  return Outcome::kSettled;
}

// How far above its mark a settled request may leave the process before the allocator's free
// memory is handed back.
constexpr std::uint64_t kGiveBackAfterGrowth = std::uint64_t{32} << 20;

// Hands the allocator's free memory back to the system (platform::trim_memory) when a request
// is settled and the process stands more than kGiveBackAfterGrowth above its mark: the resident
// size before the first request, after the last hand-back, or the lowest seen after a request
// since. What a client's large program took (its lines, the compiled program, its arrays and
// texts) is free once the request is settled, but the allocator would keep it for the server's
// life, and requests that each grow a little would add up. A look at the resident size costs
// some microseconds a request; the trim, a few milliseconds over a large heap, is made only
// after such growth. A trim that fails changes nothing and is not reported.
class MemoryGiveBack {
 public:
  explicit MemoryGiveBack(std::uint64_t& mark) : mark_(mark) {
    if (mark_ == 0) mark_ = platform::resident_bytes().value_or(0);
  }
  ~MemoryGiveBack() {
    const std::optional<std::uint64_t> now = platform::resident_bytes();
    if (!now) return;
    if (*now <= mark_ + kGiveBackAfterGrowth) {
      mark_ = std::min(mark_, *now);
      return;
    }
    (void)platform::trim_memory();
    mark_ = platform::resident_bytes().value_or(*now);
  }
  MemoryGiveBack(const MemoryGiveBack&) = delete;
  MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;

 private:
  std::uint64_t& mark_;
};

}  // namespace

Result<std::size_t> transport_round(BasicDispatcher& dispatcher, const BoxPath& box,
                                    RequestIntake& intake, PassLooks& looks) {
  set_box_dir(dispatcher.settings, box);
  const TxnNoticeSink sink = throttled_notices(dispatcher);
  PassState pass;
  if (auto recovered = recover_all_txns(box, dispatcher.settings.data_dir, sink, &pass.settled);
      !recovered) {
    return fail(recovered.error());
  }
  // A recovery that succeeded has settled every folder of the transaction root but those whose
  // answer waits for room on the box's disk: then the root stays.
  pass.txn_root_may_exist = platform::entry_exists(box / kTxnRootName);
  pass.intake = &intake;
  const Reporter reporter = [&dispatcher](const std::string& notice) {
    log_box_notice(dispatcher, notice);
  };
  std::size_t settled = 0;
  std::size_t listed = 0;
  std::vector<BoxPath> left;  // looked at again by the next pass without a walk
  const auto carry = [&](const BoxPath& path) -> Status {
    const MemoryGiveBack give_back(dispatcher.services.resident_mark);
    auto outcome = carry_request(dispatcher, box, path, pass);
    if (!outcome) return fail(outcome.error());
    if (*outcome != Outcome::kSettled) {
      left.push_back(path);
      return {};
    }
    ++settled;
    if (dispatcher.services.pending_callback)
      dispatcher.services.pending_callback(listed > settled ? listed - settled : 0);
    return {};
  };
  // A stop ends the pass between requests: what is left waits in the box, and the server
  // ends within one request's time (a client's program is bounded) however many are queued.
  const auto stopping = [&] {
    return dispatcher.services.box_scanner && dispatcher.services.box_scanner->stop.is_set();
  };
  // What changed, what the last pass left and a slice of a walk (box/box_walk.hpp). Places go to
  // the requests taken: what the intake holds back takes none, and while files set aside or
  // passed over left some, the pass takes again, its walk going on where it stopped.
  HeldBackWalk walk(intake);
  for (std::size_t takes = 0; takes < kMostWalksPerPass; ++takes) {
    const std::size_t places = kRequestsPerPass - std::min(pass.taken, kRequestsPerPass);
    auto chosen = looks.take(box, intake, reporter, walk.skip(), places, takes > 0);
    if (!chosen) return fail(chosen.error());
    const std::vector<BoxPath> found = std::move(*chosen);
    listed += found.size();
    if (dispatcher.services.pending_callback) {
      dispatcher.services.pending_callback(listed > settled ? listed - settled : 0);
    }
    if (takes == 0) {
      intake.keep_only(walk.present_with(found));
      intake.ask_room([room = answer_room(box, dispatcher.settings.program_limits, nullptr)](
                          std::uint64_t bytes) { return !room(bytes); });
    }
    for (const BoxPath& path : found) {
      if (stopping()) break;
      walk.looked_at(path);
      if (auto carried = carry(path); !carried) return fail(carried.error());
    }
    if (found.size() < places || pass.taken >= kRequestsPerPass || stopping()) break;
  }
  // Requests of which nothing is known but their time are read once more when their quiet
  // interval ends, in this pass, so that a single pass (--once) answers them too. The wait is
  // never longer than the interval; one that changed meanwhile waits for a later pass.
  if (!pass.quiet.empty() && !stopping()) {
    std::int64_t until = 0;
    for (const auto& [path, at] : pass.quiet) until = std::max(until, at);
    const std::int64_t left_ms = (until - platform::monotonic_ns() + 999'999) / 1'000'000;
    if (left_ms > 0) platform::sleep_ms(std::min<std::int64_t>(left_ms, kQuietInterval.count()));
    const auto quiet = std::move(pass.quiet);
    pass.quiet.clear();
    for (const auto& [path, at] : quiet) {
      if (stopping()) break;
      if (auto carried = carry(path); !carried) return fail(carried.error());
    }
  }
  // Only set aside here, once they waited too long; read once their writer is done.
  for (const BoxPath& path : walk.waiting()) {
    if (stopping()) break;
    if (auto carried = carry(path); !carried) return fail(carried.error());
  }
  looks.look_again(std::move(left));
  return settled;
}

Result<std::size_t> transport_round(BasicDispatcher& dispatcher, const BoxPath& box) {
  RequestIntake intake;
  PassLooks looks;
  return transport_round(dispatcher, box, intake, looks);
}

}  // namespace qor

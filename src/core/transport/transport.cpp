#include "core/transport/transport.hpp"

#include <algorithm>
#include <utility>

#include "core/box/answer_spool.hpp"
#include "core/box/box_scan.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/dispatcher/request_run.hpp"
#include "core/messages.hpp"
#include "core/request/box_request.hpp"
#include "core/transport/answer_room.hpp"
#include "core/transport/memory_give_back.hpp"
#include "core/transport/request_lines.hpp"
#include "core/transport/run_lines.hpp"
#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_recovery.hpp"
#include "platform/fs.hpp"
#include "shared/base/server_clock.hpp"

namespace qor {
namespace {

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
  // Requests that wait only for their quiet interval, with the time it ends, read again within
  // the pass when it `waits_quiet`.
  std::vector<std::pair<BoxPath, std::int64_t>> quiet;
  bool waits_quiet = true;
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

Result<Carried> carry_request(BasicDispatcher& dispatcher, const BoxPath& box, const BoxPath& path,
                              PassState& pass) {
  // Everything is read and written in the request's folder as the box reaches it now, with no
  // link on the way, whatever the length of its path; a folder swapped since the walk found the
  // request takes nothing.
  auto holding = hold_request(box, path);
  if (!holding) return Carried::kSkipped;
  BoxRequest request(dispatcher, *pass.intake, std::move(*holding));
  const HeldRequest& held = request.held();
  if (pass.intake->remembers_passed(path)) {
    auto now = held.folder.info(held.name);
    if (!now || pass.intake->passed_over(path, now->stamp())) return Carried::kSkipped;
  }
  // The metadata comes from the file that was read, so a request that goes meanwhile cannot
  // make the pass fail.
  auto read = pass.intake->read(held.folder, held.name, path, kMaxRequestBytes,
                                first_line_first(dispatcher.knowledge.users));
  if (!read && read.error().kind != ErrorKind::kInvalidData) return Carried::kSkipped;
  if (!read) {
    // Larger than any request, or not a file that can be read without waiting on it.
    return request.settle(RequestEnding::refused(read.error().message));
  }
  if (read->intake == Intake::kSetAside) {
    return request.settle(RequestEnding::refused(read->set_aside));
  }
  if (read->intake == Intake::kQuiet) {
    // It holds its place; in the first pass, taken at the end of its interval within the pass
    // (unless its writer is at work), later when it is due, a pass that comes as soon.
    if (read->quiet_in_pass && pass.waits_quiet) pass.quiet.emplace_back(path, read->quiet_at_ns);
    ++pass.taken;
  }
  if (read->intake != Intake::kTake) return Carried::kSkipped;
  const platform::FileInfo& info = read->info;
  const Bytes& content = read->content;
  if (pass.intake->waits_for_room(path, info.stamp())) {
    ++pass.taken;  // a request that runs once the disk has room
    return Carried::kSkipped;
  }
  if (info.links > 1) {
    // Another name of the same file may be a data file: nothing is run or written for it.
    return request.settle(
        RequestEnding::refused("у файла запроса есть другие имена (жёсткие ссылки)"));
  }
  // What the request's folder and answer take of the box's disk at the least.
  request.read_as(info.stamp(), content.size() + kAnswerBeforeReserve);
  if (!answer_names_fit(path))
    return request.settle(RequestEnding::because(RequestEnd::kUnanswerable, {}));
  const platform::DateTime request_time = local_time_of(info.modified);

  auto txn = request.name_txn(content);
  if (!txn) return request.settle(RequestEnding::set_aside(path, txn.error()));
  if (is_settled_request(pass.settled, (*txn)->name, info.stamp())) return Carried::kSkipped;
  if (pass.txn_root_may_exist && platform::exists((*txn)->txn_dir)) {
    auto leftover = settle_request_leftover(dispatcher, **txn);
    if (!leftover) return fail(leftover.error());
    if (*leftover == LeftoverOutcome::kAnswered) return Carried::kSettled;
    if (*leftover == LeftoverOutcome::kWaiting) {
      ++pass.taken;  // answered once the disk has room
      return Carried::kSkipped;
    }
  }

  const std::uint64_t least_bytes = content.size() + kAnswerBeforeReserve;
  if (auto probe = probe_answer_file(held); !probe) {
    if (box_lacks_room(box, least_bytes, probe.error())) {
      return request.settle(RequestEnding::waits_for_room(least_bytes, probe.error()));
    }
    return request.settle(RequestEnding::set_aside(answer_sibling(path, "ANS"), probe.error()));
  }
  ++pass.taken;
  // The scans of its runs leave it to the transport, which answers it once.
  const HeldFromScans held_here(dispatcher.services.box_scanner, path);

  const DirectiveTable directives = directive_table();
  const RequestLines lines(directives, content, dispatcher.knowledge.users, request_client(path));
  RequestRun run = new_request_run(dispatcher);
  const RequestNeeds needs = request_needs(directives, lines, [&dispatcher] {
    return dispatcher.services.box_scanner && dispatcher.services.box_scanner->stop.is_set();
  });
  // Its transaction folder is opened at its first change (or the first piece of its answer on
  // disk): a request that changes nothing is answered as a reading one is.
  if (needs.opens_txn) {
    pass.txn_root_may_exist = true;
    request.may_open_txn();
  }
  // An open batch here is a fault of the server, not of the request.
  if (dispatcher.batch) return fail(std::string("Предыдущая пачка не завершена"));
  if (auto begun = batch_begin(dispatcher, (*txn)->txn_dir, needs.opens_txn, needs.changes_accounts,
                               [&request] { return request.open_txn(); });
      !begun) {
    return request.settle(RequestEnding::because(RequestEnd::kTxnFailed, begun.error()));
  }

  const RunLimits& limits = dispatcher.settings.program_limits;
  AnswerSpool& output = request.make_answer(limits.answer_bytes, answer_room(box, limits, &run));
  run.answer = &output;
  std::optional<DirectiveAnswer> stopping =
      needs.stopped ? one_line_answer(std::string(kRequestInterrupted))
                    : run_lines(dispatcher, directives, lines, request_time, run, output,
                                reading_answer_room(box, limits, &run));
  auto committed = request.commit_or_undo(stopping);
  if (!committed) return fail(committed.error());
  if (*committed) return **committed;
  const bool undone = stopping.has_value();
  if (stopping) {
    // The stopping answer alone is the request's, with the lines it handed on as it ran; a spool
    // that failed keeps none of them, and the stopping answer is all of it.
    if (!stopping->handed_from || !output.keep_from(*stopping->handed_from)) output.clear();
    write_answer_bytes(std::move(*stopping), output);
  }
  return request.settle(RequestEnding::answered(undone));
}

}  // namespace

Result<std::size_t> transport_round(BasicDispatcher& dispatcher, const BoxPath& box,
                                    RequestIntake& intake, PassLooks& looks) {
  set_box_dir(dispatcher.settings, box);
  const Notices sink = throttled_notices(dispatcher);
  PassState pass;
  if (auto recovered = recover_all_txns(box, dispatcher.settings.data_dir, sink, &pass.settled);
      !recovered) {
    return fail(recovered.error());
  }
  // A recovery that succeeded has settled every folder of the transaction root but those whose
  // answer waits for room on the box's disk: then the root stays.
  pass.txn_root_may_exist = platform::entry_exists(box / kTxnRootName);
  pass.intake = &intake;
  pass.waits_quiet = looks.first_pass();
  const Notices reporter = [&dispatcher](const std::string& notice) {
    log_box_notice(dispatcher, notice);
  };
  std::size_t settled = 0;
  std::size_t listed = 0;
  std::vector<BoxPath> left;  // looked at again by the next pass without a walk
  const auto carry = [&](const BoxPath& path) -> Status {
    const MemoryGiveBack give_back(dispatcher.services.resident_mark);
    auto outcome = carry_request(dispatcher, box, path, pass);
    if (!outcome) return fail(outcome.error());
    if (*outcome != Carried::kSettled) {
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
  // In the first pass, requests of which nothing is known but their time are read once more
  // when their quiet interval ends, within the pass, so that a single pass (--once) answers them
  // too; later passes come as soon, and take them when they are due. The wait is never longer
  // than the interval; one that changed meanwhile waits for a later pass.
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

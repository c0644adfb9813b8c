#include "core/box/answer_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "core/box/answer_spool.hpp"
#include "core/box/log_safe.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/random_file.hpp"
#include "platform/random_token.hpp"
#include "shared/hash.hpp"

namespace qor {
namespace {

void notify(const Notices& notices, const std::string& notice) {
  if (notices) notices(notice);
}

}  // namespace

std::string answer_sibling_name(std::string_view request_name, std::string_view extension) {
  std::string name(request_name.substr(0, std::min(request_name.rfind('.'), request_name.size())));
  name += '.';
  name += extension;
  return name;
}

BoxPath answer_sibling(const BoxPath& request, std::string_view extension) {
  return request.parent_path() /
         answer_sibling_name(platform::path_text(request.filename()), extension);
}

Result<HeldRequest> hold_request(const BoxPath& box, const BoxPath& request) {
  auto folder = platform::BoxFolder::open_parent_of(box, request);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return HeldRequest{box, std::move(*folder), platform::path_text(request.filename())};
}

namespace {

constexpr std::string_view kClaimPrefix = ".QOR_CLAIM-";

// The name a request is claimed under on its way out, beside it: fresh random bits, so that no
// client can hold it beforehand (a folder there would keep every request from going).
std::string claim_name() { return platform::random_name(kClaimPrefix, ".CLM"); }

}  // namespace

bool answer_names_fit(const BoxPath& request) {
  // The sibling's name alone: no path of it is built to be measured.
  return answer_sibling_name(platform::path_text(request.filename()), "ANS").size() <=
         kMaxNameBytes;
}

namespace {

// The system's reason at the end of a failure's text ("... PATH: reason"), without the paths.
std::string_view system_reason(std::string_view message) {
  const std::size_t colon = message.rfind(": ");
  return colon == std::string_view::npos ? message : message.substr(colon + 2);
}

}  // namespace

Status probe_answer_file(const HeldRequest& request) {
  const std::string ans = request.sibling("ANS");
  auto probed = request.folder.write_fresh(ans, {});
  if (probed) {
    // A folder at NAME.OUT refuses the answer's last rename: found only then, a change would
    // be kept with its answer set aside where its client never looks.
    const std::string out = request.sibling("OUT");
    if (auto there = request.folder.look(out);
        there && there->type == platform::EntryType::kDirectory) {
      return fail(fmt::format("не удалось создать файл {}: на его месте каталог",
                              platform::path_text(request.folder.path_of(out))),
                  ErrorKind::kInvalidData);
    }
    return probed;
  }
  // The failure names the probe's temporary file, whose name is new at every try: the answer's
  // own name stays the same, so the notice of a request that fails at every pass is one notice.
  return fail(fmt::format("не удалось создать файл {}: {}",
                          platform::path_text(request.folder.path_of(ans)),
                          system_reason(probed.error().message)),
              probed.error().kind);
}

// The steps of settle below are reached from nothing else but the tests, which declare them in
// tests/support/answer_steps.hpp: every answering, setting aside and removing of a request goes
// through settle.

// The answer through NAME.ANS, which then takes the place of NAME.OUT; the request stays.
Status place_answer_file(const HeldRequest& request, BytesView answer) {
  const std::string ans = request.sibling("ANS");
  // A fresh file renamed over NAME.ANS: a second name of a data file that a client left there
  // loses its name, never its content.
  if (auto written = request.folder.write_fresh(ans, answer); !written) return written;
  // The rename replaces an older answer in one step, so a client never finds NAME.OUT missing
  // or half written; a folder in its place makes the rename fail.
  return request.folder.rename(ans, request.sibling("OUT"));
}

namespace {

// Whether `name` of the request's folder is the file `id` with `size` bytes of XXH3-64 `hash`:
// by identity where the system tells it, else by the bytes read again.
bool arrived_as(const HeldRequest& request, std::string_view name, const platform::FileId& id,
                std::uint64_t size, std::uint64_t hash) {
  auto info = request.folder.info(name);
  if (!info || info->type != platform::EntryType::kFile) return false;
  if (id.known() && info->id.known()) return info->id == id;
  if (info->size != size) return false;
  auto file = platform::RandomAccessFile::open_read(request.folder.path_of(name));
  if (!file) return false;
  Bytes piece(kSpoolPiece, 0);
  Xxh3Stream read_hash;
  std::uint64_t read = 0;
  for (;;) {
    auto got = file->read_at(read, piece);
    if (!got) return false;
    if (*got == 0) break;
    read += *got;
    if (read > size) return false;
    read_hash.update(BytesView(piece.data(), *got));
  }
  return read == size && read_hash.digest() == hash;
}

// Moves the spool file `spool` of the box, the file `id` written with `size` bytes of XXH3-64
// `hash`, into the request's folder as `name`; whatever arrived that is not that file (a client
// put it under the spool's name) is removed again and the move fails (kInvalidData).
Status move_spool_in(const HeldRequest& request, const BoxPath& spool, const platform::FileId& id,
                     std::uint64_t size, std::uint64_t hash, std::string_view name) {
  auto root = platform::BoxFolder::open(request.box, {});
  if (!root) return fail(root.error());
  const std::string spool_name = platform::path_text(spool.filename());
  const auto swapped = [&] {
    return fail(fmt::format("ответ в {} подменён", log_safe_path(spool)), ErrorKind::kInvalidData);
  };
  // The spool's name lies in the box, where a client may have put another entry under it: what
  // is plainly not the file the server wrote is not moved, and only that file goes on.
  if (auto there = root->info(spool_name);
      there && (there->type != platform::EntryType::kFile ||
                (id.known() && there->id.known() && there->id != id))) {
    return swapped();
  }
  if (auto moved = root->rename_to(spool_name, request.folder, name); !moved) return moved;
  if (arrived_as(request, name, id, size, hash)) return {};
  // What a client swapped in since the look goes: a file is removed, a folder goes back where
  // the client put it.
  if (!request.folder.remove(name)) (void)request.folder.rename_to(name, *root, spool_name);
  return swapped();
}

// The answer in its file copied to a fresh spool name of the box, checked to be the bytes the
// spool wrote.
Result<CopiedBytes> spool_copy(const HeldRequest& request, const AnswerSpool& answer) {
  auto copied = answer.copy_to(answer_spool_path(request.box), false);
  if (!copied) return fail(copied.error());
  if (copied->size != answer.size() || copied->hash != answer.digest()) {
    (void)platform::remove_file(copied->file);
    return fail(fmt::format("ответ в {} подменён", log_safe_path(answer.file())),
                ErrorKind::kInvalidData);
  }
  return copied;
}

// The whole answer under `name` beside the request, made fresh: one held in memory is written,
// one in its file is moved in from the box (one that lies elsewhere, in a transaction folder
// that keeps it, is copied to the box's own spool name first). A spool whose name a client took
// away or replaced before the move goes out once more, copied from the file the spool wrote.
Status put_answer(const HeldRequest& request, AnswerSpool& answer, const std::string& name) {
  if (!answer.on_disk()) return request.folder.write_fresh(name, answer.held());
  if (auto finished = answer.finish_file(false); !finished) return finished;
  Status moved;
  for (int attempt = 0; attempt < 2; ++attempt) {
    BoxPath in_box = answer.file();
    platform::FileId id = answer.file_id();
    if (attempt > 0 || !is_answer_spool(request.box, in_box)) {
      auto copied = spool_copy(request, answer);
      if (!copied) {
        moved = fail(std::move(copied.error()));
        break;
      }
      in_box = copied->file;
      id = copied->id;
    }
    moved = move_spool_in(request, in_box, id, answer.size(), answer.digest(), name);
    if (moved) break;
    if (in_box != answer.file()) (void)platform::remove_file(in_box);
  }
  answer.close_file();
  if (!moved) return moved;
  answer.moved_to(request.folder.path_of(name));
  return {};
}

}  // namespace

// The same for an answer as its request made it (box/answer_spool.hpp): one held in memory is
// written as above; one in its file is finished and that file (moved when it lies in the box,
// else copied there first) takes the place of NAME.OUT.
Status place_answer_file(const HeldRequest& request, AnswerSpool& answer) {
  const std::string ans = request.sibling("ANS");
  if (auto put = put_answer(request, answer, ans); !put) return put;
  return request.folder.rename(ans, request.sibling("OUT"));
}

RequestJudge judge_by_stamp(const std::optional<platform::FileStamp>& read) {
  return [read](const BoxPath&, const platform::FileInfo& info) {
    if (!read) return Sameness::kSame;
    if (info.type != platform::EntryType::kFile || info.id != read->id) return Sameness::kOther;
    return info.stamp() == *read ? Sameness::kSame : Sameness::kChanged;
  };
}

namespace {

// Tries of a claim whose private name is taken (only a client that guessed the token could).
constexpr int kClaimTries = 3;

// Sets the claimed file aside as NAME.BAD (replacing an older one) with the notice `why`.
void set_claim_aside(const Notices& notices, const HeldRequest& request, const std::string& claim,
                     std::string_view why) {
  const std::string bad = request.sibling("BAD");
  const BoxPath bad_path = request.folder.path_of(bad);
  if (auto moved = request.folder.rename(claim, bad); moved) {
    notify(notices,
           fmt::format("Транспорт: запрос {} {} — он перемещён в {}, разбор вручную",
                       log_safe_path(request.path()), log_safe(why), log_safe_path(bad_path)));
  } else {
    notify(notices, fmt::format("Транспорт: запрос {} {}, а переместить его в {} не удалось: {} — "
                                "он оставлен как {}",
                                log_safe_path(request.path()), log_safe(why),
                                log_safe_path(bad_path), log_safe(moved.error().message),
                                log_safe_path(request.folder.path_of(claim))));
  }
}

}  // namespace

// Takes the answered request away in one step (see the top of answer_files.hpp); a request
// already gone is no failure, nor is a claimed request that cannot be removed (it keeps its claim
// name, which no pass reads, and a notice says so). Errors are those of the claim.
Status remove_answered_request(const HeldRequest& request, const RequestJudge& judge,
                               const Notices& notices) {
  std::string claim;
  for (int attempt = 1;; ++attempt) {
    // Never NAME.CLM or another name a client could hold beforehand: a folder there would keep
    // every answered request from going.
    claim = claim_name();
    auto claimed = request.folder.rename_if_free(request.name, claim);
    if (!claimed) {
      if (claimed.error().kind == ErrorKind::kNotFound) return {};  // taken back by its client
      return fail(claimed.error());
    }
    if (*claimed) break;
    if (attempt == kClaimTries) {
      return fail(fmt::format("не удалось переименовать файл {} в {}: имя занято",
                              platform::path_text(request.path()),
                              platform::path_text(request.folder.path_of(claim))),
                  ErrorKind::kIo);
    }
  }
  const BoxPath claim_path = request.folder.path_of(claim);
  auto info = request.folder.info(claim);
  if (!info) return {};  // a client removed it meanwhile: nothing is left to take away
  switch (judge(claim_path, *info)) {
    case Sameness::kSame:
      // The look just made is the one the removal goes by: a second look at once would shut no
      // window, since a swap may follow it as well as the first.
      if (auto removed = request.folder.remove(claim); !removed) {
        notify(notices, fmt::format("Транспорт: отвеченный запрос {} не удалён: {} — он оставлен "
                                    "как {} до стартовой очистки",
                                    log_safe_path(request.path()),
                                    log_safe(removed.error().message), log_safe_path(claim_path)));
      }
      return {};
    case Sameness::kChanged:
      set_claim_aside(notices, request, claim,
                      "изменён после чтения: ответ дан на прочитанное, запрос не исполняется "
                      "повторно");
      return {};
    case Sameness::kOther:
      break;
  }
  auto back = request.folder.rename_if_free(claim, request.name);
  if (!back) {
    set_claim_aside(
        notices, request, claim,
        fmt::format("новый — его не удалось вернуть под его имя: {}", back.error().message));
  } else if (!*back) {
    set_claim_aside(notices, request, claim, "новый — его имя уже занято следующим запросом");
  }
  return {};
}

// place_answer_file, then the request goes (remove_answered_request by the stamp of the read).
Status write_answer_file(const HeldRequest& request, BytesView answer,
                         const std::optional<platform::FileStamp>& read, const Notices& notices) {
  if (auto placed = place_answer_file(request, answer); !placed) return placed;
  return remove_answered_request(request, judge_by_stamp(read), notices);
}

Status write_answer_file(const HeldRequest& request, AnswerSpool& answer,
                         const std::optional<platform::FileStamp>& read, const Notices& notices) {
  if (auto placed = place_answer_file(request, answer); !placed) return placed;
  return remove_answered_request(request, judge_by_stamp(read), notices);
}

// Renames the request to NAME.BAD (an older one goes first): the one move of a request aside.
Status move_request_aside(const HeldRequest& request) {
  const std::string bad = request.sibling("BAD");
  if (request.folder.info(bad)) (void)request.folder.remove(bad);
  return request.folder.rename(request.name, bad);
}

namespace {

// Renames the request to NAME.BAD (an older one is removed first); the notice `then` follows
// the one of the move when it succeeded. An error when the request stays under its name.
Status move_to_bad(const Notices& notices, const HeldRequest& request, std::string_view then = {}) {
  const BoxPath bad_path = request.folder.path_of(request.sibling("BAD"));
  if (auto moved = move_request_aside(request); moved) {
    notify(notices, fmt::format("Транспорт: запрос {} перемещён в {} — разбор вручную{}",
                                log_safe_path(request.path()), log_safe_path(bad_path), then));
    return moved;
  } else {
    notify(notices, fmt::format("Транспорт: не удалось переместить {} в карантин ({}): {} — запрос "
                                "останется и будет обработан повторно",
                                log_safe_path(request.path()), log_safe_path(bad_path),
                                log_safe(moved.error().message)));
    return moved;
  }
}

Status quarantine_request(const Notices& notices, const HeldRequest& request,
                          const BoxPath& failed_path, const Error& error,
                          std::string_view then = {}) {
  notify(notices, fmt::format("Транспорт: не удалось создать {}: {} — запрос {} уходит в карантин",
                              log_safe_path(failed_path), log_safe(error.message),
                              log_safe_path(request.path())));
  return move_to_bad(notices, request, then);
}

// An answered request whose answer could not be delivered: set aside as NAME.BAD with its answer
// as NAME.BAD.ANS where the disk allows, so that it is never taken as new and its answer is
// kept for whoever handles it.
Status set_answered_aside(const Notices& notices, const HeldRequest& request, AnswerSpool& answer,
                          const BoxPath& failed_path, const Error& error) {
  const std::string kept = request.sibling("BAD") + ".ANS";
  const std::string ans = request.sibling("ANS");
  // An answer already moved to NAME.ANS is moved on; NAME.ANS left by the failure goes.
  auto put = answer.on_disk() && answer.file() == request.folder.path_of(ans)
                 ? request.folder.rename(ans, kept)
                 : put_answer(request, answer, kept);
  if (auto left = request.folder.info(ans); left && left->type == platform::EntryType::kFile) {
    (void)request.folder.remove(ans);
  }
  const std::string then =
      put ? fmt::format(", ответ сохранён в {}", log_safe_path(request.folder.path_of(kept)))
          : fmt::format(", ответ не сохранён: {}", log_safe(put.error().message));
  return quarantine_request(notices, request, failed_path, error, then);
}

}  // namespace

namespace {

// An older NAME.OUT removed, NAME.ANS renamed to NAME.OUT: a committed answer's last steps, in
// that order since a delivery after a crash finds NAME.ANS and moves it on.
Status move_committed_out(const HeldRequest& request) {
  const std::string out = request.sibling("OUT");
  if (request.folder.info(out)) {
    if (auto removed = request.folder.remove(out); !removed) return removed;
  }
  return request.folder.rename(request.sibling("ANS"), out);
}

// The file `source` under `name` beside the request, synced: copied a piece at a time to a spool
// name of the box, checked, and moved in.
Status copy_committed_in(const HeldRequest& request, const CommittedAnswer& committed,
                         const std::string& name) {
  auto copied = copy_file_fresh(committed.source, answer_spool_path(request.box), true);
  if (!copied) return fail(copied.error());
  const BoxPath spool = copied->file;
  if (committed.check) {
    if (auto checked = committed.check(spool, *copied); !checked) {
      (void)platform::remove_file(spool);
      return checked;
    }
  }
  if (auto moved = move_spool_in(request, spool, copied->id, copied->size, copied->hash, name);
      !moved) {
    (void)platform::remove_file(spool);
    return moved;
  }
  return platform::sync_path(request.folder.path());
}

Status deliver_committed(const HeldRequest& request, const CommittedAnswer& committed) {
  const std::string ans = request.sibling("ANS");
  const std::string target = committed.kept_aside ? request.sibling("BAD") + ".ANS" : ans;
  switch (committed.from) {
    case CommittedAnswer::From::kBytes:
      if (auto written = request.folder.write_fresh(target, committed.bytes, true); !written) {
        return written;
      }
      break;
    case CommittedAnswer::From::kFile:
      if (auto copied = copy_committed_in(request, committed, target); !copied) return copied;
      break;
    case CommittedAnswer::From::kMarked:
      // Anything else under NAME.ANS is a client's, perhaps a copy of the answer it has taken
      // already: it never goes out a second time.
      if (!committed.marked || !committed.marked(request)) return {};
      if (committed.kept_aside) return request.folder.rename(ans, target);
      return move_committed_out(request);
  }
  if (committed.kept_aside) return {};
  if (committed.mark) {
    auto written = request.folder.info(ans);
    if (!written) return fail(written.error());
    if (auto marked = committed.mark(written->stamp()); !marked) return marked;
  }
  return move_committed_out(request);
}

}  // namespace

Status settle(const HeldRequest& request, const RequestOutcome& outcome, const Notices& notices) {
  const auto judge = [&outcome] {
    return outcome.judge ? outcome.judge : judge_by_stamp(outcome.read);
  };
  switch (outcome.settlement) {
    case Settlement::kAnswered:
      if (auto written = write_answer_file(request, *outcome.answer, outcome.read, notices);
          !written) {
        return set_answered_aside(notices, request, *outcome.answer,
                                  request.folder.path_of(request.sibling("OUT")), written.error());
      }
      return {};
    case Settlement::kAnsweredOrLeft:
      if (auto placed = place_answer_file(request, *outcome.answer); !placed) return placed;
      return remove_answered_request(request, judge(), notices);
    case Settlement::kRemoved:
      return remove_answered_request(request, judge(), notices);
    case Settlement::kMovedAside:
      return move_request_aside(request);
    case Settlement::kDelivered:
      return deliver_committed(request, *outcome.committed);
    case Settlement::kRefused:
      notify(notices,
             fmt::format("Транспорт: запрос {} не исполняется: {} — запрос уходит в карантин",
                         log_safe_path(request.path()), log_safe(outcome.reason)));
      return move_to_bad(notices, request);
    case Settlement::kSetAside:
      if (outcome.answer != nullptr) {
        return set_answered_aside(notices, request, *outcome.answer, outcome.failed_path,
                                  outcome.error);
      }
      return quarantine_request(notices, request, outcome.failed_path, outcome.error);
    case Settlement::kUnanswerable: {
      auto removed = request.folder.remove(request.name);
      notify(notices, removed ? fmt::format("Транспорт: запрос {} удалён без ответа: имя его "
                                            "ответа длиннее {} байт",
                                            log_safe_path(request.path()), kMaxNameBytes)
                              : fmt::format("Транспорт: имя ответа на запрос {} длиннее {} байт, "
                                            "а удалить запрос не удалось: {}",
                                            log_safe_path(request.path()), kMaxNameBytes,
                                            log_safe(removed.error().message)));
      return removed;
    }
  }
  panic("неизвестный исход запроса");
}

}  // namespace qor

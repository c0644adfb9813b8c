#include "core/txn/txn_delivery.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "core/box/answer_files.hpp"
#include "core/box/answer_spool.hpp"
#include "core/txn/txn_internal.hpp"
#include "platform/box_folder.hpp"
#include "platform/disk_space.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/random_file.hpp"
#include "shared/hash.hpp"

namespace qor {

namespace fs = std::filesystem;
using namespace txn_internal;

namespace {

constexpr std::string_view kAnswerDiffers = "сохранённый ответ не совпадает с записанным сервером";

// STATE's temporary sibling, where its committed text waits for the commit.
std::string prepared_state_name() {
  return platform::path_text(platform::temp_sibling(fs::path(kTxnStateFile)));
}

// The request's folder opened from the box of the transaction folder: the answer is written
// there only, never where a link in the box leads.
Result<HeldRequest> hold_txn_request(const fs::path& request, const fs::path& txn_dir) {
  auto box = box_of(txn_dir);
  if (!box) return std::unexpected(std::move(box.error()));
  return hold_request(*box, request);
}

// Whether the file holds the bytes registered, read a piece at a time: an answer is never held
// whole to be checked. An answer of the retired hash never matches.
Result<bool> file_matches(const fs::path& path, const RegisteredAnswer& registered) {
  auto file = platform::RandomAccessFile::open_read(path);
  if (!file) return fail(file.error());
  if (registered.kind == RecordHash::kRetired) return false;
  Bytes piece(kSpoolPiece, 0);
  Xxh3Stream xxh3;
  std::uint64_t fnv = kFnvOffsetBasis;
  std::uint64_t size = 0;
  for (;;) {
    auto read = file->read_at(size, piece);
    if (!read) return fail(read.error());
    if (*read == 0) break;
    size += *read;
    if (size > registered.size) return false;
    const BytesView bytes(piece.data(), *read);
    if (registered.kind == RecordHash::kXxh3) {
      xxh3.update(bytes);
    } else {
      fnv = fnv1a64_update(fnv, bytes);
    }
  }
  const std::uint64_t hash = registered.kind == RecordHash::kXxh3 ? xxh3.digest() : fnv;
  return size == registered.size && hash == registered.hash;
}

// Whether NAME.ANS is still the file whose stamp the D record holds, with the registered bytes
// and no second name. Anything else under the name is a client's: perhaps a copy of the answer it
// has taken already, which must not go out a second time.
bool holds_marked_answer(const HeldRequest& held, const TxnRegistration& registration) {
  if (!registration.delivering || !registration.response) return false;
  const fs::path answer = held.folder.path_of(held.sibling("ANS"));
  auto info = held.folder.info(held.sibling("ANS"));
  if (!info || info->type != platform::EntryType::kFile || info->links != 1 ||
      info->stamp() != *registration.delivering) {
    return false;
  }
  auto matches = file_matches(answer, *registration.response);
  return matches && *matches;
}

// Registers the stamp of NAME.ANS, written and synced, as the answer on its way out (the D
// record), before the box's settle moves it out.
std::function<Status(const platform::FileStamp&)> delivery_mark(const fs::path& txn_dir,
                                                                const fs::path& data_dir) {
  return [txn_dir, data_dir](const platform::FileStamp& written) {
    // From here on the answer is out or about to be: recovery moves this file out while it is
    // there and never writes the answer again, so a client that took it never gets it twice.
    return edit_registry(data_dir, [&](Registry& r) {
      const auto found = r.folders.find(folder_id(txn_dir));
      if (found == r.folders.end()) return false;
      found->second.delivering = written;
      return true;
    });
  };
}

// Whether the bytes copied into `copy` are the registered ones: by the hash of the copy, or for
// a hash of an earlier server by the copy read again (a file this process alone wrote).
bool copy_matches(const fs::path& copy, const CopiedBytes& copied,
                  const RegisteredAnswer& registered) {
  if (registered.kind == RecordHash::kXxh3) {
    return copied.size == registered.size && copied.hash == registered.hash;
  }
  auto matches = file_matches(copy, registered);
  return matches && *matches;
}

// The file `source` as the registered answer, checked as it is copied, so that a file changed
// since it was registered never goes out.
CommittedAnswer registered_file(const fs::path& source, const RegisteredAnswer& registered) {
  return CommittedAnswer{
      .from = CommittedAnswer::From::kFile,
      .source = source,
      .check = [registered](const fs::path& copy, const CopiedBytes& copied) -> Status {
        if (copy_matches(copy, copied, registered)) return {};
        return fail(std::string(kAnswerDiffers), ErrorKind::kInvalidData);
      }};
}

// Places the committed answer beside the request through the box's settle.
Status settle_committed(const fs::path& request, const fs::path& txn_dir,
                        const CommittedAnswer& committed) {
  auto held = hold_txn_request(request, txn_dir);
  if (!held) return std::unexpected(std::move(held.error()));
  return settle(*held,
                RequestOutcome{.settlement = Settlement::kDelivered, .committed = &committed}, {});
}

// The registered answer that lies in `source` delivered: copied in as NAME.ANS, then marked and
// moved out.
Status deliver_file(const fs::path& request, const fs::path& txn_dir, const fs::path& data_dir,
                    const fs::path& source, const RegisteredAnswer& registered) {
  CommittedAnswer committed = registered_file(source, registered);
  committed.mark = delivery_mark(txn_dir, data_dir);
  return settle_committed(request, txn_dir, committed);
}

// NAME.ANS already registered, which pending_answer found still the registered file
// (holds_marked_answer): it goes on as it is.
CommittedAnswer marked_answer() {
  return CommittedAnswer{.from = CommittedAnswer::From::kMarked,
                         .marked = [](const HeldRequest&) { return true; }};
}

// The answer about to be committed, kept beside the folder's copies in the data directory
// (saved_response_path) before its commit, so that no client can take it away from its delivery.
Status keep_saved_answer(const RequestTxn& txn, const fs::path& data_dir, BytesView answer) {
  const fs::path saved = saved_response_path(data_dir, txn.txn_dir);
  if (auto made = platform::create_directories(saved.parent_path()); !made) return made;
  return write_synced_via_tmp(saved, answer);
}

// The same for an answer in its file, which lies in the box: copied from the file the spool
// wrote (a client may have removed or replaced its name), and only the bytes it wrote are kept.
// The spool's file is closed once the copy is kept, so that its folder can go with it; until
// then it is what a delivery without the folder reads.
Status keep_saved_answer(const RequestTxn& txn, const fs::path& data_dir, AnswerSpool& answer) {
  const fs::path saved = saved_response_path(data_dir, txn.txn_dir);
  if (auto made = platform::create_directories(saved.parent_path()); !made) return made;
  auto copied = answer.copy_to(saved, true);
  if (!copied) return fail(copied.error());
  if (copied->size != answer.size() || copied->hash != answer.digest()) {
    (void)platform::remove_file(saved);
    return fail(std::string(kAnswerDiffers), ErrorKind::kInvalidData);
  }
  if (auto synced = platform::sync_path(saved.parent_path()); !synced) return synced;
  answer.close_file();
  return {};
}

// The commit point of recovery: until this record is on disk the folder is rolled back.
Status register_response(const RequestTxn& txn, const fs::path& data_dir,
                         const RegisteredAnswer& answer) {
  return edit_registry(data_dir, [&](Registry& r) {
    const auto found = r.folders.find(folder_id(txn.txn_dir));
    if (found == r.folders.end()) return false;  // not made here: recovery sets it aside
    found->second.response = answer;
    return true;
  });
}

// STATE := "committed", then the answer registered. The temporary txn_prepare_commit left is
// moved in when it is still a file (a client's link or folder under its name is never followed):
// after a commit nothing more is written into the box. Both go through the folder held from the
// box, only while it is the folder made for the request.
Status commit_response(const RequestTxn& txn, const fs::path& data_dir,
                       const RegisteredAnswer& answer) {
  auto folder = hold_txn_folder(txn);
  if (!folder) return fail(folder.error());
  const std::string prepared = prepared_state_name();
  auto there = folder->info(prepared);
  Status written = there && there->type == platform::EntryType::kFile && there->links == 1 &&
                           there->size == kTxnCommitted.size()
                       ? folder->rename(prepared, kTxnStateFile)
                       : folder->write_fresh(kTxnStateFile, as_bytes(kTxnCommitted));
  if (!written) return written;
  return register_response(txn, data_dir, answer);
}

}  // namespace

namespace txn_internal {

Status deliver_bytes(const fs::path& request, const fs::path& txn_dir, const fs::path& data_dir,
                     BytesView bytes) {
  return settle_committed(request, txn_dir,
                          CommittedAnswer{.from = CommittedAnswer::From::kBytes,
                                          .bytes = bytes,
                                          .mark = delivery_mark(txn_dir, data_dir)});
}

fs::path saved_response_path(const fs::path& data_dir, const fs::path& txn_dir) {
  return kept_copies_dir(data_dir, folder_id(txn_dir)) / kTxnResponseFile;
}

}  // namespace txn_internal

void take_kept_answer(const RequestTxn& txn, const fs::path& data_dir, AnswerSpool& answer) {
  const fs::path kept = saved_response_path(data_dir, txn.txn_dir);
  if (answer.on_disk() && platform::entry_exists(kept)) answer.moved_to(kept);
}

namespace txn_internal {

Result<fs::path> registered_answer(const std::optional<TxnRegistration>& registration,
                                   const fs::path& txn_dir, const fs::path& data_dir) {
  if (!registration || !registration->response) {
    return fail(std::string("ответ транзакции не записан сервером"), ErrorKind::kInvalidData);
  }
  fs::path saved = saved_response_path(data_dir, txn_dir);
  if (!platform::entry_exists(saved)) saved = txn_dir / kTxnResponseFile;
  auto matches = file_matches(saved, *registration->response);
  if (!matches) {
    return fail(fmt::format("сохранённый ответ отсутствует: {}", matches.error().message));
  }
  // An earlier server's answer, registered by a hash no longer made, cannot be checked and so is
  // never given; its folder goes aside as for an answer that no longer matches.
  if (registration->response->kind == RecordHash::kRetired) {
    return fail(std::string("сохранённый ответ записан прежней версией сервера, его не проверить"),
                ErrorKind::kInvalidData);
  }
  if (!*matches) return fail(std::string(kAnswerDiffers), ErrorKind::kInvalidData);
  return saved;
}

Status remove_request_if_ours(const fs::path& request, const fs::path& txn_dir,
                              const std::optional<TxnRegistration>& registration,
                              const std::optional<platform::FileStamp>& read,
                              const Notices& notices) {
  // A request gone since, or one its client put under the name once it had the answer (the
  // same text again, perhaps), is not this request's to remove. Without the stamp of the read
  // (a recovery) the registered content tells.
  const RequestJudge by_text = [&](const fs::path& claimed, const platform::FileInfo& info) {
    return info.type == platform::EntryType::kFile && registration &&
                   holds_request_of(claimed, *registration, txn_dir)
               ? Sameness::kSame
               : Sameness::kOther;
  };
  auto held = hold_txn_request(request, txn_dir);
  if (!held) return std::unexpected(std::move(held.error()));
  return settle(*held,
                RequestOutcome{.settlement = Settlement::kRemoved,
                               .read = read,
                               .judge = read ? RequestJudge{} : by_text},
                notices);
}

Result<PendingAnswer> pending_answer(const fs::path& request, const fs::path& txn_dir,
                                     const fs::path& data_dir,
                                     const std::optional<TxnRegistration>& registration) {
  if (registration && registration->delivering) {
    auto held = hold_txn_request(request, txn_dir);
    if (!held) return std::unexpected(std::move(held.error()));
    return PendingAnswer{holds_marked_answer(*held, *registration) ? PendingAnswer::Step::kMoveOut
                                                                   : PendingAnswer::Step::kNone,
                         {}};
  }
  auto checked = registered_answer(registration, txn_dir, data_dir);
  if (!checked) return fail(checked.error());
  return PendingAnswer{PendingAnswer::Step::kWrite, *registration->response, std::move(*checked)};
}

Status place_pending_answer(const fs::path& request, const fs::path& txn_dir,
                            const PendingAnswer& pending) {
  if (pending.step == PendingAnswer::Step::kNone) return {};
  CommittedAnswer committed = pending.step == PendingAnswer::Step::kWrite
                                  ? registered_file(pending.source, pending.answer)
                                  : marked_answer();
  committed.kept_aside = true;
  return settle_committed(request, txn_dir, committed);
}

Status deliver_pending(const fs::path& request, const fs::path& txn_dir, const fs::path& data_dir,
                       const PendingAnswer& pending) {
  switch (pending.step) {
    case PendingAnswer::Step::kWrite:
      return deliver_file(request, txn_dir, data_dir, pending.source, pending.answer);
    case PendingAnswer::Step::kMoveOut:
      return settle_committed(request, txn_dir, marked_answer());
    case PendingAnswer::Step::kNone:
      break;
  }
  return {};
}

}  // namespace txn_internal

bool box_lacks_room(const fs::path& box, std::uint64_t bytes, const Error& error) {
  if (error.kind == ErrorKind::kNoRoom) return true;
  // The folders, names and small files a request's writes come with.
  constexpr std::uint64_t kBesides = std::uint64_t{1} << 20;
  auto space = platform::disk_space(box);
  return space && space->free_bytes < bytes + kBesides;
}

Status txn_prepare_commit(const RequestTxn& txn, const platform::BoxFolder& folder) {
  (void)txn;
  const std::string name = prepared_state_name();
  // A folder a client made under the name never keeps the server from its own file.
  if (auto there = folder.info(name); there && there->type == platform::EntryType::kDirectory) {
    if (auto removed = folder.remove_tree(name); !removed) return removed;
  }
  return folder.write_fresh(name, as_bytes(kTxnCommitted));
}

namespace {

// The save of an answer held in memory: written into the folder as RESPONSE.ANS and kept.
Status save_held_response(const RequestTxn& txn, const fs::path& data_dir, BytesView answer) {
  auto folder = hold_txn_folder(txn);
  if (!folder) return fail(folder.error());
  if (auto written = folder->write_fresh(kTxnResponseFile, answer); !written) return written;
  if (auto kept = keep_saved_answer(txn, data_dir, answer); !kept) return kept;
  return commit_response(txn, data_dir, RegisteredAnswer{answer.size(), xxh3_64(answer)});
}

}  // namespace

Status txn_keep_answer(const RequestTxn& txn, const fs::path& data_dir, AnswerSpool& answer) {
  if (!answer.on_disk()) return {};
  if (auto finished = answer.finish_file(true); !finished) return finished;
  return keep_saved_answer(txn, data_dir, answer);
}

Status txn_save_response(const RequestTxn& txn, const fs::path& data_dir, AnswerSpool& answer) {
  if (!answer.on_disk()) return save_held_response(txn, data_dir, answer.held());
  if (auto finished = answer.finish_file(true); !finished) return finished;
  // Kept first, while the spool is surely there: a save that fails after it (the folder moved by
  // a client) still has an answer to give without the folder.
  if (!platform::entry_exists(saved_response_path(data_dir, txn.txn_dir))) {
    if (auto kept = keep_saved_answer(txn, data_dir, answer); !kept) return kept;
  }
  // The spool of a changing request is made in its folder as RESPONSE.ANS (txn_answer_spool):
  // nothing is moved into the folder by a path.
  if (answer.file() != txn.txn_dir / kTxnResponseFile) {
    return fail(std::string("ответ запроса собран не в его журнале"));
  }
  // The folder's RESPONSE.ANS is not flushed: what is delivered after a crash is the answer kept
  // beside the registry, synced above.
  return commit_response(txn, data_dir, RegisteredAnswer{answer.size(), answer.digest()});
}

Status txn_commit_without_folder(const RequestTxn& txn, const fs::path& data_dir,
                                 AnswerSpool& answer) {
  if (!answer.on_disk()) {
    const BytesView bytes = answer.held();
    if (auto kept = keep_saved_answer(txn, data_dir, bytes); !kept) return kept;
    return register_response(txn, data_dir, RegisteredAnswer{bytes.size(), xxh3_64(bytes)});
  }
  // Kept before the commit as a rule; only a save that failed before it kept none.
  if (!platform::entry_exists(saved_response_path(data_dir, txn.txn_dir))) {
    if (auto kept = keep_saved_answer(txn, data_dir, answer); !kept) return kept;
  }
  return register_response(txn, data_dir, RegisteredAnswer{answer.size(), answer.digest()});
}

Status deliver_response(const fs::path& request, const fs::path& txn_dir) {
  // Given again from the folder's RESPONSE.ANS as it is, with no record of its delivery.
  return settle_committed(
      request, txn_dir,
      CommittedAnswer{.from = CommittedAnswer::From::kFile, .source = txn_dir / kTxnResponseFile});
}

namespace {

std::unexpected<FinishFailure> finish_failure_at(FinishStep step, Error error) {
  return std::unexpected(FinishFailure{step, std::move(error)});
}

// The steps of a finish after its answer is out: the request, then the folder.
std::expected<void, FinishFailure> finish_after_delivery(const RequestTxn& txn,
                                                         const fs::path& data_dir,
                                                         const Notices& notices) {
  // Without the stamp of the read the content this handle read tells.
  const std::optional<TxnRegistration> registration = opened_registration(txn);
  if (auto removed =
          remove_request_if_ours(txn.request, txn.txn_dir, registration, txn.request_file, notices);
      !removed) {
    return finish_failure_at(FinishStep::kRequestRemoval, removed.error());
  }
  if (auto discarded = txn_discard(txn.txn_dir, data_dir); !discarded) {
    return finish_failure_at(FinishStep::kFolderDrop, discarded.error());
  }
  return {};
}

// The delivery of an answer held in memory: those bytes are the registered answer.
std::expected<void, FinishFailure> finish_held(const RequestTxn& txn, const fs::path& data_dir,
                                               BytesView answer, const Notices& notices) {
  if (auto delivered = deliver_bytes(txn.request, txn.txn_dir, data_dir, answer); !delivered) {
    return finish_failure_at(FinishStep::kDelivery, delivered.error());
  }
  return finish_after_delivery(txn, data_dir, notices);
}

}  // namespace

std::expected<void, FinishFailure> txn_finish_saved(const RequestTxn& txn, const fs::path& data_dir,
                                                    const AnswerSpool& answer,
                                                    const Notices& notices) {
  if (!answer.on_disk()) return finish_held(txn, data_dir, answer.held(), notices);
  // The copy kept beside the registry, which no client reaches; the spool in the box only for a
  // save that kept none.
  const fs::path saved = saved_response_path(data_dir, txn.txn_dir);
  if (auto delivered = deliver_file(txn.request, txn.txn_dir, data_dir,
                                    platform::entry_exists(saved) ? saved : answer.file(),
                                    RegisteredAnswer{answer.size(), answer.digest()});
      !delivered) {
    return finish_failure_at(FinishStep::kDelivery, delivered.error());
  }
  return finish_after_delivery(txn, data_dir, notices);
}

std::expected<void, FinishFailure> txn_finish_steps(RequestTxn txn, const fs::path& data_dir,
                                                    const Notices& notices) {
  auto registration = find_txn_registration(data_dir, txn.txn_dir);
  if (!registration) {
    return finish_failure_at(FinishStep::kDelivery, std::move(registration.error()));
  }
  auto pending = pending_answer(txn.request, txn.txn_dir, data_dir, *registration);
  if (!pending) return finish_failure_at(FinishStep::kDelivery, std::move(pending.error()));
  if (auto delivered = deliver_pending(txn.request, txn.txn_dir, data_dir, *pending); !delivered) {
    return finish_failure_at(FinishStep::kDelivery, delivered.error());
  }
  return finish_after_delivery(txn, data_dir, notices);
}

Status txn_finish(RequestTxn txn, const fs::path& data_dir) {
  if (auto finished = txn_finish_steps(std::move(txn), data_dir); !finished) {
    return fail(std::move(finished.error().error));
  }
  return {};
}

}  // namespace qor

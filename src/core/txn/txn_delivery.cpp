#include "core/txn/txn_delivery.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/box/answer_files.hpp"
#include "core/txn/txn_internal.hpp"
#include "platform/fs.hpp"
#include "shared/hash.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

// An older NAME.OUT removed, NAME.ANS renamed to NAME.OUT.
Status move_answer_out(const fs::path& request) {
  const fs::path out = answer_sibling(request, "OUT");
  if (platform::entry_exists(out)) {
    if (auto removed = platform::remove_file(out); !removed) return removed;
  }
  return platform::rename(answer_sibling(request, "ANS"), out);
}

// Whether NAME.ANS is still the file whose stamp the D record holds, with the registered bytes
// and no second name. Anything else under the name is a client's: perhaps a copy of the answer it
// has taken already, which must not go out a second time.
bool holds_marked_answer(const fs::path& request, const TxnRegistration& registration) {
  if (!registration.delivering || !registration.response) return false;
  platform::FileInfo info;
  auto bytes = platform::read_file(answer_sibling(request, "ANS"), info);
  return bytes && info.type == platform::EntryType::kFile && info.links == 1 &&
         info.stamp() == *registration.delivering && registration.response->matches(*bytes);
}

}  // namespace

namespace txn_internal {

Status deliver_bytes(const fs::path& request, const fs::path& txn_dir, const fs::path& data_dir,
                     BytesView bytes) {
  // The names the transport gives answers, also for a request named only ".IN".
  const fs::path answer = answer_sibling(request, "ANS");
  if (auto written = write_via_tmp(answer, bytes); !written) return written;
  auto written = platform::link_info(answer);
  if (!written) return fail(written.error());
  // From here on the answer is out or about to be: recovery moves this file out while it is
  // there and never writes the answer again, so a client that took it never gets it twice.
  if (auto marked = edit_registry(data_dir,
                                  [&](Registry& r) {
                                    const auto found = r.find(folder_id(txn_dir));
                                    if (found == r.end()) return false;
                                    found->second.delivering = written->stamp();
                                    return true;
                                  });
      !marked) {
    return marked;
  }
  return move_answer_out(request);
}

Result<Bytes> registered_answer(const std::optional<TxnRegistration>& registration,
                                const fs::path& txn_dir) {
  if (!registration || !registration->response) {
    return fail(std::string("ответ транзакции не записан сервером"), ErrorKind::kInvalidData);
  }
  auto bytes = platform::read_file(txn_dir / kTxnResponseFile);
  if (!bytes) return fail(fmt::format("сохранённый ответ отсутствует: {}", bytes.error().message));
  // An earlier server's answer, registered by a hash no longer made, cannot be checked and so is
  // never given; its folder goes aside as for an answer that no longer matches.
  if (registration->response->kind == RecordHash::kRetired) {
    return fail(std::string("сохранённый ответ записан прежней версией сервера, его не проверить"),
                ErrorKind::kInvalidData);
  }
  if (!registration->response->matches(*bytes)) {
    return fail(std::string("сохранённый ответ не совпадает с записанным сервером"),
                ErrorKind::kInvalidData);
  }
  return std::move(*bytes);
}

Status remove_request_if_ours(const fs::path& request, const fs::path& txn_dir,
                              const std::optional<platform::FileStamp>& read,
                              const TxnNoticeSink& notices) {
  // A request gone since, or one its client put under the name once it had the answer (the
  // same text again, perhaps), is not this request's to remove. Without the stamp of the read
  // (a recovery) the text tells.
  const RequestJudge by_text = [&](const fs::path& claimed, const platform::FileInfo& info) {
    return info.type == platform::EntryType::kFile && holds_request_of(claimed, request, txn_dir)
               ? Sameness::kSame
               : Sameness::kOther;
  };
  return remove_answered_request(request, read ? judge_by_stamp(read) : by_text, notices);
}

Result<PendingAnswer> pending_answer(const fs::path& request, const fs::path& txn_dir,
                                     const std::optional<TxnRegistration>& registration) {
  if (registration && registration->delivering) {
    return PendingAnswer{holds_marked_answer(request, *registration) ? PendingAnswer::Step::kMoveOut
                                                                     : PendingAnswer::Step::kNone,
                         {}};
  }
  auto answer = registered_answer(registration, txn_dir);
  if (!answer) return fail(answer.error());
  return PendingAnswer{PendingAnswer::Step::kWrite, std::move(*answer)};
}

Status deliver_pending(const fs::path& request, const fs::path& txn_dir, const fs::path& data_dir,
                       const PendingAnswer& pending) {
  switch (pending.step) {
    case PendingAnswer::Step::kWrite:
      return deliver_bytes(request, txn_dir, data_dir, pending.bytes);
    case PendingAnswer::Step::kMoveOut:
      return move_answer_out(request);
    case PendingAnswer::Step::kNone:
      break;
  }
  return {};
}

}  // namespace txn_internal

using namespace txn_internal;

Status txn_save_response(const RequestTxn& txn, const fs::path& data_dir, BytesView answer) {
  if (auto written = write_via_tmp(txn.txn_dir / kTxnResponseFile, answer); !written) {
    return written;
  }
  if (auto written = write_via_tmp(txn.txn_dir / kTxnStateFile, as_bytes(kTxnCommitted));
      !written) {
    return written;
  }
  const std::uint64_t hash = xxh3_64(answer);
  // The commit point of recovery: until this record is on disk the folder is rolled back.
  return edit_registry(data_dir, [&](Registry& r) {
    r[folder_id(txn.txn_dir)].response = RegisteredAnswer{answer.size(), hash};
    return true;
  });
}

Status deliver_response(const fs::path& request, const fs::path& txn_dir) {
  auto bytes = platform::read_file(txn_dir / kTxnResponseFile);
  if (!bytes) return fail(bytes.error());
  if (auto written = write_via_tmp(answer_sibling(request, "ANS"), *bytes); !written) {
    return written;
  }
  return move_answer_out(request);
}

namespace {

std::unexpected<FinishFailure> finish_failure_at(FinishStep step, Error error) {
  return std::unexpected(FinishFailure{step, std::move(error)});
}

// The steps of a finish after its answer is out: the request, then the folder.
std::expected<void, FinishFailure> finish_after_delivery(const RequestTxn& txn,
                                                         const fs::path& data_dir,
                                                         const TxnNoticeSink& notices) {
  if (auto removed = remove_request_if_ours(txn.request, txn.txn_dir, txn.request_file, notices);
      !removed) {
    return finish_failure_at(FinishStep::kRequestRemoval, removed.error());
  }
  if (auto discarded = txn_discard(txn.txn_dir, data_dir); !discarded) {
    return finish_failure_at(FinishStep::kFolderDrop, discarded.error());
  }
  return {};
}

}  // namespace

std::expected<void, FinishFailure> txn_finish_saved(const RequestTxn& txn, const fs::path& data_dir,
                                                    BytesView answer,
                                                    const TxnNoticeSink& notices) {
  if (auto delivered = deliver_bytes(txn.request, txn.txn_dir, data_dir, answer); !delivered) {
    return finish_failure_at(FinishStep::kDelivery, delivered.error());
  }
  return finish_after_delivery(txn, data_dir, notices);
}

std::expected<void, FinishFailure> txn_finish_steps(RequestTxn txn, const fs::path& data_dir,
                                                    const TxnNoticeSink& notices) {
  auto registration = find_txn_registration(data_dir, txn.txn_dir);
  if (!registration) {
    return finish_failure_at(FinishStep::kDelivery, std::move(registration.error()));
  }
  auto pending = pending_answer(txn.request, txn.txn_dir, *registration);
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

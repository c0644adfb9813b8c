#include "core/txn/txn_delivery.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/box/answer_files.hpp"
#include "core/txn/txn_internal.hpp"
#include "platform/fs.hpp"
#include "shared/hash.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace txn_internal {

Status deliver_bytes(const fs::path& request, BytesView bytes) {
  // The names the transport gives answers, also for a request named only ".IN".
  const fs::path answer = answer_sibling(request, "ANS");
  const fs::path out = answer_sibling(request, "OUT");
  if (auto written = write_via_tmp(answer, bytes); !written) return written;
  if (platform::entry_exists(out)) {
    if (auto removed = platform::remove_file(out); !removed) return removed;
  }
  return platform::rename(answer, out);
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
  return deliver_bytes(request, *bytes);
}

std::expected<void, FinishFailure> txn_finish_saved(const RequestTxn& txn, const fs::path& data_dir,
                                                    BytesView answer,
                                                    const TxnNoticeSink& notices) {
  const auto failed = [](FinishStep step, Error error) {
    return std::unexpected(FinishFailure{step, std::move(error)});
  };
  if (auto delivered = deliver_bytes(txn.request, answer); !delivered) {
    return failed(FinishStep::kDelivery, delivered.error());
  }
  if (auto removed = remove_request_if_ours(txn.request, txn.txn_dir, txn.request_file, notices);
      !removed) {
    return failed(FinishStep::kRequestRemoval, removed.error());
  }
  if (auto discarded = txn_discard(txn.txn_dir, data_dir); !discarded) {
    return failed(FinishStep::kFolderDrop, discarded.error());
  }
  return {};
}

std::expected<void, FinishFailure> txn_finish_steps(RequestTxn txn, const fs::path& data_dir,
                                                    const TxnNoticeSink& notices) {
  auto registration = find_txn_registration(data_dir, txn.txn_dir);
  if (!registration) {
    return std::unexpected(FinishFailure{FinishStep::kDelivery, std::move(registration.error())});
  }
  auto answer = registered_answer(*registration, txn.txn_dir);
  if (!answer) {
    return std::unexpected(FinishFailure{FinishStep::kDelivery, std::move(answer.error())});
  }
  return txn_finish_saved(txn, data_dir, *answer, notices);
}

Status txn_finish(RequestTxn txn, const fs::path& data_dir) {
  if (auto finished = txn_finish_steps(std::move(txn), data_dir); !finished) {
    return fail(std::move(finished.error().error));
  }
  return {};
}

}  // namespace qor

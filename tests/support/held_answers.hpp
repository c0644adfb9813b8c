// The txn tests save and deliver answers of a few bytes: held in memory, as the transport makes
// every answer that fits, through the one save and the one delivery of txn_delivery.hpp.
#pragma once

#include <expected>
#include <filesystem>

#include "core/box/answer_spool.hpp"
#include "core/txn/txn_delivery.hpp"
#include "shared/bytes.hpp"

namespace qor {

inline Status txn_save_response(const RequestTxn& txn, const std::filesystem::path& data_dir,
                                BytesView answer) {
  AnswerSpool held;
  (void)held.append(answer);
  return txn_save_response(txn, data_dir, held);
}

inline std::expected<void, FinishFailure> txn_finish_saved(const RequestTxn& txn,
                                                           const std::filesystem::path& data_dir,
                                                           BytesView answer,
                                                           const Notices& notices = {}) {
  AnswerSpool held;
  (void)held.append(answer);
  return txn_finish_saved(txn, data_dir, held, notices);
}

}  // namespace qor

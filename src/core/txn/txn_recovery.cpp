#include "core/txn/txn_recovery.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/box/answer_files.hpp"
#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_internal.hpp"
#include "core/txn/txn_rollback.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

using namespace txn_internal;

constexpr std::string_view kFilesLeft = "файлы данных оставлены как есть";

}  // namespace

Result<TxnSettlement> recover_txn(const fs::path& txn_dir, const fs::path& data_dir,
                                  const TxnNoticeSink& notice) {
  auto box = box_of(txn_dir);
  if (!box) return fail(box.error());
  const auto aside = [&](std::string_view reason) {
    set_txn_aside_for(data_dir, txn_dir, reason, notice);
    return TxnSettlement::kSetAside;
  };
  auto registration = find_txn_registration(data_dir, txn_dir);
  if (!registration) return fail(registration.error());
  // A folder without REQUEST that the server did not make holds nothing to act on. One it made
  // is settled from the registry, so that taking REQUEST away cannot keep it from its rollback.
  const bool has_request = platform::entry_exists(txn_dir / kTxnRequestFile);
  if (!*registration) {
    if (has_request) return aside(kNotMadeHere);
    if (auto dropped = txn_discard(txn_dir, data_dir); !dropped) return fail(dropped.error());
    return TxnSettlement::kSettled;
  }
  const std::string& relative = (*registration)->request;
  const bool committed = (*registration)->response.has_value();
  const fs::path request = *box / platform::native_path(relative);
  // A committed request's changes are in the base: when its answer cannot be given, the request
  // is renamed so that it never runs a second time.
  const auto aside_committed = [&](std::string_view reason) {
    fs::path bad = request;
    bad.replace_extension(".BAD");
    const bool renamed = committed && !unsafe_request_text_reason(txn_dir, relative) &&
                         is_request_of(request, txn_dir) && platform::rename(request, bad);
    return aside(fmt::format(
        "{}{}", reason,
        !committed ? std::string()
        : renamed  ? fmt::format("; изменения запроса остаются в базе, запрос переименован в {}",
                                 platform::path_text(bad.filename()))
                  : std::string("; изменения запроса остаются в базе")));
  };
  // REQUEST in the box is not read: the registry names the request.
  if (committed) {
    if (auto reason = unsafe_request_text_reason(txn_dir, relative)) {
      return aside_committed(*reason);
    }
    // An answer that is out already is never written again: its client may have taken it.
    auto pending = pending_answer(request, txn_dir, *registration);
    if (!pending) return aside_committed(pending.error().message);
    // A client can block the answer's name; that must not stop every later pass.
    if (auto delivered = deliver_pending(request, txn_dir, data_dir, *pending); !delivered) {
      return aside_committed(fmt::format("ответ не доставлен: {}", delivered.error().message));
    }
    if (auto removed = remove_request_if_ours(request, txn_dir, std::nullopt, notice); !removed) {
      return fail(removed.error());
    }
  } else {
    auto plan = plan_rollback(txn_dir, data_dir);
    if (!plan) return fail(plan.error());
    if (plan->problem) return aside(fmt::format("{}; {}", *plan->problem, kFilesLeft));
    if (auto rolled_back = apply_rollback(*plan); !rolled_back) return fail(rolled_back.error());
  }
  // Its work is done: a folder that cannot be removed must not be delivered or undone again.
  if (auto dropped = txn_discard(txn_dir, data_dir); !dropped) {
    if (!platform::entry_exists(txn_dir)) return TxnSettlement::kSettled;  // the registry is pruned
    return aside(fmt::format("папку разобранной транзакции не удалось удалить: {}",
                             dropped.error().message));
  }
  return TxnSettlement::kSettled;
}

Result<std::uint64_t> recover_all_txns(const fs::path& box, const fs::path& data_dir,
                                       const TxnNoticeSink& notice) {
  const fs::path root = box / kTxnRootName;
  std::uint64_t count = 0;
  if (is_real_folder(root)) {
    auto entries = platform::list_directory(root);
    // A client may remove the root after it was seen: nothing is left to settle then.
    if (!entries && entries.error().kind != ErrorKind::kNotFound) return fail(entries.error());
    if (!entries) entries.emplace();
    for (const auto& entry : *entries) {
      if (entry.type != platform::EntryType::kDirectory) continue;  // links never followed
      auto settled = recover_txn(root / entry.name, data_dir, notice);
      if (!settled) return fail(settled.error());
      ++count;
    }
    (void)platform::remove_directory(root);  // only goes when empty
  } else if (platform::entry_exists(root)) {
    set_txn_aside(box, root, "это не каталог", notice);
  }
  // Records of folders that are gone: dropped after a crash before their records were, or made
  // by a txn_begin that never created its folder. Such a record is never acted on, so a registry
  // that cannot be written now (a full disk) is pruned by a later pass.
  if (auto pruned = edit_registry(data_dir,
                                  [&](Registry& r) {
                                    return std::erase_if(r, [&](const auto& item) {
                                             return !is_real_folder(root / item.first);
                                           }) > 0;
                                  });
      !pruned) {
    if (notice) notice(fmt::format("Реестр транзакций не очищен: {}", pruned.error().message));
  }
  return count;
}

std::set<fs::path> committed_answer_paths(const fs::path& box, const fs::path& data_dir) {
  std::set<fs::path> answers;
  const fs::path root = box / kTxnRootName;
  if (!is_real_folder(root)) return answers;
  auto entries = platform::list_directory(root);
  auto registry = read_registry(data_dir);
  if (!entries || !registry) return answers;  // recovery fails on them too, or finds nothing
  for (const auto& entry : *entries) {
    if (entry.type != platform::EntryType::kDirectory) continue;
    const fs::path txn_dir = root / entry.name;
    const auto found = registry->find(folder_id(txn_dir));
    if (found == registry->end() || !found->second.response) continue;
    const std::optional<TxnRegistration> registration = std::move(found->second);
    if (unsafe_request_text_reason(txn_dir, registration->request)) continue;
    const fs::path request = box / platform::native_path(registration->request);
    auto pending = pending_answer(request, txn_dir, registration);
    if (pending && pending->step != PendingAnswer::Step::kNone) {
      answers.insert(answer_sibling(request, "OUT"));
    }
  }
  return answers;
}

}  // namespace qor

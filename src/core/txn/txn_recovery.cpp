#include "core/txn/txn_recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/box/answer_files.hpp"
#include "core/box/log_safe.hpp"
#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_internal.hpp"
#include "core/txn/txn_rollback.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/file_names.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

using namespace txn_internal;

constexpr std::string_view kFilesLeft = "файлы данных оставлены как есть";

// A committed request whose answer cannot be delivered, or whose file cannot be taken away, is
// settled once: what is left of its answer goes to NAME.BAD.ANS where the disk allows (first, so
// that a client who finds NAME.BAD finds its answer beside it; also when the request is gone,
// since its changes stay), and the request is renamed to NAME.BAD; when even that rename fails,
// the registry keeps it as settled (the S record) and every pass passes over that file. Gives the
// notice's tail. A file under the name that is not this request (gone, or a new one) is left
// alone.
std::string settle_unanswered(const fs::path& data_dir, const fs::path& box,
                              const fs::path& txn_dir, const TxnRegistration& registered,
                              const fs::path& request, const PendingAnswer* pending) {
  const fs::path bad = answer_sibling(request, "BAD");
  std::string answer_tail;
  if (pending != nullptr && pending->step != PendingAnswer::Step::kNone) {
    fs::path bad_answer = bad;
    bad_answer += ".ANS";
    auto kept = place_pending_answer(request, txn_dir, *pending);
    answer_tail = kept ? fmt::format(", ответ в {}", log_safe_path(bad_answer.filename()))
                       : fmt::format(", ответ не сохранён: {}", kept.error().message);
  }
  // Through its folder held from the box, as every request is set aside: a link swapped into
  // its path leads nowhere.
  auto held = hold_request(box, request);
  if (!held) return answer_tail;
  auto info = held->folder.info(held->name);
  if (!info || info->type != platform::EntryType::kFile ||
      !holds_request_of(request, registered, txn_dir)) {
    return answer_tail;
  }
  if (auto renamed = settle(*held, RequestOutcome{.settlement = Settlement::kMovedAside}, {});
      renamed) {
    return fmt::format(", запрос переименован в {}{}", log_safe_path(bad.filename()), answer_tail);
  } else {
    auto name = request_name_bytes(box, request);
    Status kept = name ? register_settled_request(data_dir, *name, info->stamp())
                       : Status(fail(name.error()));
    if (!kept) {
      return fmt::format(", запрос не переименован ({}) и не отмечен: {}{}",
                         renamed.error().message, kept.error().message, answer_tail);
    }
    return fmt::format(", запрос не переименован ({}) и отмечен разобранным{}",
                       renamed.error().message, answer_tail);
  }
}

}  // namespace

Result<TxnSettlement> recover_txn(const fs::path& txn_dir, const fs::path& data_dir,
                                  const Notices& notice) {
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
    // A client's folder that cannot be read or removed (its rights taken away) is moved aside
    // whole: what a client made never ends a pass.
    if (auto dropped = txn_discard(txn_dir, data_dir); !dropped) {
      return aside(fmt::format("{}: {}", kNotMadeHere, dropped.error().message));
    }
    return TxnSettlement::kSettled;
  }
  const TxnRegistration& registered = **registration;
  const bool committed = registered.response.has_value();
  // The request the registry names by its exact bytes, never what REQUEST says now.
  const fs::path request = registered_request_path(*box, registered);
  const std::optional<std::string> unsafe = unsafe_request_reason(txn_dir, registered);
  // A committed request's changes are in the base: when its answer cannot be given, the request
  // is settled all the same, so that it never runs a second time.
  const auto aside_committed = [&](std::string_view reason, const PendingAnswer* pending) {
    const std::string outcome =
        unsafe ? std::string()
               : settle_unanswered(data_dir, *box, txn_dir, registered, request, pending);
    return aside(fmt::format("{}; изменения запроса остаются в базе{}", reason, outcome));
  };
  if (committed) {
    if (unsafe) return aside_committed(*unsafe, nullptr);
    // An answer that is out already is never written again: its client may have taken it.
    auto pending = pending_answer(request, txn_dir, data_dir, *registration);
    if (!pending) return aside_committed(pending.error().message, nullptr);
    // A client can block the answer's name; that must not stop every later pass.
    if (auto delivered = deliver_pending(request, txn_dir, data_dir, *pending); !delivered) {
      // A full disk is no reason to give the answer up: committed and undelivered, the folder
      // and its request wait, passed over by the pass, and the answer goes once there is room.
      if (box_lacks_room(*box, pending->answer.size, delivered.error())) {
        if (notice) {
          notice(
              fmt::format("Ответ на запрос {} не выдан: {} — изменения запроса остаются в "
                          "базе, ответ ждёт места на диске box",
                          log_safe_path(request), log_safe(delivered.error().message)));
        }
        return TxnSettlement::kWaiting;
      }
      return aside_committed(fmt::format("ответ не доставлен: {}", delivered.error().message),
                             &*pending);
    }
    // Nor can a claim that fails: the answered request is set aside.
    if (auto removed =
            remove_request_if_ours(request, txn_dir, *registration, std::nullopt, notice);
        !removed) {
      const PendingAnswer none{PendingAnswer::Step::kNone, {}};
      const std::string outcome =
          settle_unanswered(data_dir, *box, txn_dir, registered, request, &none);
      if (notice) {
        notice(fmt::format("Ответ на запрос {} выдан, но запрос не убран: {}{}",
                           log_safe_path(request), log_safe(removed.error().message), outcome));
      }
    }
  } else {
    auto plan = plan_rollback(txn_dir, data_dir);
    if (!plan) return fail(plan.error());
    if (plan->problem) return aside(fmt::format("{}; {}", *plan->problem, kFilesLeft));
    if (auto rolled_back = apply_rollback(*plan); !rolled_back) return fail(rolled_back.error());
    if (plan->set_aside) return aside(*plan->set_aside);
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
                                       const Notices& notice,
                                       std::vector<SettledRequest>* settled) {
  const fs::path root = box / kTxnRootName;
  std::uint64_t count = 0;
  if (is_real_folder(root)) {
    auto entries = platform::list_directory(root);
    // A client may remove the root after it was seen: nothing is left to settle then. A root
    // that cannot be read (a client made it without rights) is moved aside: its registered
    // folders are then undone from their kept copies below.
    if (!entries && entries.error().kind != ErrorKind::kNotFound) {
      set_txn_aside(box, root, fmt::format("не читается: {}", entries.error().message), notice);
    }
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
  // A registered folder that a client moved or removed is settled all the same from what the
  // data directory keeps of it (its copies, its answer), so that its changes never stay without
  // their answer or their rollback. Never through a root that is a link.
  if (!platform::entry_exists(root) || is_real_folder(root)) {
    if (auto registry = read_registry(data_dir)) {
      for (const auto& item : registry->folders) {
        const fs::path txn_dir = root / item.first;
        if (is_real_folder(txn_dir)) continue;
        // A file or link a client put under the folder's name goes, never followed: the name is
        // the server's.
        if (platform::entry_exists(txn_dir) && !remove_tree(box, txn_dir)) continue;
        auto settled = recover_txn(txn_dir, data_dir, notice);
        if (!settled) return fail(settled.error());
        ++count;
      }
    }
  }
  // Read once the folders are settled: what they added (a settled request) is in it. A registry
  // that cannot be read now is pruned by a later pass.
  auto registry = read_registry(data_dir);
  if (!registry) {
    if (notice) notice(fmt::format("Реестр транзакций не очищен: {}", registry.error().message));
    return count;
  }
  // Records of folders that are gone: dropped after a crash before their records were, or made
  // by a txn_begin that never created its folder; and settled requests whose file is gone or
  // changed. Such a record is never acted on again, so a registry that cannot be
  // written now (a full disk) is pruned by a later pass.
  const auto settled_gone = [&](const SettledRequest& request) {
    auto info = platform::link_info(request_path_of(box, request.name));
    return !info || info->stamp() != request.stamp;
  };
  const bool stale =
      std::ranges::any_of(registry->folders,
                          [&](const auto& item) { return !is_real_folder(root / item.first); }) ||
      std::ranges::any_of(registry->settled, settled_gone);
  if (stale) {
    const auto prune = [&](Registry& r) {
      const auto folders = std::erase_if(
          r.folders, [&](const auto& item) { return !is_real_folder(root / item.first); });
      return folders + std::erase_if(r.settled, settled_gone) > 0;
    };
    if (auto pruned = edit_registry(data_dir, prune); !pruned && notice) {
      notice(fmt::format("Реестр транзакций не очищен: {}", pruned.error().message));
    }
  }
  if (settled != nullptr) {
    *settled = std::move(registry->settled);
    std::erase_if(*settled, settled_gone);
  }
  if (platform::entry_exists(data_dir / kTxnCopiesDirName)) {
    if (auto now = read_registry(data_dir)) prune_kept_copies(data_dir, *now);
  }
  return count;
}

std::set<fs::path> committed_answer_paths(const fs::path& box, const fs::path& data_dir) {
  std::set<fs::path> answers;
  const fs::path root = box / kTxnRootName;
  auto registry = read_registry(data_dir);
  if (!registry) return answers;  // recovery fails on it too
  // Every registered committed folder, also one a client moved or removed: recovery delivers its
  // answer from the data directory all the same.
  for (auto& [id, registered] : registry->folders) {
    if (!registered.response) continue;
    const fs::path txn_dir = root / id;
    const std::optional<TxnRegistration> registration = std::move(registered);
    if (unsafe_request_reason(txn_dir, *registration)) continue;
    const fs::path request = registered_request_path(box, *registration);
    auto pending = pending_answer(request, txn_dir, data_dir, registration);
    if (pending && pending->step != PendingAnswer::Step::kNone) {
      answers.insert(answer_sibling(request, "OUT"));
      // Where it goes when it cannot go out: its changes are in the base all the same.
      fs::path set_aside = answer_sibling(request, "BAD");
      set_aside += ".ANS";
      answers.insert(set_aside);
    }
  }
  return answers;
}

}  // namespace qor

// The engine's side of the base image: what is handed to the image at shut-down, and what a
// restored image puts into the dispatcher at start-up. Both run on the engine thread while no
// request is served.
#include <fmt/format.h>

#include "server/engine.hpp"
#include "shared/banner.hpp"
#include "shared/image/base_image.hpp"
#include "shared/stores/accounting_state.hpp"

namespace qor {
namespace {

BaseImageStamp stamp_of(const BasicDispatcher& dispatcher) {
  return BaseImageStamp{kServerBanner, *dispatcher.working_date, dispatcher.factmonths};
}

}  // namespace

ImageRestore restore_base_image(BasicDispatcher& dispatcher) {
  if (!dispatcher.accounts || !dispatcher.cas_tree || !dispatcher.working_date) {
    return ImageRestore{ImageRestore::kSkipped, {}, {}};
  }
  // The loader changes the trees only when the image is taken, so the dispatcher's own trees are
  // given to it.
  auto load = load_base_image(dispatcher.data_dir, stamp_of(dispatcher), *dispatcher.accounts,
                              *dispatcher.cas_tree);
  if (!load) return ImageRestore{ImageRestore::kError, {}, load.error()};
  if (std::holds_alternative<ImageAbsent>(*load)) return ImageRestore{ImageRestore::kSkipped, {}, {}};
  if (const auto* stale = std::get_if<ImageRejected>(&*load)) {
    return ImageRestore{ImageRestore::kSkipped, stale->reason, {}};
  }
  LoadedBaseImage& loaded = std::get<LoadedBaseImage>(*load);
  dispatcher.accounting_state = std::make_shared<AccountingState>(std::move(loaded.state));
  // Missing step: form_list = the decoded forms list (loaded.forms) once the forms list lands.
  // Missing step: profiler_restore of the decoded snapshot (loaded.profiler) once the profiler
  // lands.
  dispatcher.month_current.fill(1);
  dispatcher.rebuild_loaded_a = 1;
  dispatcher.rebuild_loaded_b = 1;
  dispatcher.balances_stale = 0;
  dispatcher.rebuild_error.reset();
  if (!dispatcher.rebuild_phase) dispatcher.rebuild_phase = std::make_shared<RebuildPhase>();
  *dispatcher.rebuild_phase = RebuildPhase{};
  dispatcher.rebuild_phase->start_month = 1;
  dispatcher.rebuild_phase->last_end_time = local_now();
  dispatcher.rebuild_phase->last_duration_ms = 0;
  return ImageRestore{ImageRestore::kLoaded,
                      fmt::format("счетов {}, фактов {}, записей шахматки {}",
                                  loaded.account_count, loaded.fact_count, loaded.cross_count),
                      {}};
}

ImageSave save_base_image(BasicDispatcher& dispatcher) {
  if (dispatcher.balances_stale != 0 || dispatcher.rebuild_error || !dispatcher.accounting_state ||
      !dispatcher.cas_tree || !dispatcher.accounts || !dispatcher.working_date) {
    return ImageSave{ImageSave::kSkipped, {}, {}};
  }
  // Missing step: the forms list section from form_list once the forms list lands; until then
  // it is written as an empty list.
  // Missing step: the profiler section from profiler_snapshot of the dispatcher's profile once
  // the profiler lands; until then it is written as the empty snapshot.
  auto written = write_base_image(dispatcher.data_dir, stamp_of(dispatcher), *dispatcher.accounts,
                                  *dispatcher.cas_tree, *dispatcher.accounting_state, {}, nullptr);
  if (!written) return ImageSave{ImageSave::kError, {}, written.error()};
  return ImageSave{ImageSave::kWritten, std::move(*written), {}};
}

}  // namespace qor

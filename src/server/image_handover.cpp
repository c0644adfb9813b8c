/*
 * Carries the dispatcher's computed state into the base image and back, so that a start can take
 * over finished balances instead of rebuilding them. save_base_image refuses balances that are not
 * current, because restore_base_image marks what it loads as current. Both take their stamp from
 * stamp_of and convert the form list with two functions that must mirror each other. The
 * dispatcher's state, form list and marks are replaced only after a successful load.
 */
#include "server/image_handover.hpp"

#include <fmt/format.h>

#include "shared/banner.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/image/base_image.hpp"
#include "shared/profiler/profile_data.hpp"
#include "shared/stores/accounting_state.hpp"

namespace qor {
namespace {

// Needs the working date to be set; both callers test that before calling.
BaseImageStamp stamp_of(const BasicDispatcher& dispatcher) {
  return BaseImageStamp{kServerBanner, *dispatcher.settings.working_date,
                        dispatcher.settings.factmonths};
}

std::vector<ImageFormEntry> image_forms(const FormsList& list) {
  std::vector<ImageFormEntry> forms;
  forms.reserve(list.entries.size());
  for (const FormEntry& entry : list.entries) {
    ImageFormEntry& out = forms.emplace_back();
    out.name = entry.name;
    out.title = entry.title;
    out.kind = static_cast<std::uint32_t>(entry.kind);  // -1, the blank row, as 0xFFFFFFFF
    out.time_and_size = {entry.file_time.packed_time, entry.file_time.size};
    // Features are reduced to zero or non-zero: a value of 2 is stored as true and comes back from
    // forms_of as 1.
    for (std::size_t i = 0; i < out.flags.size(); ++i) out.flags[i] = entry.features[i] != 0;
  }
  return forms;
}

// The reverse of image_forms. Both must keep the order in time_and_size: packed time at index 0,
// size at index 1.
FormsList forms_of(const std::vector<ImageFormEntry>& forms) {
  FormsList list;
  list.entries.reserve(forms.size());
  for (const ImageFormEntry& entry : forms) {
    FormEntry& out = list.entries.emplace_back();
    out.name = entry.name;
    out.title = entry.title;
    out.kind = static_cast<FormKind>(entry.kind);
    out.file_time = FileStamp{entry.time_and_size[0], entry.time_and_size[1]};
    for (std::size_t i = 0; i < entry.flags.size(); ++i) out.features[i] = entry.flags[i] ? 1 : 0;
  }
  return list;
}

}  // namespace

ImageRestore restore_base_image(BasicDispatcher& dispatcher) {
  if (!dispatcher.knowledge.accounts || !dispatcher.knowledge.cas_tree ||
      !dispatcher.settings.working_date) {
    return ImageRestore{ImageRestore::kSkipped, {}, {}};
  }
  // The loader changes the trees only when the image is taken, so the dispatcher's own trees are
  // given to it.
  auto load = load_base_image(dispatcher.settings.data_dir, stamp_of(dispatcher),
                              *dispatcher.knowledge.accounts, *dispatcher.knowledge.cas_tree);
  if (!load) return ImageRestore{ImageRestore::kError, {}, load.error()};
  // An absent image gives no text, a rejected one its reason, so the caller can tell the two skips
  // apart.
  if (std::holds_alternative<ImageAbsent>(*load)) return ImageRestore{ImageRestore::kSkipped, {}, {}};
  if (const auto* stale = std::get_if<ImageRejected>(&*load)) {
    return ImageRestore{ImageRestore::kSkipped, stale->reason, {}};
  }
  LoadedBaseImage& loaded = std::get<LoadedBaseImage>(*load);
  // Only the state is moved out of `loaded`; the summary at the end reads separate counts that the
  // move leaves alone.
  dispatcher.knowledge.accounting_state =
      std::make_shared<AccountingState>(std::move(loaded.state));
  dispatcher.services.form_list = std::make_shared<FormsList>(forms_of(loaded.forms));
  if (dispatcher.services.profile.data)
    profiler_restore(*dispatcher.services.profile.data, loaded.profiler);
  // The main loop rebuilds while balances_stale is 1, so clearing it keeps the restored balances
  // from being computed again.
  DispatcherMarks& marks = dispatcher.marks;
  marks.month_current.fill(1);
  marks.rebuild_loaded_a = 1;
  marks.rebuild_loaded_b = 1;
  marks.balances_stale = 0;
  marks.rebuild_error.reset();
  // Reset whole before the fields are set, so nothing of an earlier phase remains. The result
  // reads like a rebuild from month 1 that ended now and took 0 ms.
  marks.rebuild_phase = RebuildPhase{};
  marks.rebuild_phase.start_month = 1;
  marks.rebuild_phase.last_end_time = local_now();
  marks.rebuild_phase.last_duration_ms = 0;
  return ImageRestore{ImageRestore::kLoaded,
                      fmt::format("счетов {}, фактов {}, записей шахматки {}",
                                  loaded.account_count, loaded.fact_count, loaded.cross_count),
                      {}};
}

ImageSave save_base_image(BasicDispatcher& dispatcher) {
  if (dispatcher.marks.balances_stale != 0 || dispatcher.marks.rebuild_error ||
      !dispatcher.knowledge.accounting_state || !dispatcher.knowledge.cas_tree ||
      !dispatcher.knowledge.accounts || !dispatcher.settings.working_date) {
    return ImageSave{ImageSave::kSkipped, {}, {}};
  }
  // A missing list is written as an empty one, so a later restore gives the dispatcher an empty
  // list, not a null pointer.
  const std::vector<ImageFormEntry> forms = dispatcher.services.form_list
                                                ? image_forms(*dispatcher.services.form_list)
                                                : std::vector<ImageFormEntry>{};
  std::optional<ProfilerSnapshot> profile;
  if (dispatcher.services.profile.data)
    profile = profiler_snapshot(*dispatcher.services.profile.data);
  auto written = write_base_image(dispatcher.settings.data_dir, stamp_of(dispatcher),
                                  *dispatcher.knowledge.accounts, *dispatcher.knowledge.cas_tree,
                                  *dispatcher.knowledge.accounting_state, forms,
                                  profile ? &*profile : nullptr);
  if (!written) return ImageSave{ImageSave::kError, {}, written.error()};
  return ImageSave{ImageSave::kWritten, std::move(*written), {}};
}

}  // namespace qor

// Directive Q: the final state of the year in ACNT.E, EXTRA.E and FACTS.E of the data directory,
// each copied into the request's transaction before it is replaced.
//
// Files written:
//   ACNT.E, EXTRA.E, FACTS.E  the state files of Q (shared/stores/state_files.hpp)
#include "core/directives/directives.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/request_run.hpp"
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/stores/state_files.hpp"

namespace qor {
namespace {

// The name of the file as it is in the data directory (letter case ignored), or as given.
std::filesystem::path state_file_name(const DispatcherSettings& settings, std::string_view name) {
  const auto found = platform::find_entry(settings.data_dir, name);
  return found ? found->filename() : std::filesystem::path(name);
}

}  // namespace

Status q_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  if (call.requester->admin == 0) {
    answer_append(answer, "E-03: нет пpава на запись конечного состояния счетов");
    return {};
  }
  mark_batch_touched(dispatcher);
  if (auto rebuilt = rebuild_if_stale(dispatcher,
                                      posting_bound(call.run, dispatcher.settings.request_seconds));
      !rebuilt)
    return rebuilt;
  // All three files or a failure: a year-end state missing one of them must not look written.
  if (!dispatcher.knowledge.accounts || !dispatcher.knowledge.accounting_state) {
    return fail("Состояние счетов не загружено: ACNT.E, EXTRA.E и FACTS.E не записаны");
  }
  for (const std::string_view name : {kAccountExportFile, kExtraExportFile, kFactsExportFile}) {
    if (auto saved = backup_in_batch(dispatcher, state_file_name(dispatcher.settings, name));
        !saved) {
      return saved;
    }
  }
  if (auto written = write_state_files(&*dispatcher.knowledge.accounts,
                                       dispatcher.knowledge.accounting_state.get(),
                                       dispatcher.settings.data_dir);
      !written) {
    return written;
  }
  call.changes.note(kDataFile, true);
  answer_append(answer, "конечное состояние записано в ACNT.E, EXTRA.E и FACTS.E");
  return {};
}

}  // namespace qor

#include "core/dispatcher/change_duties.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/dispatcher/update_markers.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/forms/form_library.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/posting/cas_tree_compiler.hpp"

namespace qor {

void leave_kinds_behind(BasicDispatcher& dispatcher) {
  mark_chart_dirty(dispatcher);
  dispatcher.marks.kinds_behind_chart = 1;
}

Status bring_kinds_up_to_date(BasicDispatcher& dispatcher) {
  if (dispatcher.marks.kinds_behind_chart == 0) return {};
  // Tried once: a line dispatched alone after a failure runs with the kinds in use, as A's own
  // compile left them; inside a request the failure undoes the request, the mark with it.
  dispatcher.marks.kinds_behind_chart = 0;
  if (dispatcher.knowledge.accounts) {
    dispatcher.marks.account_count = count_accounts(*dispatcher.knowledge.accounts);
  }
  cache_invalidate(loaded_cache(dispatcher.services.response_cache, dispatcher.settings.data_dir));
  auto library = compile_library(dispatcher.settings.data_dir);
  if (!library) return fail(library.error());
  CasTreeCompiler compiler = new_cas_tree_compiler(dispatcher.settings.data_dir, *library);
  if (!dispatcher.knowledge.cas_tree) return {};
  // A copy: the tree in use stays whole when a posting description no longer compiles.
  auto compiled = std::make_shared<CasTree>(*dispatcher.knowledge.cas_tree);
  compile_tree(compiler, *compiled, 0);
  if (compiler.error) return fail(*compiler.error, ErrorKind::kInvalidData);
  dispatcher.knowledge.cas_tree = std::move(compiled);
  tell_carried_variables(dispatcher);
  return {};
}

std::string carried_variable_notice(const CarriedVariableRead& read) {
  const bool one = read.variables.size() == 1;
  return fmt::format(
      "Вид операции \"{}\", проводка \"{}\": программа читает {} {}, {} не задают ни проводка, ни "
      "программы этого вида; прежде {} от предыдущей операции, теперь каждая операция "
      "проводится со свежими переменными",
      read.kind, read.line, one ? "переменную" : "переменные", fmt::join(read.variables, ", "),
      one ? "которую" : "которые", one ? "её значение переходило" : "их значения переходили");
}

void tell_carried_variables(BasicDispatcher& dispatcher) {
  if (!dispatcher.knowledge.cas_tree || !dispatcher.services.notice_sink) return;
  for (const CarriedVariableRead& read : carried_variable_reads(*dispatcher.knowledge.cas_tree)) {
    log_notice_throttled(dispatcher, carried_variable_notice(read));
  }
}

Status after_changes(BasicDispatcher& dispatcher, const LineChanges& changes) {
  if (Status current = bring_kinds_up_to_date(dispatcher); !current) return current;
  if (!changes.markers) return {};
  if (dispatcher.batch) {
    // A user without rights asks for them with every request he likes (update_markers.hpp); a
    // change by a right among the batch's has its markers written at once.
    BatchTransaction& batch = *dispatcher.batch;
    batch.markers_paced = (batch.markers_paced || !batch.markers_due) && !changes.rightful();
    batch.markers_due = true;
  } else {
    write_update_markers(dispatcher);
  }
  return {};
}

}  // namespace qor

// The balance rebuild and the stale marks as the journal directives call them. Kept apart from
// the directives, which see the journal writer's names, because the rebuild's header declares
// some of the same names itself.
#include "core/dispatcher/balance_rebuild.hpp"

namespace qor {

void mark_balances_stale(BasicDispatcher& dispatcher, int month) {
  invalidate_from_month(dispatcher, month);
}

Status rebuild_balances(BasicDispatcher& dispatcher) {
  auto rebuilt = rebuild_balance_for_request(dispatcher);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  return {};
}

Status rebuild_balances_if_needed(BasicDispatcher& dispatcher) {
  return rebuild_if_stale(dispatcher);
}

}  // namespace qor

// Directive T: the outline of the tree of operation kinds, as far as the requester's branches
// reach.
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "shared/posting/rules_outliner.hpp"

namespace qor {

Status t_directive(DirectiveCall& call) {
  // The dispatcher holds only trees compiled at its construction (or recompiled whole after a
  // change of the chart), so every line has its compiled description.
  const BasicDispatcher& dispatcher = call.dispatcher;
  if (!dispatcher.knowledge.cas_tree) return {};
  answer_extend(call.answer,
                outline_cas_tree_lines(*dispatcher.knowledge.cas_tree, call.requester->branches));
  return {};
}

}  // namespace qor

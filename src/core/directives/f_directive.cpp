// Directive F: the forms the requester may run, in the order of the forms list, with "+" also
// the feature flags of each compiled form (after the balances are brought up to date).
#include <fmt/format.h>

#include <algorithm>

#include "core/directives/directives.hpp"
#include "core/directives/form_runs.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/request_run.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// Shorter names are padded to this many characters; a name of 9 or more gets a single blank, so it
// never runs into the next column.
constexpr std::size_t kNameColumn = 9;
// The order follows the features array of a form entry. "<" and ">" each stand for two
// neighbouring flags, so the position tells which one is set.
constexpr std::string_view kFeatureLetters[kFeatureCount] = {"g", "s", "c", "u", "f",
                                                             "<", "<", ">", ">"};

std::string form_line(const FormEntry& entry, bool features) {
  std::string line = entry.name;
  // The length is counted in characters, not bytes: a Cyrillic name of 5 letters takes 10 bytes in
  // UTF-8 but still gets 4 blanks.
  const std::size_t length = utf8_length(line);
  line.append(length < kNameColumn ? kNameColumn - length : 1, ' ');
  if (features) {
    line += "  ";
    if (is_blank(entry.name)) {
      line.append(11, ' ');
    } else {
      line += "N";
      for (std::size_t k = 0; k < kFeatureCount; ++k) {
        line += entry.features[k] != 0 ? kFeatureLetters[k] : "-";
      }
    }
    line += "  ";
  }
  line += is_blank(entry.title) ? std::string("?") : entry.title;
  return line;
}

}  // namespace

// Needs a requester, which is dereferenced at once. The heading is added before the rebuild, so it
// is already in the answer if the rebuild fails.
Status f_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  const UserRights* requester = call.requester;
  const bool all = allows_every_form(*requester);
  answer_add_line(call.answer,
                  all ? std::string("Все фоpмы")
                      : fmt::format("Фоpмы, доступные пользователю {}", requester->name));
  const bool features = trim_leading_blanks(call.args) == "+";
  if (features) {
    if (balances_need_rebuild(dispatcher)) {
      if (auto rebuilt = rebuild_balance_for_request(
              dispatcher, posting_bound(call.run, dispatcher.settings.request_seconds));
          !rebuilt) {
        return fail(std::move(rebuilt.error()));
      }
    }
    if (dispatcher.services.form_runner && dispatcher.services.form_list) {
      // Updates the entries in place, so it has to run before the loop below prints their flags.
      refresh_form_features(*dispatcher.services.form_runner,
                            dispatcher.services.form_list->entries);
    }
  }
  // A requester without any forms gets the heading alone.
  if (!dispatcher.services.form_list || requester->forms.empty()) return {};
  for (const FormEntry& entry : dispatcher.services.form_list->entries) {
    // Only an empty name is skipped here; a name made of blanks goes on to the checks below, and
    // form_line then prints blanks in place of its flags.
    if (entry.name.empty()) continue;
    if (entry.kind == kCoefficientHeadingKind || entry.kind == kCoefficientFileKind) continue;
    if (!all && std::ranges::find(requester->forms, entry.name) == requester->forms.end()) continue;
    answer_add_line(call.answer, form_line(entry, features));
  }
  return {};
}

}  // namespace qor

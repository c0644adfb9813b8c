// Directive R: a report form of the base run by name for a requester allowed to run it; its
// answer comes from the form response cache when the request allows it and the cache holds the
// line, and goes there after the run.
#include <fmt/format.h>

#include <algorithm>

#include "core/directives/directives.hpp"
#include "core/directives/form_runs.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/request_run.hpp"
#include "shared/forms/response_cache.hpp"

namespace qor {

Status r_directive(DirectiveCall& call) {
  const FormRequest form = form_request(call.args);
  const UserRights& requester = *call.requester;
  if (!allows_every_form(requester) &&
      std::ranges::find(requester.forms, form.name) == requester.forms.end()) {
    answer_add_line(call.answer, fmt::format("E-03: нет пpава на запуск фоpмы {}", form.name));
    return {};
  }
  const Result<bool> ready = balances_ready(call);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return {};
  BasicDispatcher& dispatcher = call.dispatcher;
  const RequestHeader& header = call.request.header;
  if (header.cache_allowed) {
    const FormResponseCache& cache =
        loaded_cache(dispatcher.services.response_cache, dispatcher.settings.data_dir);
    if (cache_enabled_for(cache, form.text)) {
      // Kept as the file's bytes: the answer is written out as it was read, never decoded.
      if (std::optional<Bytes> cached = cache_lookup_bytes(cache, header.line_text)) {
        answer_append_cp866_text(call.answer, std::move(*cached));
        return {};
      }
    }
  }
  // A report the cache may keep is held whole up to the cache's bound, so that one handed on to
  // the request's answer as it is printed is one the cache would not keep.
  const bool may_cache = cache_enabled_for(
      loaded_cache(dispatcher.services.response_cache, dispatcher.settings.data_dir), form.text);
  const std::int64_t ticks = run_for_request(
      call, form, nullptr, call.answer, may_cache ? dispatcher.settings.cache_bounds.bytes + 1 : 0);
  // A run that B or a stop ended answered only part of the form: that is no answer to keep.
  if (call.run != nullptr && call.run->stop.ended_work()) return {};
  FormResponseCache& store =
      loaded_cache(dispatcher.services.response_cache, dispatcher.settings.data_dir);
  // The answer is copied for the cache only when the cache keeps answers of this form.
  if (!cache_enabled_for(store, form.text)) return {};
  if (call.answer.handed_from) {
    cache_forget(store, header.line_text);
    return {};
  }
  CacheSnapshotHook hook;
  if (dispatcher.batch && dispatcher.batch->snapshot) hook = dispatcher.batch->snapshot_hook;
  cache_store(store, header.line_text, header.directive_column, form.text,
              CachedAnswer{answer_text_lines(call.answer), call.answer.pending},
              static_cast<std::uint64_t>(std::max<std::int64_t>(ticks, 0)), hook,
              dispatcher.settings.cache_bounds);
  return {};
}

}  // namespace qor

// Directives I (who am I and what is the base), H (the form response cache), T (the outline
// of the operation kinds), B, V and S. None of them fails.
#include "core/directives/small_directives.hpp"

#include <fmt/format.h>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/statistics.hpp"
#include "core/messages.hpp"
#include "shared/banner.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/posting/rules_outliner.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {

namespace {

// Serves as both cut and pad width, so the columns after the name in the H listing line up.
constexpr std::size_t kCacheNameChars = 10;
// Added to each entry's key length in the byte total of the summary: a key of 40 characters counts
// as 69.
constexpr std::int64_t kCacheEntryOverhead = 29;

// The text from character number `from` (1-based) on; the whole text for 0 or 1.
std::string_view utf8_from(std::string_view text, std::uint64_t from) {
  // Characters are stepped over one by one because a character may take several bytes. From 3 on
  // "абвг" two are skipped and "вг" is left; a number past the end gives an empty text.
  std::size_t pos = 0;
  for (std::uint64_t n = 1; n < from && pos < text.size(); ++n) utf8_next(text, pos);
  return text.substr(pos);
}

}  // namespace

// The answer is positional: after YES come the label, seven date and time lines, then the T and P
// lines, where "-" holds the place of an absent right. An unknown requester gets the single line
// NO.
void i_directive_at(DirectiveCall& call, const platform::DateTime& now) {
  const UserRights* requester = call.requester;
  DirectiveAnswer& answer = call.answer;
  if (requester == nullptr) {
    answer_add_line(answer, "NO");
    return;
  }
  answer_add_line(answer, "YES");
  answer_add_line(answer, call.dispatcher.settings.label);
  // The remainder turns a weekday of 7 into 0 and leaves 1 to 6 as they are.
  for (const int value :
       {now.year, now.month, now.day, now.weekday % 7, now.hour, now.minute, now.second}) {
    answer_add_line(answer, fmt::format("{}", value));
  }
  // Only the first branch decides; the emptiness test comes first because front() needs an
  // element.
  const bool has_branches =
      !requester->branches.empty() && !requester->branches.front().level1.empty();
  answer_add_line(answer, has_branches ? "T" : "-");
  answer_add_line(answer, requester->has_p != 0 ? "P" : "-");
  for (const auto& form : requester->forms) {
    // The entry is echoed in the user's own spelling, so "all" is answered as "all".
    if (eq_ignore_case(form, "ALL")) answer_add_line(answer, fmt::format("{} Список фоpм", form));
  }
}

// The clock is read once, so all date and time lines describe the same instant.
Status i_directive(DirectiveCall& call) {
  i_directive_at(call, platform::local_time_now());
  return {};
}

// An entry BAL, valid, with 12 ticks, key "O BAL 01" and directive_pos 3 shows the flag 1, the
// ticks right-aligned to four places and the text "BAL 01". Without entries the title, the empty
// line and a summary of zeros remain.
std::vector<std::string> cache_listing_lines(std::span<const CacheListingEntry> entries) {
  std::vector<std::string> lines;
  lines.emplace_back("Кэшиpованные вызовы");
  std::int64_t bytes = 0;
  std::int64_t ticks = 0;
  for (const auto& entry : entries) {
    std::string name(chars::utf8_prefix(entry.file_name, kCacheNameChars));
    // The name was cut to the column width just before, so this unsigned subtraction cannot wrap.
    name.append(kCacheNameChars - utf8_length(name), ' ');
    lines.push_back(fmt::format("{} ({})  ({:>4}) {}", name, entry.valid ? 1 : 0, entry.ticks,
                                utf8_from(entry.key, entry.directive_pos)));
    // The key is counted in characters, not in UTF-8 bytes, so a Cyrillic letter adds one.
    bytes += static_cast<std::int64_t>(utf8_length(entry.key)) + kCacheEntryOverhead;
    ticks += entry.ticks;
  }
  lines.emplace_back();
  lines.push_back(fmt::format("■{} (вызовы) {} (байты){} (тики)", entries.size(), bytes, ticks));
  return lines;
}

Status h_directive(DirectiveCall& call) {
  if (call.requester == nullptr || call.requester->admin == 0) {
    answer_append(call.answer, kAccessDenied);
    return {};
  }
  // Only a lone "-" after the leading blanks clears the cache; any other argument gives the
  // listing.
  if (trim_leading_blanks(call.args) == "-") {
    mark_batch_touched(call.dispatcher);
    cache_clear(
        loaded_cache(call.dispatcher.services.response_cache, call.dispatcher.settings.data_dir));
    return {};
  }
  const FormResponseCache& cache =
      loaded_cache(call.dispatcher.services.response_cache, call.dispatcher.settings.data_dir);
  std::vector<CacheListingEntry> entries;
  for (const CacheEntry& entry : cache.entries) {
    entries.push_back(CacheListingEntry{entry.file_name, entry.key, entry.directive_pos,
                                        static_cast<std::int64_t>(entry.ticks), entry.valid == 1});
  }
  answer_extend(call.answer, cache_listing_lines(entries));
  return {};
}

Status t_directive(DirectiveCall& call) {
  // This must come before the outline, which reads the requester's branches through the pointer.
  if (call.requester == nullptr) {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return {};
  }
  // The dispatcher holds only trees compiled at its construction (or recompiled whole after a
  // change of the chart), so every line has its compiled description.
  const BasicDispatcher& dispatcher = call.dispatcher;
  if (!dispatcher.knowledge.cas_tree) return {};
  answer_extend(call.answer,
                outline_cas_tree_lines(*dispatcher.knowledge.cas_tree, call.requester->branches));
  return {};
}

Status b_directive(DirectiveCall& call) {
  // An administrator gets no answer line: the flag is raised and the directive returns without
  // waiting for the work to stop.
  if (call.requester != nullptr && call.requester->admin != 0) {
    *call.dispatcher.services.interrupt_flag = true;
  } else {
    answer_add_line(call.answer, std::string(kAccessDenied));
  }
  return {};
}

Status v_directive(DirectiveCall& call) {
  answer_add_line(call.answer, std::string(kServerBanner));
  return {};
}

Status s_directive(DirectiveCall& call) {
  statistics_report(call.dispatcher, call.request, call.answer);
  return {};
}

}  // namespace qor

// Directive H: the form response cache listed entry by entry with its summary, or emptied with
// "-"; both for an administrator only.
#include <fmt/format.h>

#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/messages.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

constexpr std::size_t kCacheNameChars = 10;
// Added to the key's character count for the listing's byte total, so an entry with a 40-character
// key counts as 69.
constexpr std::int64_t kCacheEntryOverhead = 29;

// The text from character number `from` (1-based) on; the whole text for 0 or 1.
std::string_view utf8_from(std::string_view text, std::uint64_t from) {
  // Steps over whole characters, so a multi-byte letter is never split: with `from` 3, "R ABC"
  // gives "ABC". A position past the end stops at the end of the text.
  std::size_t pos = 0;
  for (std::uint64_t n = 1; n < from && pos < text.size(); ++n) utf8_next(text, pos);
  return text.substr(pos);
}

}  // namespace

std::vector<std::string> cache_listing_lines(std::span<const CacheListingEntry> entries) {
  std::vector<std::string> lines;
  lines.emplace_back("Кэшиpованные вызовы");
  std::int64_t bytes = 0;
  std::int64_t ticks = 0;
  for (const auto& entry : entries) {
    std::string name(chars::utf8_prefix(entry.file_name, kCacheNameChars));
    // The prefix cut above keeps the unsigned subtraction from wrapping. Padding is counted in
    // characters, since Cyrillic names take more bytes than columns.
    name.append(kCacheNameChars - utf8_length(name), ' ');
    lines.push_back(fmt::format("{} ({})  ({:>4}) {}", name, entry.valid ? 1 : 0, entry.ticks,
                                utf8_from(entry.key, entry.directive_pos)));
    // Counts characters, not UTF-8 bytes, so a Cyrillic letter adds one. Entries shown with 0
    // count in both totals too.
    bytes += static_cast<std::int64_t>(utf8_length(entry.key)) + kCacheEntryOverhead;
    ticks += entry.ticks;
  }
  lines.emplace_back();
  lines.push_back(fmt::format("■{} (вызовы) {} (байты){} (тики)", entries.size(), bytes, ticks));
  return lines;
}

Status h_directive(DirectiveCall& call) {
  if (call.requester->admin == 0) {
    answer_append(call.answer, kAccessDenied);
    return {};
  }
  // Only leading blanks are dropped: "-" followed by anything, even a blank, lists the cache
  // instead of emptying it. Emptying adds no answer line.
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
    // Any `valid` value other than 1 is listed as 0.
    entries.push_back(CacheListingEntry{entry.file_name, entry.key, entry.directive_pos,
                                        static_cast<std::int64_t>(entry.ticks), entry.valid == 1});
  }
  answer_extend(call.answer, cache_listing_lines(entries));
  return {};
}

}  // namespace qor

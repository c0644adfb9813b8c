/*
 * Keeps finished form answers as files and finds them again through an in-memory table of entries.
 * The configuration is read into the cache first, and its mode and words then decide in
 * cache_store whether a form's answer is kept. A store writes the answer as Cp866 lines and
 * records its size; a lookup finds the entry by its exact key, reads the file back and splits it
 * into lines. Storing, forgetting and clearing all keep the cache's byte total equal to the sum of
 * its entries' sizes, which the bound check relies on.
 */
#include "shared/forms/response_cache.hpp"

#include <algorithm>

#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_sources.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

std::filesystem::path cache_dir(const FormResponseCache& cache) {
  return cache.data_dir / std::string(kCacheDir);
}

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The trailing sign makes no difference here: "these-" and "THESE+" both give kThese. An unknown
// first word gives kOff.
CacheMode mode_of(std::string_view word) {
  if (eq_ignore_case(word, "ALL-") || eq_ignore_case(word, "ALL+")) return CacheMode::kAll;
  if (eq_ignore_case(word, "THESE-") || eq_ignore_case(word, "THESE+")) return CacheMode::kThese;
  if (eq_ignore_case(word, "EXCEPT-") || eq_ignore_case(word, "EXCEPT+")) {
    return CacheMode::kExcept;
  }
  return CacheMode::kOff;
}

}  // namespace

FormResponseCache read_cache_config(const std::filesystem::path& data_dir) {
  FormResponseCache cache;
  cache.data_dir = data_dir;
  auto lines = read_text_file(data_dir / std::string(kCacheDir) / std::string(kCacheConfigFile));
  if (!lines) return cache;
  for (const std::string& line : *lines) {
    std::size_t k = 0;
    while (k < line.size()) {
      while (k < line.size() && is_white(line[k])) ++k;
      const std::size_t start = k;
      while (k < line.size() && !is_white(line[k])) ++k;
      // Blanks at the end of a line leave k equal to start, so no empty word is added.
      if (k > start) cache.words.push_back(line.substr(start, k - start));
    }
  }
  if (!cache.words.empty()) cache.mode = mode_of(cache.words.front());
  return cache;
}

FormResponseCache& loaded_cache(std::shared_ptr<FormResponseCache>& slot,
                                const std::filesystem::path& data_dir) {
  // A filled slot is never read again, so a change of the configuration shows only once the slot
  // is empty. A cache that came out switched off stays in the slot too.
  if (!slot) slot = std::make_shared<FormResponseCache>(read_cache_config(data_dir));
  return *slot;
}

bool cache_enabled_for(const FormResponseCache& cache, std::string_view form) {
  const auto listed = [&] {
    // The first word is the mode keyword and is skipped; with no words the offset must be 0, or
    // the range would start past its end.
    return std::any_of(cache.words.begin() + (cache.words.empty() ? 0 : 1), cache.words.end(),
                       [&](const std::string& word) { return eq_ignore_case(word, form); });
  };
  switch (cache.mode) {
    case CacheMode::kOff:
      return false;
    case CacheMode::kAll:
      return true;
    case CacheMode::kThese:
      return listed();
    case CacheMode::kExcept:
      return !listed();
  }
  return false;
}

std::optional<Bytes> cache_lookup_bytes(const FormResponseCache& cache, std::string_view key) {
  const auto entry =
      std::ranges::find_if(cache.entries, [&](const CacheEntry& e) { return e.key == key; });
  // A stale entry counts as missing here, though it stays in the table for the next store of its
  // key to reuse.
  if (entry == cache.entries.end() || entry->valid != 1) return std::nullopt;
  auto bytes = platform::read_file(cache_dir(cache) / entry->file_name);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<CachedAnswer> cache_lookup(const FormResponseCache& cache, std::string_view key) {
  auto bytes = cache_lookup_bytes(cache, key);
  if (!bytes) return std::nullopt;
  // One decoding of the whole file; LF and CR are ASCII, so the lines split the same after it.
  // Room for the widest decoding up front spares the decoder its sizing pass.
  std::string text;
  text.reserve(3 * bytes->size() + 3);
  cp866_append(*bytes, text);
  CachedAnswer answer;
  std::string_view rest(text);
  answer.lines.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')));
  // "A\r\nB" gives the line "A" and leaves "B" as pending; text that ends in LF leaves nothing
  // pending.
  for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;) {
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    answer.lines.emplace_back(line);
    rest.remove_prefix(lf + 1);
  }
  if (!rest.empty()) answer.pending = std::string(rest);
  return answer;
}

void cache_store(FormResponseCache& cache, std::string_view key, std::uint64_t directive_pos,
                 std::string_view form, const CachedAnswer& answer, std::uint64_t ticks,
                 const CacheSnapshotHook& snapshot_hook, const CacheBounds& bounds) {
  if (!cache_enabled_for(cache, form)) return;
  Bytes content;
  for (const std::string& line : answer.lines) write_cp866_line(content, line);
  if (answer.pending) write_cp866_line(content, *answer.pending);
  const auto find = [&] {
    return std::ranges::find_if(cache.entries, [&](const CacheEntry& e) { return e.key == key; });
  };
  if (content.size() > bounds.bytes) {
    // Too large to keep: an older answer of the key must not be given in its place.
    cache_forget(cache, key);
    return;
  }
  auto entry = find();
  // The size of the answer being replaced is taken off before the bound is tested: with 100 bytes
  // held, replacing 10 by 30 is tested as 120.
  const std::uint64_t kept = entry != cache.entries.end() ? entry->bytes : 0;
  const bool new_key = entry == cache.entries.end();
  if ((new_key && cache.entries.size() >= bounds.entries) ||
      cache.bytes - kept + content.size() > bounds.bytes) {
    cache_clear(cache);
    cache.next_file_number = kFirstCacheFileNumber;
    // Clearing made the iterator invalid; setting it to the end makes the next step create a fresh
    // entry, even for a key that was present.
    entry = cache.entries.end();
  }
  if (entry == cache.entries.end()) {
    ++cache.next_file_number;
    cache.entries.push_back(
        CacheEntry{std::to_string(cache.next_file_number), std::string(key), directive_pos, 0, 1});
    entry = cache.entries.end() - 1;
  }
  // The old size leaves the total before the file is touched, so erasing the entry after a failed
  // write needs no further correction.
  cache.bytes -= entry->bytes;
  entry->ticks = ticks;
  entry->valid = 1;
  entry->bytes = 0;
  const std::filesystem::path path = cache_dir(cache) / entry->file_name;
  Status stored = snapshot_hook ? snapshot_hook(path) : Status{};
  // The hook must run first, while the path still holds its earlier content; if it fails, nothing
  // is written.
  if (stored) stored = platform::write_file(path, BytesView(content));
  if (!stored) {
    cache.entries.erase(entry);
    return;
  }
  entry->bytes = content.size();
  cache.bytes += content.size();
}

void cache_forget(FormResponseCache& cache, std::string_view key) {
  const auto entry =
      std::ranges::find_if(cache.entries, [&](const CacheEntry& e) { return e.key == key; });
  if (entry == cache.entries.end()) return;
  cache.bytes -= entry->bytes;
  cache.entries.erase(entry);
}

void cache_clear(FormResponseCache& cache) {
  cache.entries.clear();
  cache.bytes = 0;
}

// Entries keep their file names and sizes, so the byte total still holds and a later store of the
// same key overwrites the same file.
void cache_invalidate(FormResponseCache& cache) {
  for (CacheEntry& entry : cache.entries) entry.valid = 0;
}

}  // namespace qor

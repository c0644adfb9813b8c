// The form response cache: answers of directive R kept as files in CACHE of the data directory,
// so that the same request line is answered again from its file instead of running the form.
// CACHE/CONFIG.TXT says which forms take part. The table lives in memory only: its keys are
// whole request lines, the user's key among them, and are never written out; only the answers
// go to disk. So two users whose keys or rights differ never share an answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::uint32_t kFirstCacheFileNumber = 10000000;  // the first file is one more

enum class CacheMode : std::uint8_t { kOff, kAll, kThese, kExcept };

struct CacheEntry {
  std::string file_name;            // decimal digits of its file number
  std::string key;                  // the whole decoded request line
  std::uint64_t directive_pos = 0;  // 1-based position of the directive within the key
  std::uint64_t ticks = 0;          // duration of the run that made the answer, 1/18 s
  Byte valid = 0;
  std::uint64_t bytes = 0;  // size of its answer file

  bool operator==(const CacheEntry&) const = default;
};

struct FormResponseCache {
  std::filesystem::path data_dir;
  std::vector<CacheEntry> entries;  // in order of creation
  std::vector<std::string> words;   // of CONFIG.TXT, the mode keyword first
  std::uint32_t next_file_number = kFirstCacheFileNumber;
  CacheMode mode = CacheMode::kOff;
  std::uint64_t bytes = 0;  // the answer files of the entries together

  bool operator==(const FormResponseCache&) const = default;
};

// A cached answer: its lines, and the pending partial line it ended with.
struct CachedAnswer {
  std::vector<std::string> lines;
  std::optional<std::string> pending;
};

// What the cache may hold. A store that would pass a bound clears the cache whole first, and
// the file numbers start again, so new answers overwrite the files of the cleared entries: every
// distinct request line would otherwise add a file for ever. An answer larger than `bytes` alone
// is not kept.
struct CacheBounds {
  std::uint64_t entries = 1000;
  std::uint64_t bytes = 64 << 20;
};

// Called with the path of the answer file before it is written (the batch's copy).
using CacheSnapshotHook = std::function<Status(const std::filesystem::path& path)>;

// The cache of CONFIG.TXT; any problem reading it switches the cache off.
FormResponseCache read_cache_config(const std::filesystem::path& data_dir);
// The cache in the slot, its configuration read first when the slot is still empty.
FormResponseCache& loaded_cache(std::shared_ptr<FormResponseCache>& slot,
                                const std::filesystem::path& data_dir);

// Whether answers of the form take part, as the mode and the listed names say.
bool cache_enabled_for(const FormResponseCache& cache, std::string_view form);
// The valid answer stored for the key; none when missing, stale or unreadable.
std::optional<CachedAnswer> cache_lookup(const FormResponseCache& cache, std::string_view key);
// The same answer as the Cp866 bytes of its file, for an answer that is written out again as it
// is: its lines are the file's lines (see answer_append_cp866_text).
std::optional<Bytes> cache_lookup_bytes(const FormResponseCache& cache, std::string_view key);
// Stores the answer under the key when the form takes part, within the bounds; a failure (hook,
// file) drops the entry silently.
void cache_store(FormResponseCache& cache, std::string_view key, std::uint64_t directive_pos,
                 std::string_view form, const CachedAnswer& answer, std::uint64_t ticks,
                 const CacheSnapshotHook& snapshot_hook, const CacheBounds& bounds = {});
// What cache_store does with an answer too large to keep, for an answer known to be one without
// its lines (a report handed on as it ran): an older answer of the key is no longer given.
void cache_forget(FormResponseCache& cache, std::string_view key);
// Removes every entry; the files, the words, the mode and the file number stay.
void cache_clear(FormResponseCache& cache);
// Marks every entry stale.
void cache_invalidate(FormResponseCache& cache);

}  // namespace qor

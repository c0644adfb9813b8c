// The value index of the facts store: a sorted base built in two passes over all values, and a
// delta of the facts appended since, so that appends and cuts between builds stay cheap. A build
// inside a program's run grows with the whole store, so it charges its passes and its sort to the
// run's meter and leaves no index when the meter ends it (the next search builds it again).
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <numeric>
#include <optional>

#include "shared/hash.hpp"
#include "shared/stores/facts_store.hpp"

namespace qor {
namespace {

constexpr double kMantissaScale = 549755813888.0;  // 2^39
constexpr std::uint64_t kMinRebuildChanges = 65536;
// The keys are sorted in pieces of this many, merged afterwards, so that the meter is charged
// between pieces of a sort of millions of keys.
constexpr std::size_t kSortPiece = 16384;

bool key_less(const FactIndexSlice& slice, const FactIndexKey& key) {
  return slice.field != key.field ? slice.field < key.field : slice.word < key.word;
}

// Maps each distinct key of a build to a dense id, without a node per key.
class KeyIds {
 public:
  explicit KeyIds(std::size_t values) : slots_(std::bit_ceil(2 * values + 2), kNone) {}

  std::uint32_t id_of(const FactIndexKey& key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = FactIndexKeyHash{}(key)&mask;; i = (i + 1) & mask) {
      if (slots_[i] == kNone) {
        slots_[i] = static_cast<std::uint32_t>(keys_.size());
        keys_.push_back(key);
        return slots_[i];
      }
      if (keys_[slots_[i]] == key) return slots_[i];
    }
  }
  const std::vector<FactIndexKey>& keys() const { return keys_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::vector<std::uint32_t> slots_;
  std::vector<FactIndexKey> keys_;
};

// Visits every value of the facts from `from` on; false when the meter ended the walk.
template <class Visit>
bool for_each_value(const FactsStore& store, std::uint64_t from, WorkMeter& meter, Visit visit) {
  for (std::uint64_t p = from; p < store.headers.size(); ++p) {
    const FactView fact = fact_view(store, p);
    if (!meter.charge(1 + fact.words.size())) return false;
    for (std::uint32_t j = 0; j < fact.words.size(); ++j) {
      visit(static_cast<std::uint32_t>(p), FactIndexKey{j, fact_key_word(fact.words[j])});
    }
  }
  return true;
}

// Sorts the key ids piece by piece and merges the pieces, each step charged; the keys are
// distinct, so the order is the one a single sort gives. False when the meter ended the sort.
template <class Less>
bool sort_key_ids(std::vector<std::uint32_t>& order, Less less, WorkMeter& meter) {
  const std::size_t n = order.size();
  for (std::size_t from = 0; from < n; from += kSortPiece) {
    const std::size_t to = std::min(n, from + kSortPiece);
    if (!meter.charge(4 * (to - from))) return false;
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(from),
              order.begin() + static_cast<std::ptrdiff_t>(to), less);
  }
  if (n <= kSortPiece) return true;
  std::vector<std::uint32_t> merged(n);
  for (std::size_t width = kSortPiece; width < n; width *= 2) {
    for (std::size_t from = 0; from < n; from += 2 * width) {
      const auto at = [&](std::size_t k) {
        return order.begin() + static_cast<std::ptrdiff_t>(std::min(n, k));
      };
      if (!meter.charge(static_cast<std::uint64_t>(at(from + 2 * width) - at(from)))) return false;
      std::merge(at(from), at(from + width), at(from + width), at(from + 2 * width),
                 merged.begin() + static_cast<std::ptrdiff_t>(from), less);
    }
    order.swap(merged);
  }
  return true;
}

// The index of the whole store; none when the meter ended the build.
std::optional<FactValueIndex> build_index(const FactsStore& store, WorkMeter& meter) {
  KeyIds ids(store.values.size());
  std::vector<std::uint32_t> value_ids;
  value_ids.reserve(store.values.size());
  const bool listed = for_each_value(store, 0, meter, [&](std::uint32_t, const FactIndexKey& key) {
    value_ids.push_back(ids.id_of(key));
  });
  if (!listed) return std::nullopt;

  const std::vector<FactIndexKey>& keys = ids.keys();
  std::vector<std::uint32_t> counts(keys.size(), 0);
  for (const std::uint32_t id : value_ids) ++counts[id];
  std::vector<std::uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  const bool sorted = sort_key_ids(
      order,
      [&](std::uint32_t a, std::uint32_t b) {
        return keys[a].field != keys[b].field ? keys[a].field < keys[b].field
                                              : keys[a].word < keys[b].word;
      },
      meter);
  if (!sorted) return std::nullopt;

  FactValueIndex index;
  index.keys.reserve(keys.size());
  std::vector<std::uint32_t> next(keys.size());
  std::uint32_t start = 0;
  for (const std::uint32_t id : order) {
    index.keys.push_back(FactIndexSlice{keys[id].word, keys[id].field, start, counts[id]});
    next[id] = start;
    start += counts[id];
  }
  index.positions.resize(value_ids.size());
  std::size_t v = 0;
  const bool placed = for_each_value(store, 0, meter, [&](std::uint32_t p, const FactIndexKey&) {
    index.positions[next[value_ids[v++]]++] = p;
  });
  if (!placed) return std::nullopt;
  index.facts_at_build = index.valid_base = store.headers.size();
  return index;
}

}  // namespace

std::size_t FactIndexKeyHash::operator()(const FactIndexKey& key) const {
  return static_cast<std::size_t>(xxh3_64_word(key.word, key.field));
}

double quantize_fact_number(double x) {
  if (x == 0.0 || !std::isfinite(x)) return x;
  const double a = std::fabs(x);
  const double l = std::ceil(std::log2(a));
  int k = 0;
  if (!std::isnan(l)) k = static_cast<int>(std::clamp(l, double{INT_MIN}, double{INT_MAX}));
  const double g = std::ldexp(1.0, k);
  const double m = std::floor(a / g * kMantissaScale);
  return std::copysign(m / kMantissaScale * g, x);
}

FactValue fact_key_word(FactValue word) {
  if (is_fact_text(word)) return word;
  const double x = fact_word_number(word);
  if (x == 0.0) return 0;
  if (!std::isfinite(x)) return word;
  return std::bit_cast<FactValue>(quantize_fact_number(x));
}

bool build_fact_value_index(FactsStore& store, WorkMeter& meter) {
  if (const auto& index = store.value_index) {
    const std::uint64_t changes = index->facts_at_build - index->valid_base + index->delta_postings;
    if (changes <= std::max<std::uint64_t>(kMinRebuildChanges, index->positions.size() / 4)) {
      return true;
    }
  }
  // The old index goes first, so that the two are never held at once; what was derived from it
  // sees the change whether the new one is made or not.
  store.value_index.reset();
  ++store.changes;
  store.value_index = build_index(store, meter);
  return store.value_index.has_value();
}

void index_appended_facts(FactsStore& store, std::uint64_t position) {
  if (!store.value_index) return;
  FactValueIndex& index = *store.value_index;
  WorkMeter unmetered;  // as many values as one append brought
  for_each_value(store, position, unmetered, [&](std::uint32_t p, const FactIndexKey& key) {
    index.delta[key].push_back(p);
    ++index.delta_postings;
  });
}

void index_cut_facts(FactsStore& store, std::uint64_t position) {
  if (!store.value_index) return;
  FactValueIndex& index = *store.value_index;
  index.valid_base = std::min(index.valid_base, position);
  index.delta_postings = 0;
  for (auto it = index.delta.begin(); it != index.delta.end();) {
    std::vector<std::uint32_t>& list = it->second;
    list.erase(std::lower_bound(list.begin(), list.end(), position), list.end());
    if (list.empty()) {
      it = index.delta.erase(it);
    } else {
      index.delta_postings += list.size();
      ++it;
    }
  }
}

FactPositions find_fact_positions(const FactsStore& store, FactValue key_word,
                                  std::uint32_t field) {
  FactPositions found;
  if (!store.value_index) return found;
  const FactValueIndex& index = *store.value_index;
  const FactIndexKey key{field, key_word};
  const auto at = std::lower_bound(index.keys.begin(), index.keys.end(), key, key_less);
  if (at != index.keys.end() && at->field == field && at->word == key_word) {
    const auto slice =
        std::span<const std::uint32_t>(index.positions).subspan(at->start, at->count);
    const auto end = std::lower_bound(slice.begin(), slice.end(), index.valid_base);
    found.base = slice.first(static_cast<std::size_t>(end - slice.begin()));
  }
  if (const auto it = index.delta.find(key); it != index.delta.end()) found.delta = it->second;
  return found;
}

}  // namespace qor

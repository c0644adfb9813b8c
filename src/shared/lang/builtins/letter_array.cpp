#include "shared/lang/builtins/letter_array.hpp"

#include <algorithm>

#include "shared/error.hpp"

namespace qor {
namespace {

// Slots the vector may take whatever the element count.
constexpr std::size_t kFreeSlots = 64;

}  // namespace

void LetterArray::grow_to(std::size_t slots) {
  dense_.resize(slots);
  present_.resize(slots, false);
  // The map keeps only indexes past the vector.
  while (!sparse_.empty() && static_cast<std::uint64_t>(sparse_.begin()->first) <= slots) {
    auto node = sparse_.extract(sparse_.begin());
    const auto at = static_cast<std::size_t>(node.key() - 1);
    dense_[at] = std::move(node.mapped());
    present_[at] = true;
  }
}

void LetterArray::set(std::int64_t index, ExprValue value) {
  if (index < 1) panic("индекс массива меньше 1");
  const auto wanted = static_cast<std::uint64_t>(index);
  if (wanted == dense_.size() + 1 && sparse_.empty()) {
    // Filled in order, the usual way: the element is made where it goes, no empty slots ahead
    // of it to be written first and overwritten later.
    dense_.push_back(std::move(value));
    present_.push_back(true);
    ++count_;
    last_ = std::max(last_, index);
    return;
  }
  if (wanted > dense_.size()) {
    const std::size_t slots = std::max<std::size_t>(
        {static_cast<std::size_t>(wanted), 2 * dense_.size(), kFreeSlots / 4});
    if (slots <= kFreeSlots || slots <= 4 * (count_ + 1)) grow_to(slots);
  }
  last_ = std::max(last_, index);
  if (wanted <= dense_.size()) {
    const auto at = static_cast<std::size_t>(index - 1);
    if (!present_[at]) ++count_;
    present_[at] = true;
    dense_[at] = std::move(value);
    return;
  }
  const auto [it, added] = sparse_.insert_or_assign(index, std::move(value));
  if (added) ++count_;
}

void LetterArray::clear() {
  dense_.clear();
  present_.clear();
  sparse_.clear();
  count_ = 0;
  last_ = 0;
}

}  // namespace qor

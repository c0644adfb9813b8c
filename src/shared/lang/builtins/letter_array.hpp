// One one-letter array of a run: values under the indexes 1 to 1000000, an index never stored
// reading as absent. Reports fill their arrays from 1 upwards and read them back in loops, so
// the indexes in use from 1 live in a plain vector; an index far past them goes to a map, so
// that a lone X(1000000) costs one element, not a million. The vector is at most four times the
// elements stored (and a few dozen slots), so an array's memory follows its element count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "shared/expr_value.hpp"

namespace qor {

class LetterArray {
 public:
  // Elements stored.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The largest index stored; 0 when none is.
  std::int64_t last_index() const { return last_; }
  // The value under the index; null when it was never stored.
  const ExprValue* find(std::int64_t index) const {
    if (index >= 1 && static_cast<std::uint64_t>(index) <= dense_.size()) {
      const auto at = static_cast<std::size_t>(index - 1);
      return present_[at] ? &dense_[at] : nullptr;
    }
    const auto it = sparse_.find(index);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  // Stores under an index of at least 1.
  void set(std::int64_t index, ExprValue value);
  void clear();
  // Calls visit(index, value) for each element, in ascending index.
  template <class Visit>
  void for_each(Visit visit) const {
    for (std::size_t k = 0; k < dense_.size(); ++k) {
      if (present_[k]) visit(static_cast<std::int64_t>(k + 1), dense_[k]);
    }
    for (const auto& [index, value] : sparse_) visit(index, value);
  }

 private:
  void grow_to(std::size_t slots);

  std::vector<ExprValue> dense_;  // index k + 1 at k
  std::vector<bool> present_;
  std::map<std::int64_t, ExprValue> sparse_;  // only indexes past dense_
  std::size_t count_ = 0;
  std::int64_t last_ = 0;
};

}  // namespace qor

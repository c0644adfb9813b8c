// Programs a hostile client sends to make one statement cost what its bounds do not foresee; the
// unit tests of the run and the end-to-end tests of the server both send them.
#pragma once

#include <fmt/format.h>

#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace qor::testing {

// The ranks that make the sorts of SORT ARRAY and SORT BUFFER (quicksorts whose pivot is the
// middle element of their range) meet the largest value left as their pivot in every pass, so that
// each pass sets only that one value aside: n * n / 2 comparisons. rank[k] is the rank of the value
// at index k.
inline std::vector<int> ranks_against_the_middle_pivot(int n) {
  std::vector<int> at(n + 1);  // the index whose value stands at each position
  std::iota(at.begin(), at.end(), 0);
  std::vector<int> rank(n + 1);
  for (int last = n; last >= 2; --last) {
    const int middle = (1 + last) / 2;
    rank[at[middle]] = last;
    std::swap(at[middle], at[last]);  // the pass moves its pivot to the end of the range
  }
  rank[at[1]] = 1;
  return rank;
}

// A program that fills array A with n texts of 245 Cyrillic characters, alike but for their last
// five, in the order that makes its sort quadratic, sorts them in one statement and prints
// "sorted".
inline std::vector<std::string> hostile_sort(int n) {
  std::string prefix;
  for (int k = 0; k < 240; ++k) prefix += "Я";
  std::vector<std::string> lines = {fmt::format("p = '{}'", prefix)};
  const std::vector<int> rank = ranks_against_the_middle_pivot(n);
  for (int k = 1; k <= n; ++k) lines.push_back(fmt::format("[a({}, p + '{:05}')]", k, rank[k]));
  lines.push_back("sort array a");
  lines.push_back("sorted");
  return lines;
}

}  // namespace qor::testing

// What the readers of a description's sections share (description_parse.cpp reads the text and
// its sections, description_trees.cpp the two trees): a line of a tree section, the tree by
// indentation, the mistake of a line, and the check of a text against the fields of the files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base_description/description.hpp"
#include "base_description/description_text.hpp"

namespace qor::description_reading {

// A line of a tree section: its indentation and what follows it.
struct Indented {
  std::size_t number = 0;
  std::size_t indent = 0;
  std::string_view content;
};

// Each line of a tree section with the index of the line it belongs to (-1 for the first).
struct TreeLine {
  const Indented* line = nullptr;
  int parent = -1;
  int depth = 0;
};

inline std::unexpected<DescriptionError> mistake(std::size_t line, std::string message) {
  return std::unexpected(DescriptionError{line, std::move(message)});
}

template <typename T>
DescriptionResult<T> at_line(std::size_t line, description_text::TextResult<T> result) {
  if (!result) return mistake(line, std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The text must be Cp866 and hold at most `most` characters (`what` names it).
DescriptionResult<void> check_text(std::size_t line, std::string_view what, std::string_view value,
                                   std::size_t most);

// The parent of every line by its indentation: what belongs to a line is indented below it, all
// of it by the same amount; the first line is the section's one root.
DescriptionResult<std::vector<TreeLine>> indent_tree(const std::vector<Indented>& lines);

DescriptionResult<DescribedAccount> read_chart(const std::vector<Indented>& lines);
DescriptionResult<DescribedKindNode> read_kinds(const std::vector<Indented>& lines);

}  // namespace qor::description_reading

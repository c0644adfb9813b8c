// The rules outline: the printable tree of the operation kinds as one user may see them. Groups
// become indented headings; under every operation kind comes a marker line ("$" when one of its
// lines uses the operation's sum), then its hot keys and the "@" accounts its posting lines use,
// with their PRAGMA numbers and the MULTILINE mark. The first three levels are filtered by the
// user's branch list. It never changes the tree and never fails; a posting line without its
// compiled description is a broken invariant (trees are compiled before they are outlined) and
// stops the program. The walk keeps its own stack, so a deep tree cannot exhaust the thread's.
//
// Line characters: U+0011 is one step of indentation, U+0010 marks a marker, hot-key or account
// line (bytes 0x11 and 0x10 in Cp866).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/rights.hpp"
#include "shared/base/trees/cas_tree.hpp"

namespace qor {

inline constexpr char kOutlineIndent = '\x11';
inline constexpr char kOutlineMark = '\x10';
inline constexpr std::size_t kOutlinePathLevels = 21;

struct OutlineEntry {
  std::string line;
  std::optional<std::string> node_text;  // of a heading whose node has a text
  bool heading = false;

  bool operator==(const OutlineEntry&) const = default;
};

// The state of one outline run.
struct RulesOutliner {
  std::vector<OutlineEntry> entries;
  std::array<std::string, kOutlinePathLevels> path;  // names on the way down; 1..3 filtered
  std::vector<std::string> seen_accounts;  // "@" words listed under the current operation kind
  CasTree tree;
  std::vector<BranchEntry> branches;
  int depth = 0;
};

std::vector<OutlineEntry> outline_cas_tree(const CasTree& tree,
                                           std::span<const BranchEntry> branches);
// The printable lines of outline_cas_tree, in order.
std::vector<std::string> outline_cas_tree_lines(const CasTree& tree,
                                                std::span<const BranchEntry> branches);
// Outlines the node and its subtree into the outliner's entries.
void outline_rules(RulesOutliner& outliner, std::size_t node);
// From the first "·" up to the first CR after it (or the end); empty without a "·".
std::string heading_suffix(std::string_view text);

}  // namespace qor

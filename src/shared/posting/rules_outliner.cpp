/*
 * Walks a CasTree depth first and appends one indented line after another to the entries of a
 * RulesOutliner. outline_rules writes a node's heading, then either pushes the node to visit its
 * children or hands it to outline_kind, which lists hot keys and accounts. The shared depth field
 * is both the indentation and the level that branch_passes tests, so each raise has to be undone
 * before the next sibling.
 */
#include "shared/posting/rules_outliner.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "shared/error.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace {

constexpr std::string_view kOutlinerDot = "\u00B7";
constexpr std::string_view kNotCompiled = "Дерево видов операций не скомпилировано (CompileTree).";
constexpr int kFilteredLevels = 3;

// Depth 1 gets no indent, depth 3 gets two. The clamp keeps a depth of 0 from becoming a huge
// size_t.
std::string indentation(int depth) {
  return std::string(static_cast<std::size_t>(std::max(depth - 1, 0)), kOutlineIndent);
}

bool has_group_child(const CasTree& tree, const CasNode& node) {
  return std::ranges::any_of(node.children,
                             [&](const CasChild& c) { return !tree.node(c.index).leaf; });
}

// Whether the child named `name` at `level` (1..3) lies on one of the user's branches.
bool branch_passes(RulesOutliner& outliner, const std::string& name, int level) {
  // An empty list refuses the child; it does not mean an unrestricted user.
  if (outliner.branches.empty()) return false;
  if (rup_compare(outliner.branches.front().level1, "ALL")) return true;
  // A subtree is finished before the next sibling is tried, so the slots above this level still
  // hold the ancestors' names. Deeper slots may be left over from a sibling's subtree.
  outliner.path[static_cast<std::size_t>(level)] = name;
  for (std::size_t i = static_cast<std::size_t>(level) + 1; i < kOutlinePathLevels; ++i) {
    outliner.path[i].clear();
  }
  for (const BranchEntry& entry : outliner.branches) {
    const int levels = entry.level2.empty() ? 1 : entry.level3.empty() ? 2 : 3;
    const std::array<const std::string*, 3> wanted = {&entry.level1, &entry.level2, &entry.level3};
    bool passes = true;
    // Compares just the levels that both path and entry have. For an entry A, B with an empty
    // level3, A passes at level 1 because it leads to B, A/C fails at level 2, and whatever lies
    // under A/B passes at level 3.
    for (int i = 1; i <= std::min(level, levels) && passes; ++i) {
      passes = rup_compare(outliner.path[static_cast<std::size_t>(i)], *wanted[i - 1]);
    }
    if (passes) return true;
  }
  return false;
}

void add_heading(RulesOutliner& outliner, const CasNode& node) {
  std::string line = indentation(outliner.depth) + node.name;
  if (node.text) line += heading_suffix(*node.text);
  outliner.entries.push_back({std::move(line), node.text, true});
}

// Adds the line of an "@" word not yet listed under this operation kind; false for any other.
bool add_account_line(RulesOutliner& outliner, const std::string& prefix, const std::string& word,
                      std::int64_t number, bool multiline) {
  if (!word.starts_with('@')) return false;
  if (std::ranges::find(outliner.seen_accounts, word) != outliner.seen_accounts.end()) {
    return false;
  }
  outliner.seen_accounts.push_back(word);
  std::string line = prefix + word.substr(1);
  if (number >= 1) line += fmt::format(" {}{}{}", kOutlinerDot, number, kOutlinerDot);
  if (multiline) line += " multiline";
  outliner.entries.push_back({std::move(line), std::nullopt, false});
  return true;
}

// The marker line and the hot keys and accounts of an operation kind (or of a lone line).
void outline_kind(RulesOutliner& outliner, const CasNode& node) {
  // This raise and the one made by enter in outline_rules are both taken back at the end, so depth
  // is again what it was before the heading.
  ++outliner.depth;
  const std::string prefix = indentation(outliner.depth) + kOutlineMark;
  outliner.seen_accounts.clear();
  const bool uses_sum = std::ranges::any_of(node.children, [&](const CasChild& c) {
    const auto& compiled = outliner.tree.node(c.index).compiled;
    return compiled != nullptr && compiled->uses_sum;
  });
  outliner.entries.push_back({uses_sum ? prefix + "$" : prefix, std::nullopt, false});
  for (const CasChild& child : node.children) {
    const CasNode& line = outliner.tree.node(child.index);
    if (line.compiled == nullptr) panic(kNotCompiled);
    const CompiledOperation& op = *line.compiled;
    if (op.hot_key) {
      outliner.entries.push_back({prefix + kOutlineMark + line.name, std::nullopt, false});
      continue;
    }
    const bool debit_line = add_account_line(outliner, prefix, op.debit, op.pragma1, op.multiline);
    const bool pragma_shown = debit_line && op.pragma1 >= 1;
    add_account_line(outliner, prefix, op.credit, pragma_shown ? op.pragma2 : op.pragma1,
                     op.multiline && !debit_line);
  }
  outliner.depth -= 2;
}

}  // namespace

std::string heading_suffix(std::string_view text) {
  const std::size_t dot = text.find(kOutlinerDot);
  if (dot == std::string_view::npos) return {};
  // "Sale·12·" followed by a CR and more text gives "·12·". Without a CR, npos serves as the
  // length and substr runs to the end.
  const std::size_t end = text.find('\r', dot);
  return std::string(text.substr(dot, end == std::string_view::npos ? end : end - dot));
}

void outline_rules(RulesOutliner& outliner, std::size_t node) {
  // A group with group children stays on the stack while its children are outlined.
  struct Frame {
    std::size_t node;
    std::size_t next_child;
  };
  std::vector<Frame> stack;
  const auto enter = [&](std::size_t index) {
    ++outliner.depth;
    const CasNode& v = outliner.tree.node(index);
    add_heading(outliner, v);
    // A pushed group keeps its raised depth until its frame is popped; outline_kind lowers the
    // depth itself, so that branch needs no frame.
    if (!v.leaf && has_group_child(outliner.tree, v)) {
      stack.push_back({index, 0});
    } else {
      outline_kind(outliner, v);
    }
  };
  enter(node);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const CasNode& group = outliner.tree.node(frame.node);
    if (frame.next_child == group.children.size()) {
      stack.pop_back();
      --outliner.depth;
      continue;
    }
    // The index is advanced and copied before enter, which may push a frame and invalidate the
    // reference to this one.
    const std::size_t child = group.children[frame.next_child++].index;
    // The starting node leaves depth at 1, so its children are tested as level 1. A refused child
    // is skipped with its whole subtree.
    if (outliner.depth <= kFilteredLevels &&
        !branch_passes(outliner, outliner.tree.node(child).name, outliner.depth)) {
      continue;
    }
    enter(child);
  }
}

std::vector<OutlineEntry> outline_cas_tree(const CasTree& tree,
                                           std::span<const BranchEntry> branches) {
  RulesOutliner outliner;
  outliner.tree = tree;
  outliner.branches.assign(branches.begin(), branches.end());
  outline_rules(outliner, 0);
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(outliner.entries);
}

std::vector<std::string> outline_cas_tree_lines(const CasTree& tree,
                                                std::span<const BranchEntry> branches) {
  std::vector<std::string> lines;
  for (OutlineEntry& entry : outline_cas_tree(tree, branches))
    lines.push_back(std::move(entry.line));
  return lines;
}

}  // namespace qor

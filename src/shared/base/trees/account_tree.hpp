// The chart of accounts in memory: the parser of ACNT.A4Z bytes into an AccountTree, the writer
// that gives the bytes back in file order, lookups by code, adding and detaching sub-accounts,
// the code sets of the program compiler, and the balances read from the month fields. It never
// touches the disk (callers read and write the file). The parser fails with an invalid-data
// error and returns no partial tree; everything else either cannot fail or stops the program on
// a broken invariant (a node index outside the tree).
//
// ACNT.A4Z: no header; 1565-byte records (shared/base/records/acnt_rest_record.hpp), record 0 the
// root, then each first-level account (root's NumLink of them) followed at once by its
// sub-accounts (its own NumLink of them). A sub-account's NumLink is ignored: two levels only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

struct AccountNode {
  std::optional<std::size_t> parent;  // the root is its own parent; none while unattached
  std::vector<std::size_t> children;  // file order after a load, code order after an addition
  std::string code;                   // at most 10 characters, no blanks
  AccountRecord record;
};

// A shared vector of nodes, node 0 the root. Copies share the vector until one of them changes
// it; a change copies a shared vector first, so earlier copies (kept for a rollback) keep their
// contents. Node indexes never change while a tree lives.
class AccountTree {
 public:
  AccountTree();
  explicit AccountTree(std::vector<AccountNode> nodes);
  AccountTree(const AccountTree& other);
  AccountTree& operator=(const AccountTree& other);
  AccountTree(AccountTree&& other) noexcept;
  AccountTree& operator=(AccountTree&& other) noexcept;

  std::size_t node_count() const { return nodes_->size(); }
  // The node at `index`; an index outside the tree stops the program.
  const AccountNode& node(std::size_t index) const;
  // Equal stamps mean equal lookups by code: a copy keeps its source's stamp, and each change of
  // shape, like each new tree, takes a stamp never given before (never 0). Lets a caller keep
  // the index of a fixed code while the stamp stays.
  std::uint64_t lookup_stamp() const { return stamp_; }
  // True when both trees hold the same node vector (no copy made yet).
  bool shares_nodes_with(const AccountTree& other) const { return nodes_ == other.nodes_; }

  // A writer of many nodes (the rebuild, before its months) takes the nodes as the tree's own
  // once, instead of a check of sharing at every node written: until release_nodes(), a copy of
  // the tree, or a tree assigned to it, gets a vector of its own, so this one is never shared.
  void hold_nodes();
  void release_nodes() { held_ = false; }
  bool holds_nodes() const { return held_; }

 private:
  // Looked up by a string_view without making a string of it: the lookup runs per posting line.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using CodeMap = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;
  struct LookupCache {
    CodeMap exact;
    CodeMap upper;
  };

  std::vector<AccountNode>& unique_nodes();
  const LookupCache& lookup_cache() const;

  std::shared_ptr<std::vector<AccountNode>> nodes_;
  mutable std::optional<LookupCache> cache_;  // built lazily; reset by every change of shape
  std::uint64_t stamp_;
  bool held_ = false;  // hold_nodes(): the vector is this tree's alone

  friend AccountNode& account_node_mut(AccountTree& tree, std::size_t index);
  friend std::span<AccountNode> account_nodes_mut(AccountTree& tree);
  friend std::optional<std::size_t> find_account(const AccountTree& tree, std::string_view text);
  friend std::size_t add_subaccount(AccountTree& tree, std::size_t parent, std::string_view code,
                                    std::string_view name, Byte month);
  friend bool remove_subaccount(AccountTree& tree, std::size_t index);
};

// Parses the whole file. Errors (invalid data): the size message, the NumLink message, the
// count message, or the offset overflow.
Result<AccountTree> parse_account_file(BytesView bytes);
// Appends the record of `index` and then, in order, the records of its whole subtree.
void write_account_tree(const AccountTree& tree, Bytes& out, std::size_t index = 0);

// The node for change, after making the vector unique (at once when the tree holds its nodes).
inline AccountNode& account_node_mut(AccountTree& tree, std::size_t index) {
  if (index >= tree.node_count()) panic("индекс счета вне дерева счетов");
  return tree.held_ ? (*tree.nodes_)[index] : tree.unique_nodes()[index];
}
// All nodes for change, the same way: for a writer of several nodes at once, valid until the
// tree is next copied, assigned or changed in shape.
inline std::span<AccountNode> account_nodes_mut(AccountTree& tree) {
  return tree.held_ ? std::span<AccountNode>(*tree.nodes_)
                    : std::span<AccountNode>(tree.unique_nodes());
}
// Exact code first (first in preorder wins), then the ASCII-upper-cased code (last wins).
std::optional<std::size_t> find_account(const AccountTree& tree, std::string_view text);
// Adds a created account as the sub-account of `parent` and sorts the children by code.
// Checks nothing: duplicates, depth and rights are the caller's.
std::size_t add_subaccount(AccountTree& tree, std::size_t parent, std::string_view code,
                           std::string_view name, Byte month);
// Detaches a childless non-root account from its parent; false (nothing changed) otherwise.
bool remove_subaccount(AccountTree& tree, std::size_t index);
// Stable sort of the children by code bytes, for the node and all its descendants.
void sort_subaccounts(AccountTree& tree, std::size_t index);
std::size_t count_accounts(const AccountTree& tree);
// All reachable accounts in preorder, the root first.
std::vector<std::size_t> list_accounts(const AccountTree& tree);
// Appends `index` and then, child by child, each child's whole subtree.
void collect_subtree(const AccountTree& tree, std::size_t index, std::vector<std::size_t>& out);

struct AccountCodeSets {
  std::set<std::string> written;
  std::set<std::string> upper;
  std::set<std::string> parents_upper;
};
AccountCodeSets build_account_code_sets(const AccountTree& tree);
// The account check of the program compiler: $D $K $P, #, @parent, *anything, %anything, or a
// known code.
bool special_account_name(const AccountCodeSets& sets, std::string_view text);

// Balances. A month counts only when its mask bit is clear; the pending turnover counts for its
// month whenever that month lies in the range. Months outside 1..12 contribute nothing.
double debit_turnover(const AccountNode& node, int start_month, int end_month);
double credit_turnover(const AccountNode& node, int start_month, int end_month);
// The balance at the end of month n (0..12); n = 0 gives the opening balance.
double account_rest(const AccountNode& node, int n);
double debit_rest(const AccountTree& tree, std::size_t index, int n);
double credit_rest(const AccountTree& tree, std::size_t index, int n);
// Value of extra parameter Y (1..9) at the end of month n; -9.999e23 for no tree or no account.
double extra_param_value(const AccountTree* tree, std::string_view code, int n, int param);

inline constexpr double kNoExtraParam = -9.999e23;

}  // namespace qor

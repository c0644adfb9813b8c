/*
 * Turns the flat records of a chart of accounts into nodes linked by index, writes them back in
 * the same order, and answers lookups and balance questions from them. Parsing walks the bytes
 * once, sums opening balances upwards, then checks that the links reach as many records as the
 * file holds. Copies of a tree may share one vector, so a change first makes it unique. Adding or
 * detaching an account also drops the lookup cache and takes a new stamp; writing through
 * account_node_mut() does neither. The balance functions only read month fields, masks and pending
 * amounts.
 */
#include "shared/base/trees/account_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace qor {
namespace {

// Only ASCII a to z change: "10a" becomes "10A", while a Cyrillic letter keeps its bytes and so
// its case.
std::string upper_account_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The increment comes before the return, so the first stamp is 1, not 0; the atomic counter keeps
// stamps distinct across threads.
std::uint64_t new_lookup_stamp() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

Error invalid(std::string message) { return Error{std::move(message), ErrorKind::kInvalidData}; }

// Takes the record at `pos` and appends it as an unattached node.
Result<std::size_t> read_account_record(std::vector<AccountNode>& nodes, BytesView bytes,
                                        std::size_t& pos) {
  // The constant is subtracted from the limit because pos + kAccountRecordSize could wrap round
  // and pass the size check below.
  if (pos > std::numeric_limits<std::size_t>::max() - kAccountRecordSize) {
    return fail(offset_overflow_error());
  }
  if (pos + kAccountRecordSize > bytes.size()) {
    return fail(
        invalid("Структура файла счетов не сходится: записей меньше, чем объявлено в NumLink."));
  }
  AccountNode node;
  node.record = AccountRecord::from_bytes(bytes.substr(pos, kAccountRecordSize));
  node.code = node.record.code();
  pos += kAccountRecordSize;
  nodes.push_back(std::move(node));
  return nodes.size() - 1;
}

// Codes are held without blanks, and the bytes after the code become zero.
void normalise_code(AccountNode& node) {
  std::string code;
  for (char c : node.code) {
    if (c != ' ') code.push_back(c);
  }
  // The code is read back after storing, so the node and its record cannot disagree. "10 1"
  // becomes "101" in both.
  node.record.store_code(code);
  node.code = node.record.code();
}

// Clears the run-time fields of a record just read.
void init_account_node(AccountRecord& record) {
  record.clear_reserved_32();
  // A pending month of 0 makes the balance functions leave the pending amounts out.
  record.set_pending_month(0);
  record.set_pending_debit(0.0);
  record.set_pending_credit(0.0);
  record.set_name_length(account_name_length(record));
}

}  // namespace

// Even an empty tree owns a vector, since node_count() dereferences the pointer.
AccountTree::AccountTree()
    : nodes_(std::make_shared<std::vector<AccountNode>>()), stamp_(new_lookup_stamp()) {}

AccountTree::AccountTree(std::vector<AccountNode> nodes)
    : nodes_(std::make_shared<std::vector<AccountNode>>(std::move(nodes))),
      stamp_(new_lookup_stamp()) {}

namespace {

// The nodes a copy of `source` takes: shared, unless either side holds its own.
std::shared_ptr<std::vector<AccountNode>> nodes_for_copy(
    const std::shared_ptr<std::vector<AccountNode>>& source, bool either_holds) {
  // A holder writes without checking for sharing, so a vector shared with it would show its writes
  // in the other tree.
  return either_holds ? std::make_shared<std::vector<AccountNode>>(*source) : source;
}

}  // namespace

// A copy shares the nodes but starts with an empty lookup cache.
AccountTree::AccountTree(const AccountTree& other)
    : nodes_(nodes_for_copy(other.nodes_, other.held_)), stamp_(other.stamp_) {}

AccountTree& AccountTree::operator=(const AccountTree& other) {
  if (this != &other) {
    // held_ is not copied: a hold belongs to the tree being written and stays in force over the
    // new contents.
    nodes_ = nodes_for_copy(other.nodes_, held_ || other.held_);
    cache_.reset();
    stamp_ = other.stamp_;
  }
  return *this;
}

// A move takes the other's vector and leaves its hold behind: only the writer that took the hold
// knows when it ends.
AccountTree::AccountTree(AccountTree&& other) noexcept
    : nodes_(std::move(other.nodes_)), cache_(std::move(other.cache_)), stamp_(other.stamp_) {}

// The cache can move along because it holds indexes, which stay right even if the vector is copied
// below. The source is left without a vector and needs a new tree assigned before its nodes are
// used.
AccountTree& AccountTree::operator=(AccountTree&& other) noexcept {
  if (this != &other) {
    nodes_ = std::move(other.nodes_);
    cache_ = std::move(other.cache_);
    stamp_ = other.stamp_;
    // A held tree keeps its vector its own, whoever else shared the one moved in.
    if (held_ && nodes_.use_count() > 1) {
      nodes_ = std::make_shared<std::vector<AccountNode>>(*nodes_);
    }
  }
  return *this;
}

void AccountTree::hold_nodes() {
  // This must precede the flag: once held_ is set, account_node_mut() no longer looks at the use
  // count.
  unique_nodes();
  held_ = true;
}

const AccountNode& AccountTree::node(std::size_t index) const {
  if (index >= nodes_->size()) panic("индекс счета вне дерева счетов");
  return (*nodes_)[index];
}

// A reference got from node() before this call may still point into the old vector, which the
// other copies keep.
std::vector<AccountNode>& AccountTree::unique_nodes() {
  if (nodes_.use_count() > 1) nodes_ = std::make_shared<std::vector<AccountNode>>(*nodes_);
  return *nodes_;
}

const AccountTree::LookupCache& AccountTree::lookup_cache() const {
  if (!cache_) {
    LookupCache cache;
    for (std::size_t index : list_accounts(*this)) {
      const std::string& code = (*nodes_)[index].code;
      // Preorder decides between equal keys: try_emplace keeps the first index, the assignment
      // below the last. If "10a" is met at index 3 and "10A" later at 7, each is found exactly,
      // but the upper key "10A" gives 7.
      cache.exact.try_emplace(code, index);
      cache.upper[upper_account_text(code)] = index;
    }
    cache_ = std::move(cache);
  }
  return *cache_;
}

Result<AccountTree> parse_account_file(BytesView bytes) {
  if (bytes.size() < kAccountRecordSize || bytes.size() % kAccountRecordSize != 0) {
    return fail(invalid(fmt::format(
        "Размер файла счетов ({}) не кратен размеру записи {} (режим сжатия не поддерживается).",
        bytes.size(), kAccountRecordSize)));
  }
  const std::size_t total = bytes.size() / kAccountRecordSize;
  std::vector<AccountNode> nodes;
  nodes.reserve(total);
  std::size_t pos = 0;

  auto root = read_account_record(nodes, bytes, pos);
  if (!root) return fail(root.error());
  normalise_code(nodes[0]);
  // The stored total of the root is dropped and summed again from the first-level accounts.
  nodes[0].record.set_opening_balance(0.0);
  init_account_node(nodes[0].record);

  // A zero or negative count skips the loop; records left after the root then fail the count check
  // at the end.
  const std::int32_t first_level = nodes[0].record.num_link();
  for (std::int32_t i = 0; i < first_level; ++i) {
    auto account = read_account_record(nodes, bytes, pos);
    if (!account) return fail(account.error());
    const std::size_t a = *account;
    normalise_code(nodes[a]);
    // An account with sub-accounts starts from 0 and gets their sum: 100 and 50 give 150, whatever
    // the file says. A childless account keeps its stored balance.
    if (nodes[a].record.num_link() != 0) nodes[a].record.set_opening_balance(0.0);
    init_account_node(nodes[a].record);

    const std::int32_t subs = nodes[a].record.num_link();
    for (std::int32_t j = 0; j < subs; ++j) {
      auto sub = read_account_record(nodes, bytes, pos);
      if (!sub) return fail(sub.error());
      const std::size_t s = *sub;
      normalise_code(nodes[s]);
      nodes[s].record.set_reserved_28(0);
      nodes[s].record.set_num_link(0);
      init_account_node(nodes[s].record);
      AccountRecord& parent = nodes[a].record;
      parent.set_opening_balance(nodes[s].record.opening_balance() + parent.opening_balance());
      nodes[s].parent = a;
      nodes[a].children.push_back(s);
    }
    nodes[a].parent = 0;
    nodes[0].children.push_back(a);
    // The root takes the account's balance only now, when the sum over its sub-accounts is
    // complete.
    AccountRecord& root_record = nodes[0].record;
    root_record.set_opening_balance(root_record.opening_balance() +
                                    nodes[a].record.opening_balance());
  }
  nodes[0].parent = 0;

  AccountTree tree(std::move(nodes));
  // Missing records fail while reading; this catches surplus ones. With NumLink 1 in the root and
  // 1 in its account, three records are reached, so a file of four is refused.
  const std::size_t reached = count_accounts(tree);
  if (reached != total) {
    return fail(invalid(fmt::format(
        "Структура файла счетов не сходится: прочитано {} записей из {}.", reached, total)));
  }
  return tree;
}

void write_account_tree(const AccountTree& tree, Bytes& out, std::size_t index) {
  std::vector<std::size_t> order;
  collect_subtree(tree, index, order);
  for (std::size_t i : order) {
    // The name length is refreshed in a copy, as the tree is const. NumLink goes out as stored, so
    // it must equal the number of children for the parser to read the bytes back.
    AccountRecord copy = tree.node(i).record;
    copy.set_name_length(account_name_length(copy));
    copy.append_to(out);
  }
}

// With only "10A" in the chart, "10a" misses the exact map and is found through the upper one.
// Blanks in the text are not removed.
std::optional<std::size_t> find_account(const AccountTree& tree, std::string_view text) {
  const AccountTree::LookupCache& cache = tree.lookup_cache();
  if (auto it = cache.exact.find(text); it != cache.exact.end()) return it->second;
  if (auto it = cache.upper.find(upper_account_text(text)); it != cache.upper.end())
    return it->second;
  return std::nullopt;
}

std::size_t add_subaccount(AccountTree& tree, std::size_t parent, std::string_view code,
                           std::string_view name, Byte month) {
  if (parent >= tree.node_count()) panic("индекс счета вне дерева счетов");
  std::vector<AccountNode>& nodes = tree.unique_nodes();
  AccountNode node;
  node.parent = parent;
  node.record = new_account_record(code, name, parent == 0 ? kAttributeNew : Byte{0}, month);
  node.code = node.record.code();
  // Done before the append below, through an index, because push_back may move the nodes.
  nodes[parent].record.clear_reserved_36();
  const std::size_t index = nodes.size();
  nodes.push_back(std::move(node));
  AccountNode& p = nodes[parent];
  // Put in front, the new account stays ahead of siblings with the same code, since the sort is
  // stable.
  p.children.insert(p.children.begin(), index);
  p.record.set_num_link(p.record.num_link() + 1);
  sort_subaccounts(tree, parent);
  tree.cache_.reset();
  tree.stamp_ = new_lookup_stamp();
  return index;
}

bool remove_subaccount(AccountTree& tree, std::size_t index) {
  // The root cannot be detached. A node already detached is refused further down, when it is not
  // found among its parent's children.
  if (index == 0 || index >= tree.node_count()) return false;
  const AccountNode& node = tree.node(index);
  if (!node.children.empty() || !node.parent) return false;
  const std::size_t parent = *node.parent;
  const auto& siblings = tree.node(parent).children;
  const auto at = std::find(siblings.begin(), siblings.end(), index);
  if (at == siblings.end()) return false;
  // Kept as an offset because unique_nodes() may copy the vector, and the iterator would then
  // point into the old one.
  const auto position = at - siblings.begin();

  std::vector<AccountNode>& nodes = tree.unique_nodes();
  AccountNode& p = nodes[parent];
  // Only the link goes; the node stays in the vector, so other indexes remain valid and
  // node_count() does not fall.
  p.children.erase(p.children.begin() + position);
  p.record.set_opening_balance(p.record.opening_balance() - nodes[index].record.opening_balance());
  p.record.set_num_link(p.record.num_link() - 1);
  tree.cache_.reset();
  tree.stamp_ = new_lookup_stamp();
  return true;
}

void sort_subaccounts(AccountTree& tree, std::size_t index) {
  std::vector<std::size_t> pending{index};
  while (!pending.empty()) {
    const std::size_t v = pending.back();
    pending.pop_back();
    // A copy is sorted, so the comparison reads an unchanged tree and the node is written only if
    // the order differs; a tree already in order keeps sharing its vector. Codes compare as text:
    // "10" comes before "2".
    std::vector<std::size_t> children = tree.node(v).children;
    if (children.size() >= 2) {
      std::stable_sort(children.begin(), children.end(), [&](std::size_t a, std::size_t b) {
        return tree.node(a).code < tree.node(b).code;
      });
      if (children != tree.node(v).children) account_node_mut(tree, v).children = children;
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

// Counts what the root reaches, which is less than node_count() once an account has been detached.
std::size_t count_accounts(const AccountTree& tree) { return list_accounts(tree).size(); }

std::vector<std::size_t> list_accounts(const AccountTree& tree) {
  std::vector<std::size_t> out;
  // Without this test an empty tree would stop the program, as node 0 does not exist.
  if (tree.node_count() > 0) collect_subtree(tree, 0, out);
  return out;
}

void collect_subtree(const AccountTree& tree, std::size_t index, std::vector<std::size_t>& out) {
  std::vector<std::size_t> pending{index};
  while (!pending.empty()) {
    const std::size_t v = pending.back();
    pending.pop_back();
    out.push_back(v);
    const auto& children = tree.node(v).children;
    // Pushed in reverse so that the first child is popped first. If 0 has children 1 and 3, and 1
    // has child 2, the order is 0, 1, 2, 3.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

AccountCodeSets build_account_code_sets(const AccountTree& tree) {
  AccountCodeSets sets;
  for (std::size_t index : list_accounts(tree)) {
    const AccountNode& node = tree.node(index);
    sets.written.insert(node.code);
    sets.upper.insert(upper_account_text(node.code));
    if (!node.children.empty()) sets.parents_upper.insert(upper_account_text(node.code));
  }
  return sets;
}

bool special_account_name(const AccountCodeSets& sets, std::string_view text) {
  if (text.empty()) return false;
  if (text == "$D" || text == "$K" || text == "$P") return true;
  if (text == "#") return true;
  // "@10a" passes only if account 10, letter case aside as "10A", has sub-accounts; a childless
  // account fails here.
  if (text.front() == '@') return sets.parents_upper.contains(upper_account_text(text.substr(1)));
  if (text.front() == '*') return true;
  // The pseudo-account of a report form's own extra parameters (SET, PLUS, GET); the run does
  // not look it up either.
  if (text.front() == '%') return true;
  return sets.written.contains(std::string(text)) || sets.upper.contains(upper_account_text(text));
}

namespace {

// With months 10, 20, 30, February masked and 5 pending for February, the range 0 to 3 gives 10 +
// 30 + 5 = 45: the mask hides the stored month but not the pending amount.
double turnover(std::uint16_t mask, Byte pending_month, double pending, int start, int end,
                double (AcntRestRecord::*month_value)(int) const, const AcntRestRecord& rest) {
  double sum = 0.0;
  for (int m = std::max(start, 1); m <= std::min(end, 12); ++m) {
    if (!month_masked(mask, m)) sum = sum + (rest.*month_value)(m);
  }
  if (pending_month != 0 && start <= pending_month && pending_month <= end) return pending + sum;
  return sum;
}

}  // namespace

double debit_turnover(const AccountNode& node, int start_month, int end_month) {
  const AccountRecord& r = node.record;
  return turnover(r.debit_mask(), r.pending_month(), r.pending_debit(), start_month, end_month,
                  &AcntRestRecord::month_debit, r.rest);
}

double credit_turnover(const AccountNode& node, int start_month, int end_month) {
  const AccountRecord& r = node.record;
  return turnover(r.credit_mask(), r.pending_month(), r.pending_credit(), start_month, end_month,
                  &AcntRestRecord::month_credit, r.rest);
}

// Debit counts as plus and credit as minus, each under its own mask. Opening 100 with January
// debit 50 and credit 30 gives 120 for n = 1; a pending 20 debit and 5 credit in January make it
// 135.
double account_rest(const AccountNode& node, int n) {
  const AccountRecord& r = node.record;
  double rest = r.opening_balance();
  for (int m = 1; m <= std::min(n, 12); ++m) {
    if (!month_masked(r.debit_mask(), m)) rest = rest + r.rest.month_debit(m);
    if (!month_masked(r.credit_mask(), m)) rest = rest - r.rest.month_credit(m);
  }
  const int pending = r.pending_month();
  if (pending != 0 && pending <= n) return (r.pending_debit() - r.pending_credit()) + rest;
  return rest;
}

double debit_rest(const AccountTree& tree, std::size_t index, int n) {
  const AccountNode& node = tree.node(index);
  if (node.children.empty()) {
    const double r = account_rest(node, n);
    return r < 0 ? 0.0 : r;
  }
  // Children are judged one by one, so opposite balances do not cancel: 100 and -40 give a debit
  // rest of 100 and a credit rest of 40. Only direct children are read, each from its own month
  // fields.
  double sum = 0.0;
  for (std::size_t child : node.children) {
    const double r = account_rest(tree.node(child), n);
    if (!(r < 0)) sum = sum + r;
  }
  return sum;
}

double credit_rest(const AccountTree& tree, std::size_t index, int n) {
  const AccountNode& node = tree.node(index);
  if (node.children.empty()) {
    const double r = account_rest(node, n);
    return r > 0 ? 0.0 : -r;
  }
  double sum = 0.0;
  for (std::size_t child : node.children) {
    const double r = account_rest(tree.node(child), n);
    if (!(r > 0)) sum = sum + -r;
  }
  return sum;
}

double extra_param_value(const AccountTree* tree, std::string_view code, int n, int param) {
  if (tree == nullptr) return kNoExtraParam;
  const auto index = find_account(*tree, code);
  if (!index) return kNoExtraParam;
  // Checked after the lookup, so a parameter out of range stops the program only when the account
  // exists.
  if (param < 1 || param > 9) panic("экстрапараметр должен быть 1..9");
  const AccountRecord& r = tree->node(*index).record;
  // The base value plus each unmasked month up to n; pending turnover plays no part here.
  double value = r.rest.extra_base(param);
  for (int m = 1; m <= std::min(n, 12); ++m) {
    if (!month_masked(r.extra_mask(param), m)) value = value + r.rest.extra_month_value(param, m);
  }
  return value;
}

}  // namespace qor

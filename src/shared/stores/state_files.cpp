/*
 * Turns the accounts, extra parameters and facts held in memory into three export files in the
 * data directory. Each kind is first built whole as bytes in memory by a builder that only reads
 * its store, then handed to one shared helper that replaces the target through a temporary.
 * Balances and parameter values are taken as of month 12, so they must be up to date before the
 * call. Extra parameter names pass through a byte trie, whose insertion order and walk order
 * together fix the order of the lines.
 */
#include "shared/stores/state_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/fs.hpp"
#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxAccountNameChars = 100;
constexpr int kLastMonth = 12;
constexpr int kStateExtraParams = 9;
constexpr double kSmallestExported = 1e-11;

// Numbers a text value stands on (the no-number marker and its neighbours).
bool is_text_marker(double number) { return number > 3.14e27 && number < 3.15e27; }

// An existing file of that name in any letter case is replaced; otherwise the name as given.
Status replace_state_file(const fs::path& data_dir, std::string_view name, BytesView bytes) {
  const fs::path target = platform::find_entry(data_dir, name).value_or(data_dir / name);
  // Beside ACNT.E, the default ACNT.TMP would be the chart's own temporary.
  fs::path temp = target;
  temp += ".TMP";
  return platform::replace_file(target, bytes, temp);
}

// Works on a copy, so the tree keeps its own balances. Rest and parameters are looked up by the
// record's code, not taken from the node being written.
AccountRecord exported_record(const AccountTree& tree, const AccountRecord& held) {
  AccountRecord record = held;
  const std::string code = record.code();
  const auto found = find_account(tree, code);
  record.set_opening_balance(found ? account_rest(tree.node(*found), kLastMonth) : kNoExtraParam);
  // The length byte may hold up to 255; a name of 120 is given as 100, one of 30 stays 30.
  record.set_name_length(
      static_cast<Byte>(std::min<std::size_t>(record.rest.bytes[0], kMaxAccountNameChars)));
  for (int y = 1; y <= kStateExtraParams; ++y) {
    record.rest.set_extra_base(y, extra_param_value(&tree, code, kLastMonth, y));
  }
  return record;
}

}  // namespace

void name_tree_insert(NameTree& tree, std::string_view name) {
  const Bytes bytes = to_cp866_bytes(name);
  // Without a byte there would be no last node to mark below, and parent would still be the
  // no-node value.
  if (bytes.empty()) return;
  std::uint32_t parent = kNoNameNode;
  for (const Byte b : bytes) {
    // A reference to the link itself, either the tree's first or a node's first_child, so that a
    // new node can be hooked in at the front.
    std::uint32_t& head = parent == kNoNameNode ? tree.first : tree.nodes[parent].first_child;
    std::uint32_t at = head;
    while (at != kNoNameNode && tree.nodes[at].byte != b) at = tree.nodes[at].next_sibling;
    if (at == kNoNameNode) {
      at = static_cast<std::uint32_t>(tree.nodes.size());
      const std::uint32_t old_head = head;
      head = at;  // before the push: it may move the nodes
      tree.nodes.push_back(NameTreeNode{kNoNameNode, old_head, b, false});
    }
    parent = at;
  }
  // The mark may fall on an inner node when one name begins another, and entering a name twice
  // sets it again, so the name comes out once.
  tree.nodes[parent].end = true;
}

std::vector<std::string> name_tree_words(const NameTree& tree) {
  std::vector<std::string> words;
  Bytes word;
  // (node, length of the prefix above it); a child is taken before the node's next sibling.
  std::vector<std::pair<std::uint32_t, std::size_t>> pending;
  if (tree.first != kNoNameNode) pending.emplace_back(tree.first, 0);
  while (!pending.empty()) {
    const auto [index, depth] = pending.back();
    pending.pop_back();
    const NameTreeNode& node = tree.nodes[index];
    // Cuts the word back to the prefix shared with the siblings. After AC, the sibling B at depth
    // 1 shortens it to A and makes AB.
    word.resize(depth);
    word.push_back(node.byte);
    if (node.end) words.push_back(cp866_to_string(word));
    // The sibling goes on the stack first, so the child pushed after it is popped first.
    if (node.next_sibling != kNoNameNode) pending.emplace_back(node.next_sibling, depth);
    if (node.first_child != kNoNameNode) pending.emplace_back(node.first_child, depth + 1);
  }
  return words;
}

void write_account_export(const AccountTree& tree, Bytes& out, std::size_t index) {
  std::vector<std::size_t> pending{index};
  while (!pending.empty()) {
    const std::size_t at = pending.back();
    pending.pop_back();
    const AccountNode& node = tree.node(at);
    exported_record(tree, node.record).append_to(out);
    // Pushed in reverse, so the first child is popped next and its whole subtree is written before
    // the second child.
    pending.insert(pending.end(), node.children.rbegin(), node.children.rend());
  }
}

Bytes extra_export_bytes(const ExtraStore& store) {
  std::vector<std::pair<std::uint32_t, std::string_view>> named;
  for (const ExtraEntry& entry : store.entries) {
    if (entry.name && !entry.name->ends_with(" %")) named.emplace_back(entry.sequence, *entry.name);
  }
  // The trie's sibling order depends on the order of insertion, so the names must go in by
  // sequence; equal sequences keep their store order.
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  NameTree tree;
  for (const auto& [sequence, name] : named) name_tree_insert(tree, name);

  Bytes out;
  for (const std::string& name : name_tree_words(tree)) {
    const auto value = extra_value_at(store, name, kLastMonth, 31);
    // A text passes this test too, since the number it stands on is near 3.14e27.
    if (!value || std::fabs(value->number) < kSmallestExported) continue;
    const std::string line =
        is_text_marker(value->number)
            ? fmt::format("{} S={}\r\n", name, value->text ? *value->text : std::string())
            : fmt::format("{} N={}\r\n", name, format_real_default(value->number));
    string_to_cp866(line, out);
  }
  return out;
}

Bytes facts_export_bytes(const FactsStore& store) {
  Bytes out;
  std::string lines;
  for (std::uint64_t p = 0; p < store.headers.size(); ++p) {
    const FactView fact = fact_view(store, p);
    if (fact.live == 0) continue;
    lines = fmt::format("{}.{}.{}\r\n", fact.day, fact.month, fact.year);
    for (const FactValue word : fact.words) {
      // Must be asked before reading the word as a number: the bits of a text word form a NaN.
      if (is_fact_text(word)) {
        lines += "S=";
        lines += store.pool.text(fact_text_id(word));
      } else {
        lines += "N=";
        lines += format_real_default(fact_word_number(word));
      }
      lines += "\r\n";
    }
    lines += "\r\n";
    string_to_cp866(lines, out);
  }
  return out;
}

Status write_account_file(const AccountTree& tree, const fs::path& data_dir) {
  Bytes out;
  out.reserve(tree.node_count() * kAccountRecordSize);
  write_account_export(tree, out);
  return replace_state_file(data_dir, kAccountExportFile, out);
}

Status write_extra_export(const ExtraStore& store, const fs::path& data_dir) {
  return replace_state_file(data_dir, kExtraExportFile, extra_export_bytes(store));
}

Status write_facts_export(const FactsStore& store, const fs::path& data_dir) {
  return replace_state_file(data_dir, kFactsExportFile, facts_export_bytes(store));
}

Status write_state_files(const AccountTree* accounts, const AccountingState* state,
                         const fs::path& data_dir) {
  // The chart comes first and does not depend on the state; if a later file fails, those already
  // replaced stay replaced.
  if (accounts != nullptr) {
    if (auto written = write_account_file(*accounts, data_dir); !written) return written;
  }
  if (state == nullptr) return {};
  if (auto written = write_extra_export(state->extra, data_dir); !written) return written;
  return write_facts_export(state->facts, data_dir);
}

}  // namespace qor

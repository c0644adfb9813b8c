/*
 * Rebuilds a tree of operation kinds from fixed-size records stored in preorder, and walks it to
 * list nodes or the document forms its lines name. Each group record flags which of its 15 slots
 * are filled, and the reader takes the next record in the file for each filled slot, finishing
 * that child's subtree before the next slot. All walks use an explicit stack instead of recursion.
 * Finding forms also looks into the data directory, so its result depends on the files there.
 */
#include "shared/base/trees/cas_tree.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/encoding.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/pascal_string.hpp"

namespace qor {
namespace {

// load_i32() copies record bytes straight into an integer, which gives the right value only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "record fields are little-endian");

// Byte offsets in a record. The fields adjoin: the name fills 5 to 55, the marker 56 to 59, the
// text 60 to 260, and the 15 four-byte slots start at 261.
constexpr std::size_t kKind = 0;
constexpr std::size_t kName = 5;
constexpr std::size_t kNameField = 51;
constexpr std::size_t kTextMarker = 56;
constexpr std::size_t kText = 60;
constexpr std::size_t kCasTextField = 201;
constexpr std::size_t kList = 261;
constexpr int kListSlots = 15;
constexpr std::size_t kGroupNameChars = 25;
constexpr std::size_t kLineNameChars = 48;

Error invalid_cas(std::string message) {
  return Error{std::move(message), ErrorKind::kInvalidData};
}

// memcpy is needed because offsets such as 261 are not aligned for an integer. The caller must
// pass a record long enough for four bytes at that offset.
std::int32_t load_i32(BytesView record, std::size_t at) {
  std::int32_t value;
  std::memcpy(&value, record.data() + at, sizeof value);
  return value;
}

// A slot's value serves only as a flag: non-zero means a child record follows, and its place comes
// from the reading order.
std::array<bool, kListSlots> list_slots(BytesView record) {
  std::array<bool, kListSlots> slots{};
  for (int i = 0; i < kListSlots; ++i) slots[i] = load_i32(record, kList + 4 * i) != 0;
  return slots;
}

// Reads one record at `pos` as a node without children.
Result<std::size_t> read_one(std::vector<CasNode>& nodes, BytesView bytes, std::size_t& pos,
                             std::optional<std::size_t> parent) {
  if (pos > std::numeric_limits<std::size_t>::max() - kCasRecordSize) {
    return fail(offset_overflow_error());
  }
  // The min keeps the subtraction from wrapping below zero when pos lies past the end.
  if (bytes.size() - std::min(pos, bytes.size()) < kCasRecordSize) {
    return fail(
        invalid_cas("Битое дерево видов операций: записей меньше, чем требуют ссылки List."));
  }
  const BytesView record = bytes.substr(pos, kCasRecordSize);
  pos += kCasRecordSize;

  CasNode node;
  node.parent = parent;
  node.leaf = record[kKind] != 0;
  const BytesView name = read_pascal_bytes(record.substr(kName, kNameField));
  // The cut is made in CP866, where one byte is one character, so it cannot split a letter.
  node.name = cp866_to_string(name.substr(0, node.leaf ? kLineNameChars : kGroupNameChars));
  // Without the marker the text field is ignored, and a blank text also leaves the node without
  // one.
  if (load_i32(record, kTextMarker) == kCasTextMarker) {
    std::string text = read_pascal_string(record.substr(kText, kCasTextField));
    if (!is_blank(text)) node.text = std::move(text);
  }
  nodes.push_back(std::move(node));
  return nodes.size() - 1;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The form name of one document line, when its form file exists.
std::optional<std::string> document_form(const CasNode& line, const platform::Path& data_dir) {
  const std::string word = third_word(line.name);
  if (word.empty()) return std::nullopt;
  const std::string file_name = rpt_file_name(word);
  // Only a name inside the data directory is looked at.
  if (file_name.find_first_of("/\\") != std::string::npos) return std::nullopt;
  const auto path = platform::find_entry(data_dir, file_name);
  // A directory with the form's name does not count as a form.
  if (!path || !platform::is_regular_file(*path)) return std::nullopt;
  std::string form = file_name;
  // "INV.RPT" gives "INV"; the name is the one built from the line, not the spelling found on
  // disk.
  if (form.ends_with(".RPT")) form.resize(form.size() - 4);
  const std::string_view name = line.name;
  // The name needs one word of this pair and one of the next, in either language. The match is by
  // bytes anywhere in the name, so capitals do not match but longer forms of the word do.
  if (!contains(name, "создать") && !contains(name, "create")) return std::nullopt;
  if (!contains(name, "документ") && !contains(name, "document")) return std::nullopt;
  return form;
}

}  // namespace

CasTree::CasTree() : nodes_(std::make_shared<std::vector<CasNode>>()) {}

CasTree::CasTree(std::vector<CasNode> nodes)
    : nodes_(std::make_shared<std::vector<CasNode>>(std::move(nodes))) {}

void CasTree::panic_node_range() { panic("индекс узла вне дерева видов операций"); }

void CasTree::unshare_nodes() { nodes_ = std::make_shared<std::vector<CasNode>>(*nodes_); }

Result<std::size_t> read_cas_node(std::vector<CasNode>& nodes, BytesView bytes, std::size_t& pos,
                                  std::optional<std::size_t> parent) {
  struct Frame {
    std::size_t node;
    std::array<bool, kListSlots> slots;
    int next_slot;  // 0-based
  };
  // Saved because read_one() moves pos, and the slots of this same record are needed afterwards.
  const std::size_t record_at = pos;
  auto first = read_one(nodes, bytes, pos, parent);
  if (!first) return first;
  std::vector<Frame> stack;
  // A leaf gets no frame, so its slots are never looked at and no children are read for it.
  if (!nodes[*first].leaf) {
    stack.push_back({*first, list_slots(bytes.substr(record_at, kCasRecordSize)), 0});
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    while (top.next_slot < kListSlots && !top.slots[top.next_slot]) ++top.next_slot;
    if (top.next_slot == kListSlots) {
      stack.pop_back();
      continue;
    }
    // The slot number is kept from 1 with its gaps: a group with its first and third slots filled
    // has children numbered 1 and 3.
    const int slot = top.next_slot + 1;
    // The step forward and the copy of the group index come before the push below, which may move
    // the stack and leave top dangling.
    ++top.next_slot;
    const std::size_t group = top.node;
    const std::size_t child_at = pos;
    auto child = read_one(nodes, bytes, pos, group);
    // The nodes read so far stay in the vector, so on an error the caller must discard it.
    if (!child) return child;
    nodes[group].children.push_back({slot, *child});
    if (!nodes[*child].leaf) {
      stack.push_back({*child, list_slots(bytes.substr(child_at, kCasRecordSize)), 0});
    }
  }
  return *first;
}

Result<CasTree> read_cas_tree(BytesView bytes) {
  if (bytes.size() <= kCasRecordSize - 1 || bytes.size() % kCasRecordSize != 0) {
    return fail(
        invalid_cas(fmt::format("Размер файла видов операций ({}) не кратен размеру записи {}.",
                                bytes.size(), kCasRecordSize)));
  }
  const std::size_t total = bytes.size() / kCasRecordSize;
  std::vector<CasNode> nodes;
  nodes.reserve(total);
  std::size_t pos = 0;
  auto root = read_cas_node(nodes, bytes, pos, std::nullopt);
  if (!root) return fail(root.error());
  // Records left over after the root's subtree mean broken flags, just as missing ones do.
  if (nodes.size() != total) {
    return fail(invalid_cas(fmt::format("Битое дерево видов операций: прочитано {} записей из {}.",
                                        nodes.size(), total)));
  }
  return CasTree(std::move(nodes));
}

std::vector<std::size_t> cas_preorder(const CasTree& tree) {
  std::vector<std::size_t> out;
  if (tree.node_count() == 0) return out;
  std::vector<std::size_t> pending{0};
  while (!pending.empty()) {
    const std::size_t v = pending.back();
    pending.pop_back();
    out.push_back(v);
    const auto& children = tree.node(v).children;
    // Reverse order on the stack makes the lowest slot come out first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(it->index);
  }
  return out;
}

void set_two_char_code(std::span<Byte> level_field, std::string_view text) {
  // Bytes 11 and 12 are written, so 13 is the shortest field that holds both.
  if (level_field.size() < 13) panic("поле уровня видов операций короче 13 байт");
  const Bytes bytes = to_cp866_bytes(text);
  // Missing characters become zero bytes and extra ones are dropped: "A" stores A and 0, "ABC"
  // stores A and B.
  level_field[11] = bytes.size() > 0 ? bytes[0] : Byte{0};
  level_field[12] = bytes.size() > 1 ? bytes[1] : Byte{0};
}

std::string third_word(std::string_view text) {
  int count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // The start test keeps trailing blanks from counting as a word. Runs of blanks separate like
    // one, so "a  b c d" gives "c"; with fewer than three words the result is empty.
    if (i > start && ++count == 3) return std::string(text.substr(start, i - start));
  }
  return {};
}

// The starting node may itself be a leaf. Forms come in preorder, and one named by two lines
// appears twice.
std::vector<std::string> document_form_names(const CasTree& tree, std::size_t node,
                                             const platform::Path& data_dir) {
  std::vector<std::string> forms;
  std::vector<std::size_t> pending{node};
  while (!pending.empty()) {
    const std::size_t v = pending.back();
    pending.pop_back();
    const CasNode& n = tree.node(v);
    if (n.leaf) {
      if (auto form = document_form(n, data_dir)) forms.push_back(std::move(*form));
      continue;
    }
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) pending.push_back(it->index);
  }
  return forms;
}

}  // namespace qor

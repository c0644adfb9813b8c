// The tree of operation kinds: the reader of CAS.RUL bytes into a CasTree, its preorder, the
// marking of document forms in the forms list, and two small helpers of directive O. Nothing in
// the system writes CAS.RUL. The reader fails with an invalid-data error and returns no partial
// tree; a node index outside the tree stops the program. The reader keeps its own stack, so a
// deep file cannot exhaust the thread's stack.
//
// CAS.RUL: no header; 321-byte records in depth-first order (a group record, then its first
// child's whole subtree, then its second child's, ...); record 0 is the root. Record layout
// (little-endian, texts Cp866 Pascal strings):
//   off  size  field        meaning
//     0     1  kind         0: a group, whose children follow; other: a posting line
//     1     4  reserved     ignored
//     5    51  name         Pascal string, at most 50 characters
//    56     4  text_marker  i32; 31415926 (0x01DF5E76) means `text` holds a text
//    60   201  text         Pascal string, at most 200 characters
//   261    60  List         fifteen i32, List[i] at 261 + 4(i-1); in a group a non-zero
//                           List[i] means a child occupies slot i (only zero/non-zero matter)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

inline constexpr std::size_t kCasRecordSize = 321;
inline constexpr std::int32_t kCasTextMarker = 31415926;
inline constexpr std::uint32_t kDocumentFormKind = 5;

// The compiled posting description of a line; defined by the posting-description compiler.
struct CompiledOperation;

struct CasChild {
  int slot = 0;  // List slot 1..15
  std::size_t index = 0;

  bool operator==(const CasChild&) const = default;
};

struct CasNode {
  std::optional<std::size_t> parent;            // none for the root
  std::shared_ptr<CompiledOperation> compiled;  // absent until a line is compiled
  std::string name;                             // at most 25 (group) or 48 (line) characters
  std::vector<CasChild> children;               // of a group, in slot order
  std::optional<std::string> text;              // present only when marked and not blank
  bool leaf = false;                            // a posting line
};

// A shared vector of nodes, node 0 the root, in file (preorder) order. Copies share the vector
// until one of them changes it through cas_node_mut, which copies a shared vector first.
class CasTree {
 public:
  CasTree();
  explicit CasTree(std::vector<CasNode> nodes);

  std::size_t node_count() const { return nodes_->size(); }
  // The node at `index`; an index outside the tree stops the program. Inline, as is
  // cas_node_mut: the posting engine reads and takes a kind's lines at every operation.
  const CasNode& node(std::size_t index) const {
    if (index >= nodes_->size()) [[unlikely]]
      panic_node_range();
    return (*nodes_)[index];
  }
  bool shares_nodes_with(const CasTree& other) const { return nodes_ == other.nodes_; }

 private:
  [[noreturn]] static void panic_node_range();
  // Makes a vector shared with another tree this tree's own copy.
  void unshare_nodes();

  std::shared_ptr<std::vector<CasNode>> nodes_;

  friend CasNode& cas_node_mut(CasTree& tree, std::size_t index);
};

// Reads the whole file. Errors (invalid data): the size message, the two broken-tree messages,
// or the offset overflow.
Result<CasTree> read_cas_tree(BytesView bytes);
// Reads the record at `pos` and, for a group, its whole subtree; appends the nodes and returns
// the index of the first one.
Result<std::size_t> read_cas_node(std::vector<CasNode>& nodes, BytesView bytes, std::size_t& pos,
                                  std::optional<std::size_t> parent);
// The node for change, after making the vector unique (a copy only while it is shared).
inline CasNode& cas_node_mut(CasTree& tree, std::size_t index) {
  if (index >= tree.node_count()) [[unlikely]]
    CasTree::panic_node_range();
  if (tree.nodes_.use_count() > 1) [[unlikely]]
    tree.unshare_nodes();
  return (*tree.nodes_)[index];
}
// Node indexes from the root, each group followed by its children's subtrees in slot order.
std::vector<std::size_t> cas_preorder(const CasTree& tree);

// Directive O keeps the first two Cp866 bytes of `text` (a missing byte as 0) at bytes 11 and 12
// of a 26-byte CasArr level field; the other bytes stay.
void set_two_char_code(std::span<Byte> level_field, std::string_view text);
// The third of the blank-separated words; empty when there are fewer.
std::string third_word(std::string_view text);

// Form names (file name without ".RPT") of the document lines below `node`: lines whose name
// holds "создать" or "create" and "документ" or "document" and whose third word names a form file
// that exists in the data directory. In preorder.
std::vector<std::string> document_form_names(const CasTree& tree, std::size_t node,
                                             const platform::Path& data_dir);

// Gives the document-form kind to the first entry of the forms list named by each document line
// (trailing blanks ignored). Entries need `name` (text) and `kind` fields. Never fails.
template <class FormEntryT>
void mark_document_forms(const CasTree& tree, std::size_t node, const platform::Path& data_dir,
                         std::vector<FormEntryT>& forms) {
  for (const std::string& form : document_form_names(tree, node, data_dir)) {
    for (FormEntryT& entry : forms) {
      if (eq_trimmed_end(entry.name, form)) {
        entry.kind = kDocumentFormKind;
        break;
      }
    }
  }
}

}  // namespace qor

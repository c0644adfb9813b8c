// The state files of the base: the final state written into the data directory for the
// programs that carry a base into its next year. write_state_files is what the directive that
// asks for them calls, after it has brought the balances up to date and set the old files aside
// into the request's transaction.
//
// ACNT.E: no header; one 1565-byte record per account, the root first and every account before
// its sub-accounts (children in the node's order). Each is the account's record as held (layout
// in shared/base/records/acnt_rest_record.hpp) with these fields replaced:
//   offset           size  value
//   15               8     f64 rest at the end of month 12 of the account found by the record's
//                          code; -9.999e23 when no account has that code
//   79               1     u8 characters of the name: the length byte at 97, at most 100
//   295 + 127*Y      8     f64 value of extra parameter Y (1..9) at month 12 (the base value of
//                          slot Y); -9.999e23 when no account has the code
// EXTRA.E: Cp866 text, CR LF after every line; one line per extra parameter whose value at
//   month 12, day 31 is a text, or a number of magnitude 1e-11 or more; names ending in " %"
//   are left out:
//     <name> N=<number>        1.23450000000000E+002 (format_real_default)
//     <name> S=<text>
//   Order: the names' Cp866 bytes in a trie filled in creation order, each new node put at the
//   front of its siblings, walked depth first; names created AB, AC, B are written B, AC, AB.
// FACTS.E: Cp866 text, CR LF after every line; per live fact in store order:
//     <day>.<month>.<year>     plain decimal numbers: 5.3.2024
//     N=<number> | S=<text>    one line per value, in order
//     (empty line)
//
// The readers of EXTRA.E and FACTS.E are those of EXTRA.B and FACTS.B (accounting_state.hpp).
// Each file is replaced whole through a temporary sibling; the first failure to write one is
// returned and ends the writing. Nothing else is read or changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/file_names.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extra_store.hpp"
#include "shared/stores/facts_store.hpp"

namespace qor {

// The byte trie that orders the names of EXTRA.E.
inline constexpr std::uint32_t kNoNameNode = 0xFFFFFFFF;
struct NameTreeNode {
  std::uint32_t first_child = kNoNameNode;
  std::uint32_t next_sibling = kNoNameNode;
  Byte byte = 0;
  bool end = false;  // a name ends here
};
struct NameTree {
  std::vector<NameTreeNode> nodes;
  std::uint32_t first = kNoNameNode;  // the first-level list
};

// Enters the name's Cp866 bytes; a new node goes to the front of its sibling list.
void name_tree_insert(NameTree& tree, std::string_view name);
// The names of the tree, depth first, each node before its children and its later siblings.
std::vector<std::string> name_tree_words(const NameTree& tree);

// Appends the ACNT.E records of the node and its whole subtree.
void write_account_export(const AccountTree& tree, Bytes& out, std::size_t index = 0);
Bytes extra_export_bytes(const ExtraStore& store);
Bytes facts_export_bytes(const FactsStore& store);

// Each writes its file into the data directory (an existing one found ignoring letter case).
Status write_account_file(const AccountTree& tree, const std::filesystem::path& data_dir);
Status write_extra_export(const ExtraStore& store, const std::filesystem::path& data_dir);
Status write_facts_export(const FactsStore& store, const std::filesystem::path& data_dir);

// ACNT.E when the chart is loaded, then EXTRA.E and FACTS.E when the accounting state is; a file
// whose source is not loaded is left as it is.
Status write_state_files(const AccountTree* accounts, const AccountingState* state,
                         const std::filesystem::path& data_dir);

}  // namespace qor

/*
 * Turns a TestBase held in memory into the files of a base: a rights text, a chart of accounts, a
 * tree of operation kinds and one journal file a month. write_test_base creates the folder, writes
 * the first three and ends in write_test_operations, which numbers the operations and returns
 * their keys. The functions that return bytes or a tree touch no disk and can be used alone. Test
 * data that breaks a checked limit panics, while a failed write comes back as an error and leaves
 * the files written before it.
 */
#include "base_builder/base_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <span>

#include "platform/fs.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/text/pascal_string.hpp"

namespace qor {
namespace {

constexpr std::size_t kCasListSlots = 15;

// TAFACT.RPT as a user of the form language writes it; its first line is its title in the forms
// list.
constexpr std::string_view kTaFactSource =
    "* Ta-факт проводки\r\n"
    "* Keeps the posting of the line that runs this program as a ta fact, in the\r\n"
    "* layout the standard reports (__SYS000 to __SYS006) search: debit account,\r\n"
    "* amount, 0, credit account, 0, the key of the operation. The line posts the\r\n"
    "* document's amount as it is: the program leaves A@ alone.\r\n"
    "* The fact is dated YC, MC and DC, the year, month and day of the operation.\r\n"
    "fact ta $D, $, 0, $K, 0, [stamp3]\r\n";

// Writes a node's record, then the whole subtree of each child in turn. A group holding kind A
// with lines x and y, then kind B, comes out as group, A, x, y, B.
void append_cas_records(const TestCasNode& node, Bytes& out) {
  // A sixteenth child would be marked at byte 261 + 4 * 15 = 321, just past the last of the
  // fifteen slots.
  if (node.children.size() > kCasListSlots) panic("в группе видов операций больше 15 узлов");
  Bytes record(kCasRecordSize, 0);
  record[0] = node.line ? 1 : 0;
  // The fields adjoin: the name takes bytes 5 to 55, the text marker 56 to 59, the text 60 to 260,
  // and the child slots start at 261.
  store_pascal_string(std::span<Byte>(record.data() + 5, 51), node.name);
  if (node.text) {
    std::memcpy(record.data() + 56, &kCasTextMarker, 4);
    store_pascal_string(std::span<Byte>(record.data() + 60, 201), *node.text);
  }
  // A slot only says that a child exists; it holds no position, so the order of the records must
  // match the order of the children.
  const std::int32_t used = 1;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    std::memcpy(record.data() + 261 + 4 * i, &used, 4);
  }
  out += record;
  for (const TestCasNode& child : node.children) append_cas_records(child, out);
}

// Adds direct children only, so their balances must be final before the call; without children the
// sum is 0.
double sum_children(const AccountTree& tree, std::size_t index) {
  double sum = 0.0;
  for (std::size_t child : tree.node(index).children) {
    sum = tree.node(child).record.opening_balance() + sum;
  }
  return sum;
}

}  // namespace

TestCasNode cas_group(std::string name, std::vector<TestCasNode> children) {
  return TestCasNode{std::move(name), false, std::nullopt, std::move(children)};
}

TestCasNode cas_line(std::string name) {
  return TestCasNode{std::move(name), true, std::nullopt, {}};
}

// A kind is stored as a group whose children are all lines; its record carries no mark of its own.
TestCasNode cas_kind(std::string name, std::vector<std::string> lines) {
  TestCasNode kind = cas_group(std::move(name), {});
  for (std::string& line : lines) kind.children.push_back(cas_line(std::move(line)));
  return kind;
}

// The line names the program that write_ta_fact_program writes. write_test_base does not write it,
// so a base with such lines needs both calls.
std::string ta_fact_line(std::string_view debit, std::string_view credit) {
  return fmt::format("{} {} {}", debit, credit, kTaFactProgram);
}

Status write_ta_fact_program(const std::filesystem::path& data_dir) {
  return platform::write_file(data_dir / fmt::format("{}.RPT", kTaFactProgram),
                              BytesView(to_cp866_bytes(kTaFactSource)));
}

// A right is told from a user by its leading space: ADMIN with key K1 and right U gives "ADMIN K1"
// and then " U". An empty key leaves the name alone on its line.
Bytes rights_file_bytes(const std::vector<TestUser>& users) {
  std::string text;
  for (const TestUser& user : users) {
    text += user.name;
    if (!user.key.empty()) text += " " + user.key;
    text += "\r\n";
    for (const std::string& right : user.rights) text += " " + right + "\r\n";
  }
  return to_cp866_bytes(text);
}

AccountTree build_test_chart(const TestBase& base) {
  AccountNode root;
  root.parent = 0;
  root.record = new_account_record("", base.chart_name, 0, 0);
  root.code = root.record.code();
  std::vector<AccountNode> nodes;
  nodes.push_back(std::move(root));
  AccountTree tree(std::move(nodes));

  for (const TestAccount& account : base.accounts) {
    const std::size_t a = add_subaccount(tree, 0, account.code, account.name, 0);
    account_node_mut(tree, a).record.set_opening_balance(account.opening);
    for (const TestAccount& sub : account.subaccounts) {
      if (!sub.subaccounts.empty()) panic("план счетов держит только два уровня");
      const std::size_t s = add_subaccount(tree, a, sub.code, sub.name, 0);
      account_node_mut(tree, s).record.set_opening_balance(sub.opening);
    }
    // The sum replaces the opening given for a parent account: 50 with 0 and a sub-account of 10
    // ends up with 10.
    if (!account.subaccounts.empty()) {
      account_node_mut(tree, a).record.set_opening_balance(sum_children(tree, a));
    }
  }
  // Must come last, as it adds the finished top accounts: 10 on account 50 and -4 on account 20
  // give the root 6.
  account_node_mut(tree, 0).record.set_opening_balance(sum_children(tree, 0));
  return tree;
}

Bytes chart_file_bytes(const TestBase& base) {
  Bytes out;
  write_account_tree(build_test_chart(base), out);
  return out;
}

Bytes cas_file_bytes(const std::vector<TestCasNode>& operation_kinds) {
  return cas_tree_bytes(cas_group("Виды операций", operation_kinds));
}

Bytes cas_tree_bytes(const TestCasNode& root) {
  Bytes out;
  append_cas_records(root, out);
  return out;
}

Result<std::vector<std::string>> write_test_base(const TestBase& base,
                                                 const std::filesystem::path& data_dir) {
  if (auto made = platform::create_directories(data_dir); !made) return fail(made.error());
  const std::pair<const char*, Bytes> files[] = {
      {"_RIGHTS_.QOR", rights_file_bytes(base.users)},
      {"ACNT.A4Z", chart_file_bytes(base)},
      {"CAS.RUL", cas_file_bytes(base.operation_kinds)},
  };
  for (const auto& [name, bytes] : files) {
    if (auto written = platform::write_file(data_dir / name, bytes); !written) {
      return fail(written.error());
    }
  }
  return write_test_operations(base, data_dir);
}

Result<std::vector<std::string>> write_test_operations(const TestBase& base,
                                                       const std::filesystem::path& data_dir) {
  // Numbering starts from an empty index, whatever operations the folder already holds.
  const OperationIndex empty_index;
  JournalModifier modifier = new_journal_modifier(
      empty_index, server_fixed_date(base.year, base.stamp_month, base.stamp_day));
  std::vector<std::string> keys;
  std::map<int, std::vector<JournalRecord>> months;
  for (const TestOperation& operation : base.operations) {
    if (operation.month < 1 || operation.month > 12) panic("месяц операции должен быть 1..12");
    auto number = next_operation_number(modifier);
    if (!number) return fail(number.error());
    // The month becomes a letter in front of the number, A for 1 to L for 12, so March keys start
    // with C.
    const std::string key = std::string(1, static_cast<char>('A' + operation.month - 1)) + *number;
    JournalRecord record;
    record.set_flags(0xFC);
    record.set_day(static_cast<Byte>(operation.day));
    record.set_pd(static_cast<Byte>(operation.pd));
    record.set_amount(operation.amount);
    record.store_text(build_operation_text(modifier, operation.text, key, operation.author));
    for (std::size_t level = 0; level < operation.kind.size() && level < 12; ++level) {
      record.store_cas_level(static_cast<int>(level) + 1, operation.kind[level]);
    }
    months[operation.month].push_back(record);
    // Keys keep the order of base.operations, although the records are sorted within their month
    // below.
    keys.push_back(key);
  }
  for (auto& [month, records] : months) {
    // Stable, so operations with equal sort keys stay in the order the test listed them.
    std::stable_sort(
        records.begin(), records.end(),
        [](const JournalRecord& a, const JournalRecord& b) { return a.sort_key() < b.sort_key(); });
    if (auto written = write_month_file(data_dir, base.year, month, records); !written) {
      return fail(written.error());
    }
  }
  return keys;
}

}  // namespace qor

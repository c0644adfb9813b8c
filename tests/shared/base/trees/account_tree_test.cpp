/*
 * Exercises the chart-of-accounts tree from raw bytes to balances. Records are built by hand at
 * fixed offsets, joined in preorder and parsed into nodes that refer to each other by index; the
 * tests then look accounts up, add and remove them, compute turnovers and write the tree back.
 * Loading also normalises, so a written file may differ from the one read in derived and run-time
 * fields. Copies of a tree share their nodes until one is changed or holds its nodes, and several
 * tests check that a change in one tree stays out of its copies.
 */
#include "shared/base/trees/account_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace qor {
namespace {

// Copies bytes because offsets such as 15 or 63 are not aligned for a double. The type of value
// decides how many bytes are overwritten, which is why some calls name it explicitly.
template <class T>
void poke(Bytes& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// One ACNT.A4Z record written by hand from the layout table (code and name as Cp866 bytes).
Bytes raw_account(std::string_view code, std::int32_t num_link, double opening = 0.0,
                  std::string_view name = "") {
  Bytes r(kAccountRecordSize, 0);
  // The code is a length byte followed by up to ten bytes; a longer one would run into the opening
  // balance at 15.
  r[4] = static_cast<Byte>(code.size());
  std::memcpy(r.data() + 5, code.data(), code.size());
  poke(r, 15, opening);
  poke(r, 24, num_link);
  // The name's length is stored twice, here and at 97 in front of the text itself. A load derives
  // this one from the other.
  r[79] = static_cast<Byte>(name.size());
  r[97] = static_cast<Byte>(name.size());
  std::memcpy(r.data() + 98, name.data(), name.size());
  return r;
}

Bytes join(std::initializer_list<Bytes> records) {
  Bytes out;
  for (const Bytes& r : records) out += r;
  return out;
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. After a
// failed parse the test continues with an empty tree.
AccountTree parse_ok(const Bytes& bytes) {
  auto tree = parse_account_file(bytes);
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message);
  return tree ? *tree : AccountTree();
}

// Gives the children in their stored order, so callers check sorting as well as membership.
std::vector<std::string> child_codes(const AccountTree& tree, std::size_t index) {
  std::vector<std::string> codes;
  for (std::size_t c : tree.node(index).children) codes.push_back(tree.node(c).code);
  return codes;
}

// The records are consumed by following NumLink: the root announces its accounts, and each account
// its sub-accounts. Both leftovers and shortages are refused. A root link of -3 counts as 0, so
// one record of two is read. An empty file is refused with the size message, although 0 is a
// multiple of 1565.
TEST(ParseAccountFile, RefusesBrokenFiles) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", Bytes(),
       "Размер файла счетов (0) не кратен размеру записи 1565 (режим сжатия не поддерживается)."},
      {"100 bytes", Bytes(100, 0),
       "Размер файла счетов (100) не кратен размеру записи 1565 (режим сжатия не "
       "поддерживается)."},
      {"one byte too many", Bytes(1566, 0),
       "Размер файла счетов (1566) не кратен размеру записи 1565 (режим сжатия не "
       "поддерживается)."},
      {"negative root link, spare record", join({raw_account("", -3), raw_account("10", 0)}),
       "Структура файла счетов не сходится: прочитано 1 записей из 2."},
      {"unannounced sub-account",
       join({raw_account("", 1), raw_account("10", 0), raw_account("1001", 0)}),
       "Структура файла счетов не сходится: прочитано 2 записей из 3."},
      {"root announces more than the file holds", join({raw_account("", 2), raw_account("10", 0)}),
       "Структура файла счетов не сходится: записей меньше, чем объявлено в NumLink."},
      {"account announces more than the file holds",
       join({raw_account("", 1), raw_account("10", 2), raw_account("1001", 0)}),
       "Структура файла счетов не сходится: записей меньше, чем объявлено в NumLink."},
  };
  for (const Case& c : cases) {
    auto tree = parse_account_file(c.bytes);
    ASSERT_FALSE(tree.has_value()) << c.what;
    EXPECT_EQ(tree.error().message, c.message) << c.what;
    EXPECT_EQ(tree.error().kind, ErrorKind::kInvalidData) << c.what;
  }
}

TEST(ParseAccountFile, RootAloneAndTwoLevels) {
  const AccountTree alone = parse_ok(raw_account("ROOT", 0));
  EXPECT_EQ(count_accounts(alone), 1u);
  // The root is its own parent, so a walk upwards must stop at index 0.
  EXPECT_EQ(alone.node(0).parent, 0u);

  // The sub-account's NumLink of 5 takes no records; the account with -1 gets none either.
  const AccountTree tree = parse_ok(join(
      {raw_account("", 2), raw_account("10", 1), raw_account("1001", 5), raw_account("20", -1)}));
  ASSERT_EQ(count_accounts(tree), 4u);
  EXPECT_EQ(child_codes(tree, 0), (std::vector<std::string>{"10", "20"}));
  EXPECT_EQ(child_codes(tree, 1), (std::vector<std::string>{"1001"}));
  EXPECT_EQ(tree.node(2).parent, 1u);
  EXPECT_EQ(tree.node(1).parent, 0u);
  // A sub-account cannot have children, and its announced 5 is stored as 0, so that the tree and
  // the written file agree.
  EXPECT_EQ(tree.node(2).record.num_link(), 0);
  EXPECT_TRUE(tree.node(3).children.empty());
}

TEST(ParseAccountFile, NormalisesOnLoad) {
  Bytes root = raw_account("", 2, 999.0);
  Bytes parent = raw_account("10 01", 2, 77.0);
  Bytes sub1 = raw_account("A1", 0, 100.0);
  Bytes sub2 = raw_account("A2", 0, 50.5);
  Bytes childless = raw_account("20", -1, 33.0);
  // Run-time fields that a load clears, and a name longer than its field.
  for (Bytes* r : {&root, &parent, &sub1, &sub2, &childless}) {
    // r is a pointer, so r[0] is the record itself and 32 a byte offset within it.
    r[0][32] = 0xEE;
    r[0][39] = 0xEE;
    (*r)[62] = 5;
    poke(*r, 63, 1.5);
    poke(*r, 71, 2.5);
  }
  // The stored length of 120 exceeds the 100 bytes of the name field, so it must be cut to 100, in
  // the text and in the derived length byte.
  sub1[97] = 120;
  std::memset(sub1.data() + 98, 'n', 100);
  poke<std::int32_t>(sub2, 28, 9);
  poke<std::int32_t>(parent, 28, 9);
  // The code "A1" fills bytes 5 and 6; this stray byte at 7 must be zeroed, not taken into the
  // code.
  sub1[5 + 2] = 'Z';  // a byte after the code

  const AccountTree tree = parse_ok(join({root, parent, sub1, sub2, childless}));
  const AccountNode& p = tree.node(1);
  EXPECT_EQ(p.code, "1001");
  // Balances are summed from below and the stored ones are dropped: 100 + 50.5 replaces 77 here,
  // and the root gets 150.5 + 0 in place of 999.
  EXPECT_EQ(p.record.opening_balance(), 150.5);
  EXPECT_EQ(tree.node(4).record.opening_balance(), 0.0);  // NumLink -1 clears it too
  EXPECT_EQ(tree.node(0).record.opening_balance(), 150.5);
  EXPECT_EQ(tree.node(2).record.name_length(), 100);
  EXPECT_EQ(tree.node(2).record.rest.name(), std::string(100, 'n'));
  // The same field is cleared in a sub-account.
  EXPECT_EQ(tree.node(3).record.reserved_28(), 0);
  EXPECT_EQ(p.record.reserved_28(), 9);  // carried in a first-level account
  for (std::size_t i = 0; i < tree.node_count(); ++i) {
    const AccountRecord& r = tree.node(i).record;
    EXPECT_EQ(r.pending_month(), 0) << i;
    EXPECT_EQ(r.pending_debit(), 0.0) << i;
    EXPECT_EQ(r.pending_credit(), 0.0) << i;
    const Bytes bytes = r.to_bytes();
    for (std::size_t b = 32; b < 40; ++b) EXPECT_EQ(bytes[b], 0) << i << " byte " << b;
    for (std::size_t b = 5 + bytes[4]; b < 15; ++b) EXPECT_EQ(bytes[b], 0) << i << " byte " << b;
  }
}

// The first half uses a file whose balances already add up, so parsing and writing must return it
// byte for byte. The second half damages the derived and run-time fields and expects them
// restored.
TEST(WriteAccountTree, ReproducesTheFileExceptNormalisedFields) {
  Bytes root = raw_account("", 2, 143.5, "Chart");
  Bytes parent = raw_account("10", 2, 150.5, "Cash");
  Bytes sub1 = raw_account("1001", 0, 100.0, "Till");
  Bytes sub2 = raw_account("1002", 0, 50.5, "Safe");
  Bytes other = raw_account("20", 0, -7.0, "Bank");
  // Fields that are carried unchanged.
  for (Bytes* r : {&root, &parent, &sub1, &sub2, &other}) {
    poke<std::int32_t>(*r, 0, 0x01020304);
    poke<std::uint16_t>(*r, 40, 0x0F00);
    poke<std::uint16_t>(*r, 58, 0x00AA);
    (*r)[80] = 1;
    poke(*r, 81, 4.25);
    poke(*r, 97 + 101, 0x55u);
    poke(*r, 97 + 133 + 8 * 3, 12.0);
    poke(*r, 97 + 198 + 127 * 9 + 16, 3.0);
  }
  // Set only in a first-level account, since a load clears this field in sub-accounts.
  poke<std::int32_t>(parent, 28, 11);
  const Bytes clean = join({root, parent, sub1, sub2, other});
  Bytes out;
  write_account_tree(parse_ok(clean), out);
  EXPECT_EQ(out, clean);

  // What a load normalises: a blank in a code, the parents' balances, name_length, run fields.
  Bytes dirty = clean;
  // The code "1 0" loses its blank and becomes "10", so the length drops from 3 to 2 and the freed
  // byte becomes zero.
  dirty[1565 + 4] = 3;
  std::memcpy(dirty.data() + 1565 + 5, "1 0", 3);
  poke(dirty, 15, 5.0);
  poke(dirty, 1565 + 15, 6.0);
  dirty[1565 * 2 + 79] = 99;
  dirty[1565 * 3 + 62] = 4;
  dirty[1565 * 4 + 35] = 1;
  Bytes expected = clean;
  expected[1565 + 4] = 2;
  std::memcpy(expected.data() + 1565 + 5, "10\0", 3);
  poke(expected, 15, 143.5);  // 100 + 50.5 - 7
  poke(expected, 1565 + 15, 150.5);
  out.clear();
  write_account_tree(parse_ok(dirty), out);
  EXPECT_EQ(out, expected);
}

// Indices follow preorder: 0 root, 1 "a1", 2 "x" under it, 3 "A1", 4 the Cyrillic "сч" in Cp866, 5
// a second "a1" under that.
AccountTree sample_tree() {
  return parse_ok(join({raw_account("", 3), raw_account("a1", 1), raw_account("x", 0),
                        raw_account("A1", 0), raw_account("\xE1\xE7", 1), raw_account("a1", 0)}));
}

// An exact match wins over the upper-case one: "A1" finds account 3 and not "a1" at 1. The
// upper-case map is used only when no exact code exists, as for "X".
TEST(FindAccount, ExactFirstThenUpperCase) {
  const AccountTree tree = sample_tree();
  struct Case {
    std::string text;
    std::optional<std::size_t> found;
  };
  const std::vector<Case> cases = {
      {"a1", 1},                // exact, first in preorder of the two "a1"
      {"A1", 3},                // its own account
      {"x", 2},    {"X", 2},    // upper-case map
      {"a1 ", {}},              // no trimming
      {"сч", 4},   {"СЧ", {}},  // Cyrillic is matched exactly only
      {"", 0},                  // the root's code
  };
  for (const Case& c : cases) EXPECT_EQ(find_account(tree, c.text), c.found) << c.text;
}

TEST(AddSubaccount, SortsByCodeAndBuildsTheRecord) {
  AccountTree tree = parse_ok(join({raw_account("", 1), raw_account("60", 0)}));
  const AccountTree before = tree;
  // Codes sort as text, not as numbers, so "100" comes before "20" and "3". Nodes are appended, so
  // "100", added second, has index 3 although it is the first child.
  for (const char* code : {"20", "100", "3"}) add_subaccount(tree, 1, code, "Sub", 4);
  EXPECT_EQ(child_codes(tree, 1), (std::vector<std::string>{"100", "20", "3"}));
  EXPECT_EQ(tree.node(1).record.num_link(), 3);
  EXPECT_EQ(find_account(tree, "100"), 3u);
  const AccountRecord& r = tree.node(3).record;
  EXPECT_EQ(r.attribute(), 0);
  EXPECT_EQ(r.pending_month(), 4);
  EXPECT_EQ(r.created(), 1);
  EXPECT_EQ(r.debit_mask(), kAllMonthsMasked);

  const std::size_t top = add_subaccount(tree, 0, "50", "Top", 4);
  // Only an account directly under the root gets the new-account attribute; the sub-accounts above
  // have 0.
  EXPECT_EQ(tree.node(top).record.attribute(), kAttributeNew);
  EXPECT_EQ(child_codes(tree, 0), (std::vector<std::string>{"50", "60"}));

  // A copy taken before the change keeps its contents.
  EXPECT_FALSE(tree.shares_nodes_with(before));
  EXPECT_EQ(before.node_count(), 2u);
  EXPECT_TRUE(before.node(1).children.empty());
}

// While a tree holds its nodes (a rebuild's months write them unchecked), a copy of it, a tree
// assigned from it, and a held tree assigned from another get vectors of their own, so writing
// through the held one reaches none of them; released, copies share again.
TEST(HoldNodes, HeldNodesAreSharedWithNothing) {
  AccountTree tree = parse_ok(join({raw_account("", 1), raw_account("60", 0)}));
  const AccountTree before_hold = tree;
  tree.hold_nodes();
  EXPECT_FALSE(tree.shares_nodes_with(before_hold));
  const AccountTree copy = tree;
  AccountTree assigned;
  assigned = tree;
  AccountTree held_target;
  // Held before the assignment, so it must copy the contents instead of sharing the vectors of its
  // source.
  held_target.hold_nodes();
  held_target = copy;
  AccountTree moved_in;
  moved_in.hold_nodes();
  // An unheld copy shares its nodes with copy. Moving them straight into the held tree would leave
  // it sharing with copy, so even a move has to separate them.
  AccountTree source = copy;
  moved_in = std::move(source);
  for (const AccountTree* other :
       std::initializer_list<const AccountTree*>{&before_hold, &copy, &assigned}) {
    EXPECT_FALSE(tree.shares_nodes_with(*other));
  }
  EXPECT_FALSE(held_target.shares_nodes_with(copy));
  EXPECT_FALSE(moved_in.shares_nodes_with(copy));

  // Three different values, so that a write reaching the wrong tree shows up in the checks below.
  account_node_mut(tree, 1).record.set_pending_debit(5.0);
  account_node_mut(held_target, 1).record.set_pending_debit(7.0);
  account_node_mut(moved_in, 1).record.set_pending_debit(9.0);
  for (const AccountTree* other :
       std::initializer_list<const AccountTree*>{&before_hold, &copy, &assigned}) {
    EXPECT_EQ(other->node(1).record.pending_debit(), 0.0);
  }
  EXPECT_EQ(tree.node(1).record.pending_debit(), 5.0);
  EXPECT_EQ(held_target.node(1).record.pending_debit(), 7.0);
  EXPECT_EQ(moved_in.node(1).record.pending_debit(), 9.0);

  tree.release_nodes();
  const AccountTree after = tree;
  EXPECT_TRUE(tree.shares_nodes_with(after));
  // With the hold released, the write first separates the tree from after, which therefore keeps
  // 5.
  account_node_mut(tree, 1).record.set_pending_debit(6.0);
  EXPECT_EQ(after.node(1).record.pending_debit(), 5.0);
}

TEST(AddSubaccount, DuplicateCodeFindsTheFirstInPreorder) {
  AccountTree tree =
      parse_ok(join({raw_account("", 2), raw_account("10", 0), raw_account("20", 0)}));
  EXPECT_EQ(find_account(tree, "20"), 2u);  // builds the cache
  // The new account gets index 3, above the old "20" at 2, yet stands earlier in preorder. Lookup
  // must therefore go by position in the tree, and adding must discard the cache built above.
  const std::size_t dup = add_subaccount(tree, 1, "20", "Twin", 1);
  EXPECT_EQ(find_account(tree, "20"), dup);  // under 10, which comes first
}

TEST(AddSubaccount, ClearsBytes36To39OfTheParent) {
  Bytes parent = raw_account("10", 0);
  std::memset(parent.data() + 32, 0xAB, 8);
  AccountTree tree = parse_ok(join({raw_account("", 1), parent}));
  // Loading has already cleared this byte, so it is set again to prove that adding a sub-account
  // clears it too.
  account_node_mut(tree, 1).record.head[36] = 0xAB;  // a loaded record holds zeros there
  add_subaccount(tree, 1, "1001", "", 1);
  EXPECT_EQ(tree.node(1).record.head[36], 0);
}

// The root, an account with children and one already detached are refused. Removal updates the
// parent's NumLink and opening balance (35 becomes 5) and the lookup cache. The node keeps its
// slot, so other indices do not move, but counting and writing skip it.
TEST(RemoveSubaccount, DetachesOnlyChildlessAttachedAccounts) {
  AccountTree tree = parse_ok(join({raw_account("", 1), raw_account("10", 2),
                                    raw_account("1001", 0, 30.0), raw_account("1002", 0, 5.0)}));
  EXPECT_FALSE(remove_subaccount(tree, 0));
  EXPECT_FALSE(remove_subaccount(tree, 1));
  EXPECT_EQ(find_account(tree, "1001"), 2u);
  ASSERT_TRUE(remove_subaccount(tree, 2));
  EXPECT_FALSE(remove_subaccount(tree, 2));
  EXPECT_EQ(count_accounts(tree), 3u);
  EXPECT_EQ(find_account(tree, "1001"), std::nullopt);
  EXPECT_EQ(tree.node(1).record.opening_balance(), 5.0);
  EXPECT_EQ(tree.node(1).record.num_link(), 1);
  EXPECT_EQ(account_node_mut(tree, 2).code, "1001");  // the index stays valid
  Bytes out;
  write_account_tree(tree, out);
  EXPECT_EQ(out.size(), 3 * kAccountRecordSize);
}

// Here "p1" has a sub-account and "leaf" has none. A plain code must exist, in any letter case;
// after "@" it must also have sub-accounts, so "@leaf" fails. "$D" is case-sensitive, "#" must
// stand alone, and text starting with "*" or "%" is accepted whatever follows.
TEST(SpecialAccountName, References) {
  const AccountTree tree = parse_ok(join(
      {raw_account("", 2), raw_account("p1", 1), raw_account("s1", 0), raw_account("leaf", 0)}));
  const AccountCodeSets sets = build_account_code_sets(tree);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},    {"$D", true},     {"$K", true},     {"$P", true},  {"$d", false},
      {"##", false},  {"#", true},      {"*", true},      {"*zz", true}, {"@p1", true},
      {"@P1", true},  {"@leaf", false}, {"@none", false}, {"P1", true},  {"s1", true},
      {"S1", true},   {"none", false},  {"%", true},      {"%%", true},  {"%p1", true},
      {"'%'", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(special_account_name(sets, text), expected) << text;
  }
}

// Builds a node outside any tree, for the functions that need only the account itself. In a new
// record all months are masked, so nothing but the opening balance and the pending amounts counts
// at first.
AccountNode account_with(double opening, Byte pending_month = 0, double pending_debit = 0,
                         double pending_credit = 0) {
  AccountNode node;
  node.record = new_account_record("1", "", 0, pending_month);
  node.record.set_opening_balance(opening);
  node.record.set_pending_debit(pending_debit);
  node.record.set_pending_credit(pending_credit);
  return node;
}

TEST(AccountBalances, PendingMonthAndMasks) {
  const AccountNode fresh = account_with(40.0);
  for (int n = 0; n <= 12; ++n) EXPECT_EQ(account_rest(fresh, n), 40.0) << n;
  EXPECT_EQ(debit_turnover(fresh, 1, 12), 0.0);

  AccountNode node = account_with(0.0, 5, 100.0, 1.0);
  // Bit n of the mask stands for month n, and a set bit hides that month. Clearing bit 2 makes
  // February count.
  node.record.set_debit_mask(kAllMonthsMasked & ~(1u << 2));  // February holds data
  node.record.rest.set_month_debit(2, 7.0);
  node.record.rest.set_month_debit(3, 1000.0);  // masked: never counted
  struct Case {
    int start, end;
    double debit;
  };
  // The pending debit of 100 belongs to month 5 and counts only if the range includes it: 3..7
  // gives 100 because March is masked, 0..12 gives 7 + 100. A reversed range gives 0.
  for (const Case& c :
       std::vector<Case>{{1, 4, 7.0}, {5, 5, 100.0}, {3, 7, 100.0}, {7, 3, 0.0}, {0, 12, 107.0}}) {
    EXPECT_EQ(debit_turnover(node, c.start, c.end), c.debit) << c.start << ".." << c.end;
  }
  EXPECT_EQ(credit_turnover(node, 5, 5), 1.0);
  EXPECT_EQ(account_rest(node, 4), 7.0);
  // Opening balance plus debits minus credits up to the month: 0 + 7 + 100 - 1.
  EXPECT_EQ(account_rest(node, 5), 106.0);
  EXPECT_EQ(account_rest(node, 12), 106.0);
}

TEST(AccountBalances, DebitAndCreditRestOverChildren) {
  Bytes parent = raw_account("10", 2);
  const AccountTree tree =
      parse_ok(join({raw_account("", 2), parent, raw_account("1001", 0, 30.0),
                     raw_account("1002", 0, -20.0), raw_account("20", 0, -4.0)}));
  // The account's own balance nets its children, 30 - 20 = 10, while debit_rest and credit_rest
  // add up the positive and the negative children separately. An account without children is
  // judged by its own balance.
  EXPECT_EQ(account_rest(tree.node(1), 12), 10.0);
  EXPECT_EQ(debit_rest(tree, 1, 12), 30.0);
  EXPECT_EQ(credit_rest(tree, 1, 12), 20.0);
  EXPECT_EQ(debit_rest(tree, 4, 0), 0.0);
  EXPECT_EQ(credit_rest(tree, 4, 0), 4.0);
  EXPECT_EQ(debit_rest(tree, 2, 0), 30.0);

  const AccountTree zero = parse_ok(join({raw_account("", 1), raw_account("10", 0)}));
  // -0.0 equals 0.0 in a comparison, so only the sign bit shows the difference. It matters where
  // the value is printed or compared byte by byte.
  EXPECT_TRUE(std::signbit(credit_rest(zero, 1, 12)));  // a zero balance gives -0.0
  EXPECT_FALSE(std::signbit(debit_rest(zero, 1, 12)));
}

TEST(AccountBalances, ExtraParamValue) {
  AccountTree tree = parse_ok(raw_account("", 0));
  const std::size_t a = add_subaccount(tree, 0, "41", "", 1);
  EXPECT_EQ(extra_param_value(nullptr, "41", 3, 9), kNoExtraParam);
  // An unknown code is answered with this marker number, so a caller must check for it before
  // calculating.
  EXPECT_EQ(extra_param_value(&tree, "nope", 3, 9), -9.999e23);
  for (int n = 0; n <= 12; ++n) EXPECT_EQ(extra_param_value(&tree, "41", n, 9), 1.0) << n;
  AccountRecord& r = account_node_mut(tree, a).record;
  r.rest.set_extra_base(2, 10.0);
  r.rest.set_extra_month_value(2, 1, 1.0);
  r.rest.set_extra_month_value(2, 2, 2.0);
  r.set_extra_mask(2, 1u << 2);  // February masked
  // Month 0 gives the base alone. Month 12 adds the unmasked months up to it: 10 + 1, without
  // February's 2.
  EXPECT_EQ(extra_param_value(&tree, "41", 0, 2), 10.0);
  EXPECT_EQ(extra_param_value(&tree, "41", 12, 2), 11.0);
}

}  // namespace
}  // namespace qor

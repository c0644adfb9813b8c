/*
 * Builds accounts, facts and extra values in memory, exports them and compares the result byte for
 * byte with hand-written text or records. write_state_files makes ACNT.E from an account tree and
 * FACTS.E and EXTRA.E from an accounting state; a null argument leaves its files alone. The other
 * tests call the functions that produce the facts, extra and account bytes, or the name order,
 * without going through a folder. Expected text is converted to or from Cp866, the encoding of the
 * exported bytes.
 */
#include "shared/stores/state_files.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

// An unreadable file gives a marker text instead of a failure, so the comparison in the caller
// fails with a readable message.
std::string file_text(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? cp866_to_string(*bytes) : std::string("<missing>");
}

// The export normalises what it read: 01.02.2024 loses its leading zeros and 36.6 becomes
// 3.66000000000000E+001. Extra lines come out in reverse of their input order here, because the
// later of two diverging names is written first.
TEST(StateFiles, InputExamplesComeBackByteForByte) {
  testing::TempFolder dir;
  AccountingState state = new_accounting_state();
  state.facts.current_year = 2024;
  const Bytes facts_in = to_cp866_bytes(
      "01.02.2024\r\nN=5\r\nS=abc\r\n\r\n05.03.2024\r\nN=-123.45\r\nS=Москва\r\n\r\n");
  ASSERT_TRUE(parse_facts_input(facts_in, state.facts));
  parse_extra_input(
      to_cp866_bytes("41.1 Курс N=36.6\r\n41.1 Город S=Москва\r\nA B S= two words\r\n"),
      state.extra);
  ASSERT_TRUE(platform::write_file(dir.path() / "ACNT.E", "old"));

  ASSERT_TRUE(write_state_files(nullptr, &state, dir.path()));
  const Bytes expected_facts = to_cp866_bytes(
      "1.2.2024\r\nN=5.00000000000000E+000\r\nS=abc\r\n\r\n"
      "5.3.2024\r\nN=-1.23450000000000E+002\r\nS=Москва\r\n\r\n");
  const Bytes expected_extra = to_cp866_bytes(
      "A B S= two words\r\n41.1 Город S=Москва\r\n41.1 Курс N=3.66000000000000E+001\r\n");
  EXPECT_EQ(platform::read_file(dir.path() / "FACTS.E"), expected_facts);
  EXPECT_EQ(platform::read_file(dir.path() / "EXTRA.E"), expected_extra);
  EXPECT_EQ(file_text(dir.path() / "ACNT.E"), "old");  // no chart: left as it was

  // Without the state, its two files stay as they are too.
  ASSERT_TRUE(platform::write_file(dir.path() / "FACTS.E", "old facts"));
  ASSERT_TRUE(write_state_files(nullptr, nullptr, dir.path()));
  EXPECT_EQ(file_text(dir.path() / "FACTS.E"), "old facts");

  // A file that cannot be replaced is reported.
  ASSERT_TRUE(platform::remove_file(dir.path() / "FACTS.E"));
  // A non-empty directory now holds the name FACTS.E, so no file can take its place. The plain
  // file had to be removed first, or the directory could not be created.
  ASSERT_TRUE(platform::create_directories(dir.path() / "FACTS.E" / "x"));
  EXPECT_FALSE(write_state_files(nullptr, &state, dir.path()));
}

// Index 1 is the second fact appended, 6 March, and it alone disappears. A fact without values
// still gets its date and closing blank line, and a negative year is written as it stands.
TEST(StateFiles, FactsLeaveOutErasedOnes) {
  FactsStore store;
  ASSERT_TRUE(append_fact(store, 2024, 3, 5, std::vector<ExprValue>{}));
  ASSERT_TRUE(append_fact(store, 2024, 3, 6, std::vector<ExprValue>{ExprValue(1.0)}));
  ASSERT_TRUE(append_fact(store, -1, 12, 31, std::vector<ExprValue>{ExprValue(0.0)}));
  erase_fact(store, 1);
  EXPECT_EQ(cp866_to_string(facts_export_bytes(store)),
            "5.3.2024\r\n\r\n31.12.-1\r\nN=0.00000000000000E+000\r\n\r\n");
}

TEST(StateFiles, ExtraLinesFollowTheirRules) {
  // Month 0 holds the opening value; a value set for a later month replaces it in the export.
  struct Set {
    std::string name;
    std::string text;
    double number;
    std::uint64_t month;
  };
  struct Case {
    const char* what;
    std::vector<Set> sets;
    std::string expected;
  };
  // The cut for small numbers lies between 9e-12, dropped, and 1e-11, kept, whatever the sign. A
  // number near 3.141e27 marks the entry as text, while 3.2e27 is already an ordinary number. The
  // euro sign turns into a question mark in Cp866, so that name is looked up as "K?" and only a
  // value stored under "K?" itself is found.
  const std::vector<Case> cases = {
      {"zero and tiny values have no line",
       {{"A", "", 0.0, 0}, {"B", "", 9e-12, 0}, {"C", "", -1e-11, 0}},
       "C N=-1.00000000000000E-011\r\n"},
      {"the latest month wins, an opening value alone is written",
       {{"A", "", 5.0, 0}, {"A", "", 7.0, 3}, {"B", "", 2.0, 0}},
       "B N=2.00000000000000E+000\r\nA N=7.00000000000000E+000\r\n"},
      {"one-run parameters are left out",
       {{"X %", "", 1.0, 1}, {"%", "", 2.0, 1}},
       "% N=2.00000000000000E+000\r\n"},
      {"the marker range decides text or number",
       {{"T", "t", 3.141e27, 1}, {"U", "u", 3.2e27, 1}},
       "U N=3.20000000000000E+027\r\nT S=t\r\n"},
      {"order of the name trie",
       {{"AB", "", 1, 0}, {"AC", "", 2, 0}, {"B", "", 3, 0}},
       "B N=3.00000000000000E+000\r\nAC N=2.00000000000000E+000\r\n"
       "AB N=1.00000000000000E+000\r\n"},
      {"a name with characters outside Cp866 is not found", {{"K€", "", 5, 0}}, ""},
      {"equal Cp866 forms give one line",
       {{"K€", "", 5, 0}, {"K?", "", 6, 0}},
       "K? N=6.00000000000000E+000\r\n"},
  };
  for (const Case& c : cases) {
    ExtraStore store;
    for (const Set& s : c.sets) set_extra_value(store, s.name, s.text, s.number, s.month, 0);
    EXPECT_EQ(cp866_to_string(extra_export_bytes(store)), c.expected) << c.what;
  }
}

// The empty name adds no word and the repeated "AB" only one. "ABD" precedes "ABC" because it was
// inserted later, not because of its letter.
TEST(StateFiles, NameTreeWritesAPrefixBeforeLongerNames) {
  NameTree tree;
  for (const char* name : {"ABC", "AB", "", "ABD", "AB"}) name_tree_insert(tree, name);
  EXPECT_EQ(name_tree_words(tree), (std::vector<std::string>{"AB", "ABD", "ABC"}));
  EXPECT_TRUE(name_tree_words(NameTree{}).empty());
}

// Fields at their offsets, written by hand from the record table.
void put_f64(Bytes& record, std::size_t offset, double value) {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

// Children start empty, so the test has to link them by index in a way that matches the parent
// indices.
AccountNode account(std::size_t parent, std::string_view code, std::string_view name) {
  return AccountNode{parent, {}, std::string(code), new_account_record(code, name, 0x80, 0)};
}

TEST(StateFiles, AccountRecordsCarryYearEndValues) {
  std::vector<AccountNode> nodes = {account(0, "", ""), account(0, "50", "Касса"),
                                    account(1, "50.1", "Рубли"), account(0, "01", "ОС")};
  nodes[0].children = {3, 1};
  nodes[1].children = {2};
  AccountRecord& cash = nodes[1].record;
  cash.set_opening_balance(100);
  // Bits 1 to 12 stand for the months, and a cleared bit lets that month count. Here only the
  // debit of month 3 is open, and below only the credit of month 5.
  cash.set_debit_mask(0x1FFE & ~(1 << 3));
  cash.set_credit_mask(0x1FFE & ~(1 << 5));
  cash.rest.set_month_debit(3, 50);
  cash.rest.set_month_credit(5, 20);
  cash.rest.set_month_credit(6, 1000);  // masked: not counted
  cash.rest.set_extra_base(2, 1.5);
  cash.set_extra_mask(2, 0x1FFE & ~(1 << 4));
  cash.rest.set_extra_month_value(2, 4, 2.0);
  cash.rest.bytes[0] = 150;  // a name length byte beyond the field's 100
  cash.set_name_length(0);
  nodes[3].record.store_code("99");  // no account has this code any more
  const AccountTree tree(nodes);

  Bytes out;
  write_account_export(tree, out);
  ASSERT_EQ(out.size(), 4 * kAccountRecordSize);
  const auto record_at = [&](std::size_t k) {
    return Bytes(out.substr(k * kAccountRecordSize, kAccountRecordSize));
  };
  // Preorder in the nodes' child order: root, 01 (as 99), 50, 50.1.
  Bytes expected_cash = nodes[1].record.to_bytes();
  // Opening 100 plus debit 50 minus credit 20; the masked 1000 of month 6 would have made it -870.
  put_f64(expected_cash, 15, 130.0);
  expected_cash[79] = 100;
  for (int y = 1; y <= 9; ++y) {
    // Value 2 is its base 1.5 plus the open month's 2.0, at offset 295 + 254 = 549. Value 9 is
    // expected as 1.0 although the test never sets it.
    put_f64(expected_cash, 295 + 127 * y, y == 2 ? 3.5 : (y == 9 ? 1.0 : 0.0));
  }
  EXPECT_EQ(record_at(2), expected_cash);

  Bytes expected_lost = nodes[3].record.to_bytes();
  // The record's code matches no account, so each computed field gets this marker number instead
  // of a balance.
  put_f64(expected_lost, 15, -9.999e23);
  for (int y = 1; y <= 9; ++y) put_f64(expected_lost, 295 + 127 * y, -9.999e23);
  EXPECT_EQ(record_at(1), expected_lost);
  EXPECT_EQ(record_at(3).substr(5, 4), to_cp866_bytes("50.1"));

  testing::TempFolder dir;
  const AccountTree root_only(std::vector<AccountNode>{account(0, "", "")});
  ASSERT_TRUE(write_state_files(&root_only, nullptr, dir.path()));
  auto written = platform::read_file(dir.path() / "ACNT.E");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), kAccountRecordSize);
  EXPECT_FALSE(platform::exists(dir.path() / "EXTRA.E"));
}

}  // namespace
}  // namespace qor

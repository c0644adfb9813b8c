// Bases from a short description in C++ (the test bases, and the sample base of the demo): users
// with their rights, accounts with sub-accounts, operation kinds and operations by month.
// write_test_base() makes a complete data directory with the production writers (chart of
// accounts, journal month files); the rights file is rendered as text and CAS.RUL, which the
// system only reads, is written from its record table here. The posting program TAFACT keeps
// every posting of the lines that name it as the ta fact the built-in account reports read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/trees/account_tree.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

struct TestUser {
  std::string name;
  std::string key;
  std::vector<std::string> rights;  // descriptor lines without their leading blank: "D ALL", "U"
};

struct TestAccount {
  std::string code;
  std::string name;
  double opening = 0.0;  // of an account without sub-accounts; parents get the sum
  std::vector<TestAccount> subaccounts;
};

// A group of the operation-kind tree, or a posting line (no children). At most 15 children.
struct TestCasNode {
  std::string name;
  bool line = false;
  std::optional<std::string> text;
  std::vector<TestCasNode> children;
};

TestCasNode cas_group(std::string name, std::vector<TestCasNode> children);
TestCasNode cas_line(std::string name);
// An operation kind: a group whose children are all posting lines.
TestCasNode cas_kind(std::string name, std::vector<std::string> lines);

struct TestOperation {
  int month = 1;  // 1..12
  int day = 1;
  std::vector<std::string> kind;  // CasArr levels from the root: group names down to the kind
  double amount = 0.0;
  std::string text;  // free text of the operation
  std::string author;
  int pd = 0;
};

struct TestBase {
  std::int32_t year = 2024;
  int stamp_month = 1;  // the date the operation stamps carry
  int stamp_day = 1;
  std::string chart_name = "План счетов";
  std::vector<TestUser> users;
  std::vector<TestAccount> accounts;
  std::vector<TestCasNode> operation_kinds;  // children of the root
  std::vector<TestOperation> operations;
};

// _RIGHTS_.QOR: Cp866 text with CR LF line ends.
Bytes rights_file_bytes(const std::vector<TestUser>& users);
// The chart as the server holds it after adding the accounts (children in code order).
AccountTree build_test_chart(const TestBase& base);
Bytes chart_file_bytes(const TestBase& base);
// CAS.RUL of a root group holding the given nodes.
Bytes cas_file_bytes(const std::vector<TestCasNode>& operation_kinds);
// CAS.RUL of the tree under `root` (the group of record 0); children slot by slot from 1.
Bytes cas_tree_bytes(const TestCasNode& root);

// The posting program of a line that keeps the line's posting as a ta fact in the layout that
// __SYS000 searches (debit, amount, 0, credit, 0, operation key), dated with the operation: the
// standard reports __SYS000 to __SYS006 read the postings from these facts.
inline constexpr std::string_view kTaFactProgram = "TAFACT";
// "DEBIT CREDIT TAFACT": a posting line of the document amount whose posting is kept as a ta fact.
std::string ta_fact_line(std::string_view debit, std::string_view credit);
// Writes TAFACT.RPT, the program the lines of ta_fact_line() run, into the data directory.
Status write_ta_fact_program(const std::filesystem::path& data_dir);

// Writes _RIGHTS_.QOR, ACNT.A4Z, CAS.RUL and the month files of the operations into the data
// directory (created when missing). Operation numbers are issued in description order from
// AAA-001; each month file is in day order. Gives the OperationKey of every operation, in
// description order.
Result<std::vector<std::string>> write_test_base(const TestBase& base,
                                                 const std::filesystem::path& data_dir);
// The month files of the operations alone (the base's year and stamp date, its operations), as
// write_test_base writes them, into a data directory that holds no month file yet.
Result<std::vector<std::string>> write_test_operations(const TestBase& base,
                                                       const std::filesystem::path& data_dir);

}  // namespace qor

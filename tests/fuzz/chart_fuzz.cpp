// ACNT.A4Z, the chart of accounts: parsed, looked up, written back and parsed again.
#include "fuzz_support.hpp"
#include "shared/base/trees/account_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tree = qor::parse_account_file(qor::fuzz::input_bytes(data, size));
  if (!tree) return 0;
  (void)qor::find_account(*tree, "50");
  (void)qor::list_accounts(*tree);
  (void)qor::count_accounts(*tree);
  (void)qor::build_account_code_sets(*tree);
  qor::Bytes written;
  qor::write_account_tree(*tree, written);
  (void)qor::parse_account_file(written);
  return 0;
}

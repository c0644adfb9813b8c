// The rights file as anyone with access to the base could leave it, parsed for a month the input
// chooses.
#include "fuzz_support.hpp"
#include "shared/base/rights.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int month = size > 0 ? 1 + data[0] % 12 : 1;
  auto table = qor::parse_rights(qor::fuzz::input_bytes(data, size), month);
  if (table) (void)qor::find_user_rights(*table, "ADMIN", "K1");
  return 0;
}

// The chart that the end-to-end posting and report tests post to: goods with two sub-accounts,
// the cash desk, suppliers with two sub-accounts and the capital, with the bank account where a
// test pays through one. The capital takes what balances the openings, so any chart made here
// starts with debit and credit agreeing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base_builder/base_builder.hpp"

namespace qor::testing {

// A test that reports on names cut to their column gives the bank account a long name.
inline constexpr std::string_view kBankName = "Расчетный счет";

// Accounts 41 (41.1, 41.2), 50, 51 when `bank_name` is given (opening 5000), 60 (60.1, 60.2) and
// 80, in code order.
std::vector<TestAccount> standard_chart(std::optional<std::string_view> bank_name = kBankName);

}  // namespace qor::testing

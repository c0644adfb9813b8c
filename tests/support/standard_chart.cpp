#include "support/standard_chart.hpp"

#include <string>

namespace qor::testing {

std::vector<TestAccount> standard_chart(std::optional<std::string_view> bank_name) {
  constexpr double kBankOpening = 5000.0;
  std::vector<TestAccount> accounts{
      {"41", "Товары", 0.0, {{"41.1", "Товары на складе", 2500.0, {}}, {"41.2", "Тара", 0.0, {}}}},
      {"50", "Касса", 1000.0, {}},
  };
  if (bank_name) accounts.push_back({"51", std::string(*bank_name), kBankOpening, {}});
  accounts.push_back({"60",
                      "Поставщики",
                      0.0,
                      {{"60.1", "ООО Альфа", -3000.0, {}}, {"60.2", "ООО Бета", -500.0, {}}}});
  // The goods, the cash and the suppliers balance each other; the bank's money is the capital's.
  accounts.push_back({"80", "Капитал", bank_name ? -kBankOpening : 0.0, {}});
  return accounts;
}

}  // namespace qor::testing

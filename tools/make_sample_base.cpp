// qor-make-sample-base <datadir>: writes a small base of this year into the folder (made when
// missing), for trying the server by hand. Two users, a short chart of accounts, two operation
// kinds, a few operations of January up to the current month and one report form (OSTATKI, the
// balances of the cash desk). Existing base files are replaced.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "shared/encoding.hpp"
#include "base_builder/base_builder.hpp"

namespace {

// R OSTATKI: the cash-desk sub-accounts with their balances at the end of the working month,
// then the cash desk as a whole.
constexpr const char* kBalancesForm =
    "* Остатки кассы\r\n"
    "Остатки кассы на конец месяца\r\n"
    "t = [na 5001]\r\n"
    "s = [ea 5001]\r\n"
    "^^^^^^^^^^^^^^^^^^^t ^^^^^^^^^s^^\r\n"
    "t = [na 5002]\r\n"
    "s = [ea 5002]\r\n"
    "^^^^^^^^^^^^^^^^^^^t ^^^^^^^^^s^^\r\n"
    "s = [ea 50]\r\n"
    "Итого по кассе       ^^^^^^^^^s^^\r\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Использование: qor-make-sample-base <datadir>\n", stderr);
    return 1;
  }
  const qor::platform::DateTime today = qor::platform::local_time_now();
  qor::TestBase base;
  base.year = today.year;
  base.stamp_month = today.month;
  base.stamp_day = today.day;
  base.chart_name = "План счетов (пример)";
  base.users = {{"ADMIN", "ADM", {"U", "T ·ALL·", "P", "D ALL", "J ALL", "R ALL", "E"}},
                {"CLERK", "K1", {"J CLERK", "D CLERK", "T ·ALL·", "P"}}};
  base.accounts = {
      {"50", "Касса", 0.0, {{"5001", "Рубли", 1500.0, {}}, {"5002", "Валютная", 200.0, {}}}},
      {"51", "Расчётный счёт", 10000.0, {}},
      {"60", "Поставщики", -3000.0, {}},
      {"20", "Производство", 0.0, {}}};
  base.operation_kinds = {qor::cas_group("Касса", {qor::cas_kind("Приход", {"5001 51"}),
                                                   qor::cas_kind("Расход", {"20 5001"})}),
                          qor::cas_group("Банк", {qor::cas_kind("Оплата", {"60 51"})})};
  for (int month = 1; month <= today.month; ++month) {
    base.operations.push_back({month, 3, {"Касса", "Приход"}, 500.0, "Из банка", "ADMIN", 0});
    base.operations.push_back({month, 10, {"Касса", "Расход"}, 120.0, "Материалы", "CLERK", 0});
    base.operations.push_back({month, 20, {"Банк", "Оплата"}, 800.0, "Поставщику", "ADMIN", 0});
  }
  const std::string dir = argv[1];
  const auto written = qor::write_test_base(base, dir);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  const auto form = qor::platform::write_file(std::filesystem::path(dir) / "OSTATKI.RPT",
                                              qor::BytesView(qor::to_cp866_bytes(kBalancesForm)));
  if (!form) {
    std::fprintf(stderr, "%s\n", form.error().message.c_str());
    return 1;
  }
  std::printf(
      "Пример базы записан в %s: пользователи ADMIN (ключ ADM) и CLERK (ключ K1), "
      "операций %zu, форма OSTATKI.\n",
      dir.c_str(), written->size());
  return 0;
}

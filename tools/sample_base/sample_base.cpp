#include "sample_base/sample_base.hpp"

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "shared/encoding.hpp"

namespace qor {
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

Result<std::size_t> write_sample_base(const std::filesystem::path& data_dir,
                                      const platform::DateTime& today) {
  TestBase base;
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
  // Every posting is kept as a ta fact too, for the standard reports (__SYS000 to __SYS006).
  base.operation_kinds = {cas_group("Касса", {cas_kind("Приход", {ta_fact_line("5001", "51")}),
                                              cas_kind("Расход", {ta_fact_line("20", "5001")})}),
                          cas_group("Банк", {cas_kind("Оплата", {ta_fact_line("60", "51")})})};
  for (int month = 1; month <= today.month; ++month) {
    base.operations.push_back({month, 3, {"Касса", "Приход"}, 500.0, "Из банка", "ADMIN", 0});
    base.operations.push_back({month, 10, {"Касса", "Расход"}, 120.0, "Материалы", "CLERK", 0});
    base.operations.push_back({month, 20, {"Банк", "Оплата"}, 800.0, "Поставщику", "ADMIN", 0});
  }
  const auto written = write_test_base(base, data_dir);
  if (!written) return fail(written.error());
  if (auto program = write_ta_fact_program(data_dir); !program) return fail(program.error());
  if (auto form =
          platform::write_file(data_dir / "OSTATKI.RPT", BytesView(to_cp866_bytes(kBalancesForm)));
      !form) {
    return fail(form.error());
  }
  return written->size();
}

}  // namespace qor

// The year of journal operations the journal benchmarks read: twelve month files of one kind,
// days spread evenly over each month (or over its first days), numbered AAA-001 on and written
// with the production writer.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/text/pas_ops.hpp"

namespace bench {

// The operation number of the serial-th operation: AAA-001, ..., AAA-999, AAB-000, ...
inline std::string number_text(int serial) {
  int letters = serial / 1000;
  std::string number(3, 'A');
  for (int at = 2; at >= 0; --at, letters /= 26) number[at] = static_cast<char>('A' + letters % 26);
  return fmt::format("{}-{:03}", number, serial % 1000);
}

// The two levels of the operation kind of the serial-th operation.
using KindOf = std::function<std::pair<std::string, std::string>(int serial)>;

// Writes `operations` operations of `year` into the month files of `dir`, made afresh, each of
// the kind `kind_of` gives (all of one kind without it; an empty second level for a kind at the
// root). With `blank_every` n > 0 every n-th record is a spare blank after an operation, as a
// removal leaves it, in addition to the operations. With `days` under 31 the days of every month
// are spread over its first `days` alone, so that an O on a later day lands at the month's end.
inline void write_journal_year(const std::filesystem::path& dir, std::int32_t year, int operations,
                               const KindOf& kind_of = {}, int blank_every = 0, int days = 31) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string dot(qor::kDotMark);
  int serial = 1;
  for (int month = 1; month <= 12; ++month) {
    const int in_month = operations / 12 + (month <= operations % 12 ? 1 : 0);
    std::vector<qor::JournalRecord> records;
    records.reserve(static_cast<std::size_t>(in_month));
    for (int i = 0; i < in_month; ++i, ++serial) {
      qor::JournalRecord record;
      record.set_day(static_cast<qor::Byte>(1 + i * days / in_month));
      record.set_amount(serial * 1.25);
      record.store_text("Оплата по счёту" + std::string(14, ' ') + dot + "IVANOV" + dot +
                        "0101120000" + dot + static_cast<char>('A' + month - 1) +
                        number_text(serial));
      const auto [group, kind] =
          kind_of ? kind_of(serial) : std::pair<std::string, std::string>("Касса", "Приход");
      record.store_cas_level(1, group);
      record.store_cas_level(2, kind);
      records.push_back(record);
      const auto every = static_cast<std::size_t>(blank_every);
      if (blank_every > 1 && records.size() % every == every - 1) {
        records.push_back(qor::JournalRecord::spare_blank(record.day(), record.pd()));
      }
    }
    if (!qor::write_month_file(dir, year, month, records)) std::abort();
  }
}

// The rest of a base around such a journal in `data`: an administrator ADMIN (K1), the accounts
// 50 and 51, and the one kind Касса / Приход (50 51) its operations are of.
inline void write_cash_base(const std::filesystem::path& data, std::int32_t year) {
  qor::TestBase base;
  base.year = year;
  base.users = {{"ADMIN", "K1", {"P", "T ·ALL·"}}};
  base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
  base.operation_kinds = {qor::cas_group("Касса", {qor::cas_kind("Приход", {"50 51"})})};
  if (!qor::write_test_base(base, data)) std::abort();
}

}  // namespace bench

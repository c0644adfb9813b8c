// The floor the journal benchmarks set a start-up or a rebuild beside: the month files of one
// year read in pieces of 128 records, each record handed to the caller, which sums what it needs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "shared/base/journal_database.hpp"
#include "shared/base/journal_file.hpp"
#include "shared/base/records/journal_record.hpp"

namespace bench {

// Calls visit(month, record) for every whole record of months 1..12, in file order; a month
// file that cannot be read ends the benchmark.
template <class Visit>
void plain_read_months(const std::filesystem::path& data_dir, std::int32_t year, Visit&& visit) {
  std::vector<qor::Byte> buffer(128 * qor::kJournalRecordSize);
  for (int month = 1; month <= 12; ++month) {
    auto file = qor::JournalFile::open(qor::month_file_path(data_dir, year, month),
                                       qor::JournalFile::Mode::kRead);
    if (!file) std::abort();
    std::uint64_t offset = 0;
    for (;;) {
      auto got = file->read_some(offset, buffer);
      if (!got) std::abort();
      if (*got == 0) break;
      offset += *got;
      for (std::size_t at = 0; at + qor::kJournalRecordSize <= *got;
           at += qor::kJournalRecordSize) {
        visit(month, qor::JournalRecord::from_bytes(
                         qor::BytesView(buffer.data() + at, qor::kJournalRecordSize)));
      }
    }
  }
}

}  // namespace bench

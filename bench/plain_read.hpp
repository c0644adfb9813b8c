// The floor the journal benchmarks set a start-up or a rebuild beside: the month files of one
// year read in pieces of 128 records, each record handed to the caller, which sums what it needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_map>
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

// The cold start's floor: the month files read as above, each operation's key put into a hash map
// by its eight bytes as one word (the lightest map of keys to places the standard has), so that
// the hashing and copying of texts does not flatter the ratio. Gives the keys kept.
inline std::size_t floor_keys_by_place(const std::filesystem::path& data_dir, std::int32_t year) {
  std::unordered_map<std::uint64_t, std::uint32_t> by_key;
  by_key.reserve(1'000'000);
  std::uint32_t place = 0;
  plain_read_months(data_dir, year, [&](int, const qor::JournalRecord& record) {
    const qor::BytesView key = record.key_bytes();
    ++place;
    std::uint64_t word = 0;
    std::memcpy(&word, key.data(), std::min(key.size(), sizeof word));
    if (!key.empty()) by_key.emplace(word, place);
  });
  return by_key.size();
}

}  // namespace bench

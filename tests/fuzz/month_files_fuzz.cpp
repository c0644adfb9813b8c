// A month file of the journal as a damaged disk could leave it: the index built over it (which
// also tidies the month files) and every whole record read.
#include "fuzz_support.hpp"
#include "platform/fs.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/records/journal_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = qor::fuzz::fresh_scratch();
  const qor::BytesView bytes = qor::fuzz::input_bytes(data, size);
  if (!qor::platform::write_file(qor::month_file_path(dir, 2024, 3), bytes)) return 0;
  for (std::size_t at = 0; at + qor::kJournalRecordSize <= size; at += qor::kJournalRecordSize) {
    (void)qor::JournalRecord::from_bytes(bytes.substr(at, qor::kJournalRecordSize));
  }
  auto index = qor::build_operation_index(dir, 2024);
  if (index) {
    for (std::int64_t n = 0; n < 3; ++n) (void)qor::read_journal_record_checked(*index, 3, n);
  }
  return 0;
}

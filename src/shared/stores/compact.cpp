/*
 * Works in two steps: a filter over the records in memory, whose empty result means there is
 * nothing to drop, then a file step that closes and replaces the file only when the filter
 * returned bytes.
 */
#include "shared/stores/compact.hpp"

#include <algorithm>
#include <cmath>

#include "platform/fs.hpp"
#include "shared/encoding.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {
namespace {

// A value "N=" and a number so close to 0 that it stands for an entry that was reset.
bool holds_vanishing_number(BytesView text) {
  // The value starts after the first blank: "X N=0" is dropped, while "X N=0.5", "X S=0" and a
  // number that does not parse are kept.
  const std::size_t blank = text.find(Byte{0x20});
  if (blank == BytesView::npos) return false;
  const BytesView value = text.substr(blank + 1);
  if (value.size() < 2 || value.substr(0, 2) != as_bytes("N=")) return false;
  const std::optional<double> number = parse_number(cp866_to_string(value.substr(2)));
  return number && std::fabs(*number) < 1e-30;
}

}  // namespace

std::optional<Bytes> compact_extrd_records(BytesView file) {
  Bytes kept;
  bool dropped = false;
  for (std::size_t at = 0; at + kExtrdRecordBytes <= file.size(); at += kExtrdRecordBytes) {
    const BytesView record = file.substr(at, kExtrdRecordBytes);
    // The record's first byte is the length of its text; a length beyond the record is cut to the
    // record's end.
    const BytesView text = record.substr(1, std::min<std::size_t>(record[0], record.size() - 1));
    if (holds_vanishing_number(text)) {
      dropped = true;
    } else {
      kept += record;
    }
  }
  if (!dropped) return std::nullopt;
  return kept;
}

void compact_extrd_file(ExtrdRuntime& runtime) {
  if (!platform::exists(runtime.path)) return;
  auto content = open_extrd_file(runtime.path);
  if (!content) return;
  const std::optional<Bytes> kept = compact_extrd_records(*content);
  if (!kept) return;
  close_extrd_file(runtime);
  (void)platform::replace_file(runtime.path, *kept,
                               runtime.path.parent_path() / kExtrdCompactTempFile);
}

}  // namespace qor

// Compaction of EXTRD.DAT (record layout in extrd_runtime.hpp): the records whose value is a
// number of magnitude below 1e-30 go, the others stay in order. It runs when a balance rebuild
// makes a new runtime and when the base image is written, so entries reset to 0 disappear.
//
// The kept records replace the file in one rename, through extrd.rfn beside it, so a failure at
// any step leaves the old file whole. Never touches a file from which nothing would be dropped.
// Failures are not reported: the file then simply stays as it was.
#pragma once

#include <optional>

#include "shared/bytes.hpp"
#include "shared/stores/extrd_runtime.hpp"

namespace qor {

inline constexpr std::string_view kExtrdCompactTempFile = "extrd.rfn";

// The whole records that stay, or nothing when no record would be dropped.
std::optional<Bytes> compact_extrd_records(BytesView file);
// Compacts the runtime's file; its kept file is closed first. The key index is not touched:
// after a compaction that dropped records the caller indexes the file again.
void compact_extrd_file(ExtrdRuntime& runtime);

}  // namespace qor

// The base file list: the files an image was computed from, with their sizes and modification
// times. The image stores it; a start compares it with the list made again from the data
// directory, and any difference makes the image stale.
//
// The list: the twelve fixed names ACNT.A4Z CAS.RUL FACTS.B EXTRA.B EXTRD.DAT PROTO.RPT FIRST.RPT
// LIBRARY.RPT M_PLUS fastged free-at NOPROFIL (each an entry whether it exists or not), then the
// files whose extension is F4Z, then RPT, then LIB (ASCII case ignored), each group sorted by the
// names' bytes. Entries that are folders or symbolic links are not listed in the groups; a fixed
// name that is no regular file (after following links) is the absent entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::uint64_t kAbsentFileSize = ~std::uint64_t{0};
inline constexpr std::uint64_t kMaxFileSize = 0x7FFFFFFFFFFFFFFFULL;

struct BaseFileEntry {
  std::string name;
  std::uint64_t size = kAbsentFileSize;  // capped at kMaxFileSize for a real file
  std::int64_t modified_ns = 0;          // since 1970-01-01 UTC; 0 when absent

  bool operator==(const BaseFileEntry&) const = default;
};

// Nanoseconds since 1970 of a modification time, saturated; before 1970 the smallest i64.
std::int64_t modified_nanoseconds(const platform::UtcTime& time);

// The entry of one name of the data directory. An error only when the metadata of a regular
// file could be read once and not a second time.
Result<BaseFileEntry> stat_base_file(const std::filesystem::path& data_dir, std::string_view name);
// The names of the entries of one folder listing with this extension, in listing order.
std::vector<std::string> list_files_with_extension(const std::vector<platform::DirEntry>& entries,
                                                   std::string_view extension);
// The whole list; an error when the folder cannot be listed.
Result<std::vector<BaseFileEntry>> list_base_files(const std::filesystem::path& data_dir);
bool base_file_entry_eq(const BaseFileEntry& a, const BaseFileEntry& b);

}  // namespace qor

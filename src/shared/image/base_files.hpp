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
#include <optional>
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

// The entry of one name of the data directory, from one read of its metadata: a name that is
// missing, unreadable or no regular file is the absent entry.
Result<BaseFileEntry> stat_base_file(const std::filesystem::path& data_dir, std::string_view name);
// The entries of one folder listing that are files with this extension, in listing order.
std::vector<const platform::DirEntryInfo*> list_files_with_extension(
    const std::vector<platform::DirEntryInfo>& entries, std::string_view extension);
// One listing of the data directory with the metadata of every entry the list may need (the fixed
// names and the files of the three groups), read through the open folder.
Result<std::vector<platform::DirEntryInfo>> read_base_folder(const std::filesystem::path& data_dir);
// The whole list from one such listing; an error when the folder cannot be listed.
Result<std::vector<BaseFileEntry>> list_base_files(const std::filesystem::path& data_dir);
// The same from a listing read_base_folder() has given the caller.
Result<std::vector<BaseFileEntry>> list_base_files(
    const std::filesystem::path& data_dir, const std::vector<platform::DirEntryInfo>& listing);
// platform::find_entry answered from such a listing: the exact name when listed, else the first
// listed name equal to it ignoring ASCII case; none when nothing matches.
const platform::DirEntryInfo* find_listed(const std::vector<platform::DirEntryInfo>& listing,
                                          std::string_view name);
bool base_file_entry_eq(const BaseFileEntry& a, const BaseFileEntry& b);

}  // namespace qor

#include "shared/image/base_files.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "shared/base/file_names.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

constexpr std::array<std::string_view, 12> kFixedNames = {
    kAccountFileName, kCasFileName,    kFactsInputFile, kExtraInputFile,
    kExtrdDataFile,   kProtoRptFile,   "FIRST.RPT",     "LIBRARY.RPT",
    kMonthShiftFile,  kFastgedMarkerFile, kFreeAtFile,  kNoProfileMarker,
};
constexpr std::array<std::string_view, 3> kGroupExtensions = {"F4Z", "RPT", "LIB"};

bool eq_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    return up(x) == up(y);
  });
}

// The name as UTF-8 text: a name that is not valid UTF-8 has each byte past ASCII replaced by
// "?", so that the list still reads back (the reader refuses strings that are not UTF-8).
std::string name_text(const std::string& raw) {
  if (is_valid_utf8(raw)) return raw;
  std::string text = raw;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return text;
}

bool is_fixed_name(std::string_view name) {
  return std::ranges::find(kFixedNames, name) != kFixedNames.end();
}

// The extension of a group file: text after the last "." that is not the first character.
bool has_extension(std::string_view name, std::string_view extension) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return eq_ascii_case(name.substr(dot + 1), extension);
}

bool may_be_group_file(const platform::DirEntry& entry) {
  if (entry.type == platform::EntryType::kDirectory ||
      entry.type == platform::EntryType::kSymlink) {
    return false;
  }
  return std::ranges::any_of(kGroupExtensions,
                             [&](std::string_view ext) { return has_extension(entry.name, ext); });
}

// The entry from the metadata the listing read (links followed); absent unless a regular file.
BaseFileEntry entry_of(std::string name, const std::optional<platform::FileInfo>& info) {
  if (!info || info->type != platform::EntryType::kFile) return {std::move(name), kAbsentFileSize, 0};
  return {std::move(name), std::min(info->size, kMaxFileSize), modified_nanoseconds(info->modified)};
}

// A fixed name is looked up as written. The listing answers when it holds the name exactly (a
// folder there is the absent entry); a name it holds only in another case is asked of the file
// system, which may ignore case (ACNT.A4Z found as acnt.a4z); a name it lacks is absent.
Result<BaseFileEntry> fixed_entry(const std::filesystem::path& data_dir,
                                  const std::vector<platform::DirEntryInfo>& listing,
                                  std::string_view name) {
  const platform::DirEntryInfo* listed = find_listed(listing, name);
  if (listed == nullptr) return BaseFileEntry{std::string(name), kAbsentFileSize, 0};
  if (listed->entry.name != name) return stat_base_file(data_dir, name);
  return entry_of(std::string(name), listed->info);
}

}  // namespace

std::int64_t modified_nanoseconds(const platform::UtcTime& time) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (time.seconds < 0) return std::numeric_limits<std::int64_t>::min();
  if (time.seconds > (kMax - time.nanoseconds) / 1'000'000'000) return kMax;
  return time.seconds * 1'000'000'000 + time.nanoseconds;
}

Result<BaseFileEntry> stat_base_file(const std::filesystem::path& data_dir,
                                     std::string_view name) {
  // One read of the metadata gives type, size and time together; a second read could only
  // notice a change that the comparison with the image notices anyway.
  BaseFileEntry entry{std::string(name), kAbsentFileSize, 0};
  auto info = platform::file_info(data_dir / std::string(name));
  if (!info || info->type != platform::EntryType::kFile) return entry;
  entry.size = std::min(info->size, kMaxFileSize);
  entry.modified_ns = modified_nanoseconds(info->modified);
  return entry;
}

std::vector<const platform::DirEntryInfo*> list_files_with_extension(
    const std::vector<platform::DirEntryInfo>& entries, std::string_view extension) {
  std::vector<const platform::DirEntryInfo*> files;
  for (const platform::DirEntryInfo& listed : entries) {
    const platform::EntryType type = listed.entry.type;
    if (type != platform::EntryType::kDirectory && type != platform::EntryType::kSymlink &&
        has_extension(listed.entry.name, extension)) {
      files.push_back(&listed);
    }
  }
  return files;
}

Result<std::vector<platform::DirEntryInfo>> read_base_folder(const std::filesystem::path& data_dir) {
  // Only the entries the list may name have their metadata read: a data directory also holds
  // logs, status files and the form folders.
  return platform::list_directory_info(data_dir, [](const platform::DirEntry& entry) {
    if (is_fixed_name(entry.name)) return entry.type != platform::EntryType::kDirectory;
    return may_be_group_file(entry);
  });
}

Result<std::vector<BaseFileEntry>> list_base_files(const std::filesystem::path& data_dir) {
  // One listing serves the fixed names and the three groups: the list is then one view of the
  // folder, and the start-up pays for one read of it instead of three.
  auto listing = read_base_folder(data_dir);
  if (!listing) return fail(listing.error());
  return list_base_files(data_dir, *listing);
}

Result<std::vector<BaseFileEntry>> list_base_files(
    const std::filesystem::path& data_dir, const std::vector<platform::DirEntryInfo>& listing) {
  std::vector<BaseFileEntry> list;
  list.reserve(kFixedNames.size() + listing.size());
  for (std::string_view name : kFixedNames) {
    auto entry = fixed_entry(data_dir, listing, name);
    if (!entry) return fail(entry.error());
    list.push_back(std::move(*entry));
  }
  for (std::string_view extension : kGroupExtensions) {
    // The listing comes sorted by the names' bytes, the order of each group.
    for (const platform::DirEntryInfo* listed : list_files_with_extension(listing, extension)) {
      const std::string& name = listed->entry.name;
      // PROTO.RPT, FIRST.RPT and LIBRARY.RPT are in the fixed part already.
      if (const auto fixed = std::ranges::find(kFixedNames, name); fixed != kFixedNames.end()) {
        list.push_back(list[static_cast<std::size_t>(fixed - kFixedNames.begin())]);
        continue;
      }
      list.push_back(entry_of(name_text(name), listed->info));
    }
  }
  return list;
}

const platform::DirEntryInfo* find_listed(const std::vector<platform::DirEntryInfo>& listing,
                                          std::string_view name) {
  if (name.empty()) return nullptr;
  const platform::DirEntryInfo* folded = nullptr;
  for (const platform::DirEntryInfo& listed : listing) {
    if (listed.entry.name == name) return &listed;
    if (folded == nullptr && eq_ascii_case(listed.entry.name, name)) folded = &listed;
  }
  return folded;
}

bool base_file_entry_eq(const BaseFileEntry& a, const BaseFileEntry& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns && a.name == b.name;
}

}  // namespace qor

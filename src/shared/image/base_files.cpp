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

// Whether the fixed name can be a regular file, by the listing alone. A name the listing lacks,
// even ignoring case (a folder whose names ignore case finds ACNT.A4Z as acnt.a4z), or that is
// listed as a folder, is the absent entry without asking the file system once more.
bool may_be_file(const std::vector<platform::DirEntry>& entries, std::string_view name) {
  for (const platform::DirEntry& entry : entries) {
    if (entry.name == name) return entry.type != platform::EntryType::kDirectory;
  }
  return std::ranges::any_of(entries, [&](const platform::DirEntry& entry) {
    return eq_ascii_case(entry.name, name);
  });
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

std::vector<std::string> list_files_with_extension(const std::vector<platform::DirEntry>& entries,
                                                   std::string_view extension) {
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : entries) {
    if (entry.type == platform::EntryType::kDirectory ||
        entry.type == platform::EntryType::kSymlink) {
      continue;
    }
    const std::string& name = entry.name;
    if (name == "..") continue;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (eq_ascii_case(std::string_view(name).substr(dot + 1), extension)) names.push_back(name);
  }
  return names;
}

Result<std::vector<BaseFileEntry>> list_base_files(const std::filesystem::path& data_dir) {
  // One listing serves the fixed names and the three groups: the list is then one view of the
  // folder, and the start-up pays for one read of it instead of three.
  auto entries = platform::list_directory(data_dir);
  if (!entries) return fail(entries.error());
  return list_base_files(data_dir, *entries);
}

Result<std::vector<BaseFileEntry>> list_base_files(
    const std::filesystem::path& data_dir, const std::vector<platform::DirEntry>& listing) {
  std::vector<BaseFileEntry> list;
  list.reserve(kFixedNames.size() + listing.size());
  for (std::string_view name : kFixedNames) {
    if (!may_be_file(listing, name)) {
      list.push_back(BaseFileEntry{std::string(name), kAbsentFileSize, 0});
      continue;
    }
    auto entry = stat_base_file(data_dir, name);
    if (!entry) return fail(entry.error());
    list.push_back(std::move(*entry));
  }
  for (std::string_view extension : kGroupExtensions) {
    std::vector<std::string> names = list_files_with_extension(listing, extension);
    std::ranges::sort(names);
    for (const std::string& name : names) {
      // PROTO.RPT, FIRST.RPT and LIBRARY.RPT are in the fixed part already.
      if (const auto fixed = std::ranges::find(kFixedNames, name); fixed != kFixedNames.end()) {
        list.push_back(list[static_cast<std::size_t>(fixed - kFixedNames.begin())]);
        continue;
      }
      auto entry = stat_base_file(data_dir, name);
      if (!entry) return fail(entry.error());
      entry->name = name_text(name);
      list.push_back(std::move(*entry));
    }
  }
  return list;
}

std::optional<std::filesystem::path> find_listed(const std::filesystem::path& folder,
                                                 const std::vector<platform::DirEntry>& listing,
                                                 std::string_view name) {
  if (name.empty()) return std::nullopt;
  const platform::DirEntry* folded = nullptr;
  for (const platform::DirEntry& entry : listing) {
    if (entry.name == name) return folder / entry.name;
    if (folded == nullptr && eq_ascii_case(entry.name, name)) folded = &entry;
  }
  if (folded == nullptr) return std::nullopt;
  return folder / folded->name;
}

bool base_file_entry_eq(const BaseFileEntry& a, const BaseFileEntry& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns && a.name == b.name;
}

}  // namespace qor

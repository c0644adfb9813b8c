#include "shared/image/base_files.hpp"

#include <algorithm>
#include <array>
#include <limits>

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

}  // namespace

std::int64_t modified_nanoseconds(const platform::UtcTime& time) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (time.seconds < 0) return std::numeric_limits<std::int64_t>::min();
  if (time.seconds > (kMax - time.nanoseconds) / 1'000'000'000) return kMax;
  return time.seconds * 1'000'000'000 + time.nanoseconds;
}

Result<BaseFileEntry> stat_base_file(const std::filesystem::path& data_dir,
                                     std::string_view name) {
  const std::filesystem::path path = data_dir / std::string(name);
  BaseFileEntry entry{std::string(name), kAbsentFileSize, 0};
  auto first = platform::file_info(path);
  if (!first || first->type != platform::EntryType::kFile) return entry;
  auto info = platform::file_info(path);
  if (!info) return fail(info.error());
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
  std::vector<BaseFileEntry> list;
  for (std::string_view name : kFixedNames) {
    auto entry = stat_base_file(data_dir, name);
    if (!entry) return fail(entry.error());
    list.push_back(std::move(*entry));
  }
  // One listing serves the three groups: the list is then one view of the folder, and the
  // start-up pays for one read of it instead of three.
  auto entries = platform::list_directory(data_dir);
  if (!entries) return fail(entries.error());
  for (std::string_view extension : kGroupExtensions) {
    std::vector<std::string> names = list_files_with_extension(*entries, extension);
    std::ranges::sort(names);
    for (const std::string& name : names) {
      auto entry = stat_base_file(data_dir, name);
      if (!entry) return fail(entry.error());
      entry->name = name_text(name);
      list.push_back(std::move(*entry));
    }
  }
  return list;
}

bool base_file_entry_eq(const BaseFileEntry& a, const BaseFileEntry& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns && a.name == b.name;
}

}  // namespace qor

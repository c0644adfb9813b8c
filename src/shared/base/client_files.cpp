#include "shared/base/client_files.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "shared/base/file_names.hpp"

namespace qor {
namespace {

// The part of a name before its first dot: every file the server keeps beside one of these
// (ACNT.TMP, ACNT.BAK, _TXNREG_.TMP, FACTS.E, ...) shares it.
constexpr std::string_view stem_of(std::string_view name) { return name.substr(0, name.find('.')); }

// Names of the data directory's top level that belong to the server, by their stems.
constexpr std::array kServerStems = {
    stem_of(kRightsFileName),    stem_of(kAccountFileName),   stem_of(kCasFileName),
    stem_of(kInflationFileName), stem_of(kProtoRptFile),      stem_of(kFactsInputFile),
    stem_of(kExtraInputFile),    stem_of(kExtrdDataFile),     stem_of(kDocumentDir),
    stem_of(kTempRptName),       stem_of(kFormsErrorFile),    stem_of(kFirstRptFile),
    stem_of(kLibraryRptFile),    stem_of(kRequestProgramDir), stem_of(kCacheDir),
    stem_of(kMonthShiftFile),    stem_of(kFastgedMarkerFile), stem_of(kFreeAtFile),
    stem_of(kFreeAccountsFile),  stem_of(kNoProfileMarker),   stem_of(kLabelFileName),
    stem_of(kLockFileName),      stem_of(kStatusFileName),    stem_of(kArchivePauseFileName),
    stem_of(kTxnRegistryName),   stem_of(kBaseImageFileName), stem_of(kBaseImageTempFile),
    std::string_view("UPTI"),  // the update marker of the dispatcher
};

// Extensions that are the server's wherever they stand: forms, libraries, month files (also
// their .BAK copies) and the server's logs.
constexpr std::array kServerExtensions = {
    std::string_view("RPT"),
    kLibraryExtension,
    std::string_view("F4Z"),
    std::string_view("LOG"),
};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return upper(x) == upper(y); });
}

// A name Windows would take for another entry, or that no ordinary file of the base has.
bool odd_form(std::string_view part) {
  if (part.find_first_of(":~") != std::string_view::npos) return true;
  return part.back() == '.' || part.back() == ' ';
}

bool server_extension(std::string_view part) {
  // Every extension counts, not only the last: 20261.F4Z.BAK is a month file's copy.
  for (std::size_t dot = part.find('.'); dot != std::string_view::npos;) {
    const std::size_t next = part.find('.', dot + 1);
    const std::string_view extension = part.substr(dot + 1, next - dot - 1);
    if (std::ranges::any_of(kServerExtensions,
                            [&](std::string_view e) { return same(e, extension); })) {
      return true;
    }
    dot = next;
  }
  return false;
}

bool inside_box(const ClientFileRules& rules, std::span<const std::string> parts) {
  if (!rules.box) return false;
  if (rules.box->size() > parts.size()) return false;
  return std::ranges::equal(*rules.box, parts.first(rules.box->size()), same);
}

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const std::filesystem::path& part : path) out.push_back(part.string());
  return out;
}

}  // namespace

ClientFileRules client_file_rules(const std::filesystem::path& data_dir,
                                  const std::optional<std::filesystem::path>& box_dir) {
  ClientFileRules rules;
  if (!box_dir) return rules;
  std::error_code error;
  const std::filesystem::path data = std::filesystem::weakly_canonical(data_dir, error);
  if (error) return rules;
  const std::filesystem::path box = std::filesystem::weakly_canonical(*box_dir, error);
  if (error) return rules;
  const std::vector<std::string> data_parts = components(data);
  const std::vector<std::string> box_parts = components(box);
  const std::size_t common = std::min(data_parts.size(), box_parts.size());
  if (!std::equal(data_parts.begin(), data_parts.begin() + static_cast<std::ptrdiff_t>(common),
                  box_parts.begin(), same)) {
    return rules;
  }
  // The box is the data directory, holds it, or lies below it.
  rules.box.emplace(box_parts.begin() + static_cast<std::ptrdiff_t>(common), box_parts.end());
  std::erase(*rules.box, std::string());
  return rules;
}

std::optional<std::vector<std::string>> client_name_parts(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.find(':') != std::string_view::npos) return std::nullopt;  // drives and streams
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

bool client_may_touch(const ClientFileRules& rules, std::span<const std::string> parts) {
  if (inside_box(rules, parts)) return false;
  for (const std::string& part : parts) {
    if (part.empty() || odd_form(part) || server_extension(part)) return false;
  }
  if (parts.empty()) return true;
  const std::string_view top = parts.front();
  // Hidden names at the top are the server's temporaries and transaction folders.
  if (top.front() == '.') return false;
  return std::ranges::none_of(kServerStems,
                              [&](std::string_view stem) { return same(stem, stem_of(top)); });
}

}  // namespace qor

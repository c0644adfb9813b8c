#include "shared/base/client_files.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "shared/base/file_names.hpp"

namespace qor {
namespace {

// The part of a name before its first dot: every file the server keeps beside one of its own
// (ACNT.TMP, ACNT.BAK, _TXNREG_.TMP, FACTS.E, ...) shares it.
constexpr std::string_view stem_of(std::string_view name) { return name.substr(0, name.find('.')); }

// The names Windows opens as devices, whatever folder they stand in and whatever extension
// follows them (NUL.TXT is NUL); ¹ ² ³ are the superscript digits it counts for COM and LPT.
constexpr std::array<std::string_view, 6> kDeviceNames = {"CON", "PRN",    "AUX",
                                                          "NUL", "CONIN$", "CONOUT$"};
constexpr std::array<std::string_view, 2> kNumberedDevices = {"COM", "LPT"};
constexpr std::array<std::string_view, 12> kDeviceDigits = {"1", "2", "3", "4", "5", "6",
                                                            "7", "8", "9", "¹", "²", "³"};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return upper(x) == upper(y); });
}

// A name Windows would take for another entry, or that no ordinary file of the base has.
bool odd_form(std::string_view part) {
  if (part.find_first_of(":~") != std::string_view::npos) return true;
  return part.back() == '.' || part.back() == ' ';
}

// Whether a row of the kind names this stem, or this extension.
bool own_name(OwnNameKind kind, std::string_view name) {
  return std::ranges::any_of(kServerOwnNames, [&](const OwnName& own) {
    return own.kind == kind &&
           same(own.kind == OwnNameKind::kTopStem ? stem_of(own.name) : own.name, name);
  });
}

bool server_extension(std::string_view part) {
  // Every extension counts, not only the last: 20261.F4Z.BAK is a month file's copy.
  for (std::size_t dot = part.find('.'); dot != std::string_view::npos;) {
    const std::size_t next = part.find('.', dot + 1);
    const std::string_view extension = part.substr(dot + 1, next - dot - 1);
    if (own_name(OwnNameKind::kExtension, extension)) return true;
    dot = next;
  }
  return false;
}

// Windows takes the stem with its trailing blanks dropped ("NUL .TXT" is NUL too).
bool device_name(std::string_view part) {
  std::string_view stem = stem_of(part);
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (std::ranges::any_of(kDeviceNames, [&](std::string_view d) { return same(d, stem); })) {
    return true;
  }
  return std::ranges::any_of(kNumberedDevices, [&](std::string_view device) {
    return stem.size() > device.size() && same(device, stem.substr(0, device.size())) &&
           std::ranges::find(kDeviceDigits, stem.substr(device.size())) != kDeviceDigits.end();
  });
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
    if (part.empty() || odd_form(part) || server_extension(part) || device_name(part)) {
      return false;
    }
  }
  if (parts.empty()) return true;
  const std::string_view top = parts.front();
  // Hidden names at the top are the server's temporaries and transaction folders.
  if (top.front() == '.') return false;
  return !own_name(OwnNameKind::kTopStem, stem_of(top));
}

}  // namespace qor

// The forms list as the form runner, the directives and the base image see it: one row per form
// file, system form, group heading or blank separator, in display order. The list is built and
// kept up to date in forms_list; the runner only looks forms up in it and fills its features.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/server_clock.hpp"
#include "shared/lang/program/program.hpp"

namespace qor {

// The group and role of a row; the list is sorted by it first.
using FormKind = std::int32_t;
inline constexpr FormKind kNonameFormKind = -1;
inline constexpr FormKind kReportHeadingKind = 0;
inline constexpr FormKind kReportFormKind = 1;
inline constexpr FormKind kCoefficientHeadingKind = 2;
inline constexpr FormKind kCoefficientFileKind = 3;
inline constexpr FormKind kDocumentHeadingKind = 4;
inline constexpr FormKind kPrimaryDocumentKind = 5;  // kDocumentFormKind of the tree
inline constexpr FormKind kHistoryHeadingKind = 6;
inline constexpr FormKind kHistoryFormKind = 7;
inline constexpr FormKind kDefinitionsHeadingKind = 8;
inline constexpr FormKind kDefinitionsKind = 9;

inline constexpr std::size_t kMaxFormEntries = 1000;
inline constexpr std::size_t kFormNameChars = 10;
inline constexpr std::size_t kFormTitleChars = 40;

struct FormEntry {
  std::string name;   // " " a group heading, empty a blank row
  std::string title;  // at most 40 characters
  FileStamp file_time;
  FormKind kind = kReportFormKind;
  FeatureFlags features{};

  bool operator==(const FormEntry&) const = default;
};

struct FormsList {
  std::vector<FormEntry> entries;
  // Set whenever the balances are marked stale after the list was built; read by the base image.
  bool dirty = false;

  bool operator==(const FormsList&) const = default;
};

}  // namespace qor

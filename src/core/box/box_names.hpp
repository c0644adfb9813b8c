// The box's vocabulary, for everything that reads or writes there: what a path of the box is,
// where a notice about it goes (core/status/notices.hpp), what names a request, how many requests a
// pass takes and how large and how deep the box may be. Nothing here touches the box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/status/notices.hpp"

namespace qor {

using BoxPath = std::filesystem::path;

inline constexpr std::string_view kRequestSuffix = ".IN";
inline constexpr std::size_t kRequestsPerPass = 1024;
// The largest request file read, far above any real request (a few lines, or a program of some
// thousand lines): a larger one is set aside unread, so a request never costs more memory.
inline constexpr std::uint64_t kMaxRequestBytes = 16 * 1024 * 1024;
// Folder levels below the box that the walks enter; a deeper folder is reported and skipped.
inline constexpr int kMaxBoxDepth = 16;
// Why a walk skips a folder deeper than kMaxBoxDepth.
inline constexpr std::string_view kTooDeepFolder = "слишком глубокая вложенность каталогов";

// Orders paths of the box by their bytes as the system holds them: a name is looked up exactly,
// and at a fraction of the cost of comparing paths by their components, which a pass makes for
// every file a walk meets.
struct ByBytes {
  bool operator()(const BoxPath& a, const BoxPath& b) const { return a.native() < b.native(); }
};

// The notice of a walk that skips a sub-folder of the box, for `reason`.
std::string skipped_folder_notice(const BoxPath& folder, std::string_view reason);
// Whether the name ends with the suffix, ASCII letter case ignored (".IN" finds a.in).
bool ends_with_ignoring_case(std::string_view name, std::string_view suffix);

}  // namespace qor

/*
 * Reads a pause file and weighs it against the caller's instant. The bytes must read and be UTF-8
 * before the text is scanned for a deadline; nothing is remembered, so each call looks at the file
 * afresh.
 */
#include "server/archive_pause.hpp"

#include "platform/fs.hpp"
#include "shared/bytes.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

bool before(const platform::UtcTime& a, const platform::UtcTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

}  // namespace

PauseCheck check_pause_file(const std::filesystem::path& path, platform::UtcTime now) {
  if (!platform::exists(path)) return PauseCheck::kNoFile;
  auto bytes = platform::read_file(path);
  if (!bytes) return PauseCheck::kUnreadable;
  const std::string_view text = as_chars(*bytes);
  if (!is_valid_utf8(text)) return PauseCheck::kUnreadable;
  const std::optional<platform::UtcTime> deadline = parse_pause_deadline(text);
  // The comparison is strict: a deadline equal to now, down to the nanosecond, has expired.
  if (!deadline || !before(now, *deadline)) return PauseCheck::kExpired;
  return PauseCheck::kHolds;
}

std::optional<platform::UtcTime> parse_pause_deadline(std::string_view text) {
  constexpr std::string_view kUntil = "until=";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without LF leaves the text empty, which ends the loop after that line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim_white(line);
    if (!line.starts_with(kUntil)) continue;
    // A value that does not parse is passed over, so a later "until=" line can still count.
    if (auto deadline = platform::parse_rfc3339(line.substr(kUntil.size()))) return deadline;
  }
  return std::nullopt;
}

}  // namespace qor

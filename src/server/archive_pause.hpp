// The archive pause of the manager: the file _ARCPAUSE_.QOR in the data directory, written and
// removed by the manager, holds the requests while the manager copies the base. Here it is only
// read, never written or removed; what the engine does while it holds is the main loop's.
//
// The file:
//   UTF-8 text, lines cut at LF (a CR before it dropped), each trimmed of white space
//   the first line "until=<RFC 3339 date and time>" that parses gives the deadline, e.g.
//   until=2025-03-01T18:30:00+03:00 (T, t or a blank; optional fraction; Z, z or +-HH:MM)
//
// A file that cannot be read or is no UTF-8 holds the pause whatever it says; one without a
// deadline, or whose deadline has come, has expired.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/time.hpp"

namespace qor {

// What a look at the pause file found.
enum class PauseCheck { kNoFile, kUnreadable, kHolds, kExpired };

// The pause file at `path` as it stands at the instant `now`.
PauseCheck check_pause_file(const std::filesystem::path& path, platform::UtcTime now);

// The deadline of an archive-pause text, as an instant on the UTC clock; none without a valid
// "until=" line.
std::optional<platform::UtcTime> parse_pause_deadline(std::string_view text);

}  // namespace qor

// The record of the running or latest balance rebuild: what the status file shows of it. The
// dispatcher holds it among its marks; the rebuild writes it, the rebuild driver and the
// heartbeat read it, all on the engine thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/time.hpp"

namespace qor {

// Start month, phase and flags of the balance rebuild.
struct RebuildPhase {
  bool rebuilding = false;
  bool preparing = false;
  bool stale = false;  // also the mark that invalidating a month sets
  std::uint64_t month = 0;
  std::int64_t percent = 0;
  std::optional<platform::DateTime> last_end_time;  // local time of the latest finished rebuild
  std::uint64_t last_duration_ms = 0;
  std::uint64_t start_month = 0;
  std::optional<std::string> last_error;
  // The key of the operation the latest rebuild could not post (its error is last_error); empty
  // when it posted every one.
  std::string stopped_at;

  bool operator==(const RebuildPhase&) const = default;
};

}  // namespace qor

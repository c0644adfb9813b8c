/*
 * Makes the two callables that decide whether a number of answer bytes may go to the box's disk.
 * Both get the disk's figures from disk_of and return nothing when the bytes may go, or a message
 * naming the reserve when they may not. They hold `box` and `limits` by reference and `run` as a
 * bare pointer, so a run that is given must also outlive them.
 */
#include "core/transport/answer_room.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/disk_space.hpp"
#include "shared/error.hpp"

namespace qor {
namespace {

// The answer would take the box's disk past its reserve (in megabytes).
constexpr std::string_view kAnswerPastReserve =
    "E-96: ответ на запpос занял бы запас свободного места на диске ({} Мбайт)";

std::optional<platform::DiskSpace> disk_of(const BoxPath& box, RequestRun* run) {
  std::optional<platform::DiskSpace> seen;
  // Taking the figures out of the run makes them serve one ask only: the next one reads the disk
  // anew, since bytes written in between would make the old figures wrong.
  if (run != nullptr) seen = std::exchange(run->box_space, std::nullopt);
  if (seen) return seen;
  Result<platform::DiskSpace> space = platform::disk_space(box);
  if (!space) return std::nullopt;
  return *space;
}

}  // namespace

// A disk that cannot be asked holds nothing back.
AnswerRoom answer_room(const BoxPath& box, const RunLimits& limits, RequestRun* run) {
  return [&box, &limits, run](std::uint64_t bytes) -> std::optional<std::string> {
    const std::optional<platform::DiskSpace> space = disk_of(box, run);
    if (!space) return std::nullopt;
    const std::optional<std::uint64_t> reserve = reserve_taken_by(limits, *space, bytes);
    if (!reserve) return std::nullopt;
    // Divided as a double, so a reserve of 1572864 bytes is told as 1.5, not 1.
    return fmt::format(fmt::runtime(kAnswerPastReserve), static_cast<double>(*reserve) / (1 << 20));
  };
}

AnswerRoom reading_answer_room(const BoxPath& box, const RunLimits& limits, RequestRun* run) {
  return [&box, &limits, run](std::uint64_t bytes) -> std::optional<std::string> {
    const std::optional<platform::DiskSpace> space = disk_of(box, run);
    if (!space) return std::nullopt;
    // Asked past any room, it names the reserve whatever the disk holds.
    const std::uint64_t reserve =
        reserve_taken_by(limits, *space, std::numeric_limits<std::uint64_t>::max()).value_or(0);
    const std::uint64_t kept = reserve / 2;
    // The first test keeps the unsigned subtraction from wrapping when less than half the reserve
    // is free. With a reserve of 100 MB and 70 MB free, 20 MB may go (70 - 50), 21 MB may not.
    if (space->free_bytes >= kept && space->free_bytes - kept >= bytes) return std::nullopt;
    return fmt::format(fmt::runtime(kAnswerPastReserve), static_cast<double>(reserve) / (1 << 20));
  };
}

}  // namespace qor

// The fault seam: test builds (QOR_FAULT_SEAM defined by the CMake option of the same name) can
// make the N-th write, rename, flush, truncate or remove of the process (or the emptying of its
// memory, "trim") fail, or kill the process just before it, to prove that every step of a change
// survives a crash or a full disk. Without the option every point is an inline "go on" and nothing
// reads the environment, so no one can inject a fault into a production server.
//
// The plan comes from the environment of the process (read once, at the first point):
//   QOR_FAULT_AT=N         the counted call that the action hits (1 is the first); none: count only
//   QOR_FAULT_ACTION=kill  SIGKILL before the call; "fail": the call fails, ENOSPC for a write or
//                          truncate, EIO for a flush, rename, remove or trim (only that one
//                          call); "hold": before the call the file QOR_FAULT_HELD is made and the
//                          process waits until it is gone, then makes the call (a test acts
//                          meanwhile, as another process would at that very moment)
//   QOR_FAULT_KILL_AT=M    SIGKILL before the counted call M as well: a kill after the action at
//                          N (a hold during which a test acted as a client would, say)
//   QOR_FAULT_ARM=PATH     counting starts at the first point after PATH exists
//   QOR_FAULT_IGNORE=A,B   calls on files whose name starts with A or B are not counted (a folder
//                          flushed for a replaced file counts as that file)
//   QOR_FAULT_TRACE=PATH   each counted call appended as "N call path" (the count of a clean run)
//   QOR_FAULT_ACTION=full  the disk of the folder QOR_FAULT_FULL fills at the call: from it on,
//                          while the file QOR_FAULT_HELD (made then) exists, every counted write
//                          or truncate of a path below that folder fails with ENOSPC and
//                          disk_space of such a path reports nothing free (the test removes the
//                          file to give the room back); paths elsewhere (another disk) go on
//   QOR_FAULT_FREE_BYTES=N every path lies on one disk of N bytes, empty when the process
//                          started: disk_space reports N total and N less every byte the process
//                          has written since as free (0 at the least), so that writes fill it as
//                          they would fill a real disk (a removed file gives nothing back)
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "platform/disk_space.hpp"

namespace qor::platform {

enum class FaultCall { kWrite, kRename, kFlush, kTruncate, kRemove, kTrim };

#if defined(QOR_FAULT_SEAM)
// Counts the call and acts on the plan: gives 0 to go on or the error number the call fails with;
// a kill does not return.
// `for_file`: the file whose replacement a folder flush makes durable, when it is one.
int fault_point(FaultCall call, const std::filesystem::path& path,
                const std::filesystem::path& for_file = {});
// Counts bytes the process wrote into a file; every writer of the layer calls it.
void fault_wrote(std::size_t bytes);
// The disk of `path` as the seam has it now (QOR_FAULT_FREE_BYTES, or a full disk of the action
// "full"); none when the seam does not stand in for it.
std::optional<DiskSpace> fault_disk_space(const std::filesystem::path& path);
inline constexpr bool kFaultSeam = true;
#else
inline int fault_point(FaultCall, const std::filesystem::path&, const std::filesystem::path& = {}) {
  return 0;
}
inline void fault_wrote(std::size_t) {}
inline std::optional<DiskSpace> fault_disk_space(const std::filesystem::path&) {
  return std::nullopt;
}
inline constexpr bool kFaultSeam = false;
#endif

}  // namespace qor::platform

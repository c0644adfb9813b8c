// The bounds of one run of a program that a client sent: how long it may run, how large its
// answer and what it writes into files may grow, and how much it may add to the stores of the
// base (facts, extra parameters, EXTRD.DAT records) and hold itself (arrays, saved variables). The
// caller lends the bounds in its RunEnvironment; the base's own programs run without them. A run
// that passes one stops at once with the bound's error, its printed output dropped; undoing what it
// changed is the caller's business, as for every failed run.
//
// Checks are cheap: output and file bytes are counted as they are made; the clock and the store
// sizes are read only every kLimitCheckEvery instructions and once more when the run ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "shared/lang/expr/run_eval.hpp"

namespace qor {

class CoefficientHost;
struct ExtrdRuntime;

inline constexpr std::uint64_t kCancelCheckEvery = 100000;  // the caller's cancel check
inline constexpr std::uint64_t kLimitCheckEvery = 4096;

struct RunLimits {
  double seconds = 60.0;                  // time of the run
  std::uint64_t answer_bytes = 64 << 20;  // printed output (the answer)
  std::uint64_t file_bytes = 64 << 20;    // bytes written into files by print lines and PRINTSTR
  std::uint64_t additions = 200000;       // items added to each store (see RunMarks)
};

// What the stores held when the run began; growth beyond it counts against `additions`:
// facts headers, value words and pool texts; extra-parameter entries and pool texts; EXTRD.DAT
// records (of a runtime the run opened itself, from when it opened it). What the run itself holds
// (array elements, variables saved by LOCAL and CALL, run table records) counts against it too,
// so that a loop cannot fill the server's memory.
struct RunMarks {
  std::uint64_t facts = 0;
  std::uint64_t extra = 0;
  std::optional<std::uint64_t> extrd;
};

// The live state of the bounds inside a run's host.
struct RunBounds {
  std::optional<RunLimits> limits;
  std::int64_t deadline_ns = 0;
  std::uint64_t answer_room = UINT64_MAX;
  std::uint64_t file_room = UINT64_MAX;
  RunMarks marks;
};

// The next instruction count after `executed` at which the loop looks up from its work: a
// multiple of kCancelCheckEvery, or of kLimitCheckEvery for a bounded run, whichever comes first.
// One comparison per instruction then serves both checks.
inline std::uint64_t next_checkpoint(std::uint64_t executed, bool bounded) {
  std::uint64_t next = (executed / kCancelCheckEvery + 1) * kCancelCheckEvery;
  if (bounded) next = std::min(next, (executed / kLimitCheckEvery + 1) * kLimitCheckEvery);
  return next;
}

// Arms the bounds of the environment's limits when the run begins.
void start_run_bounds(CoefficientHost& host);
// Notes the record count of an EXTRD.DAT runtime the run opened itself.
void mark_opened_extrd(CoefficientHost& host, const ExtrdRuntime& extrd);
// The error of a passed bound (time only when `with_time`), or none. Read every
// kLimitCheckEvery instructions and when the run ends.
std::optional<RunError> check_run_bounds(CoefficientHost& host, bool with_time);
// Takes room for `bytes` of printed output, or of bytes written into a file; false once the
// bound is passed (the run then stops with its error and its output is dropped).
bool take_answer_room(CoefficientHost& host, std::size_t bytes);
bool take_file_room(CoefficientHost& host, std::size_t bytes);

}  // namespace qor

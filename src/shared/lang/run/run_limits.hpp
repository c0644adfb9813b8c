// The bounds of one run of a program that a client sent: how long it may run, how large its
// answer and what it writes into files may grow, how much it may add to the stores of the base
// (facts, extra parameters, EXTRD.DAT records) and hold itself (arrays, saved variables), and the
// free space it leaves on the disks it writes to. The caller lends the bounds in its
// RunEnvironment; the base's own programs run without them, a posting program with a time of its
// own alone (RunPolicy::ends_by_ns), which ends it as the time bound ends a client's run. A run
// that passes one stops at once with the bound's error, its printed output dropped; undoing what it
// changed is the caller's business, as for every failed run.
//
// The bounds of one run cannot keep many runs from filling the disks, so what a run writes into
// files and EXTRD.DAT must leave the data directory's disk its reserve, and its answer (written
// into the box after the run) the box's; a disk that cannot be asked holds nothing back. What the
// stores keep of the facts and extra parameters is on its way to the data directory's disk too,
// in the base image written at the stop: a run that writes there or makes the image larger
// leaves room for it beside the reserve as writing it takes it (image_room). Nor may a client's
// file grow past the file bound, however many runs write to it, and a load reads none larger. The
// disks are asked at a look-up once kDiskAskEvery bytes were written, printed or kept since the
// last ask (the write that gathers them asks at once, before its bytes go out), and when the run
// ends.
//
// Checks are cheap: output and file bytes are counted as they are made; the clock and the store
// sizes are read when the run looks up from its work: every kLookUpEvery instructions, after every
// kLookUpEvery units a costly statement or built-in charges to the run's WorkMeter while it works,
// and once more when the run ends. The same look-up asks the caller's cancel check (B, Ctrl-C) at
// every kCancelCheckEvery-th instruction and whenever kCancelIntervalNs have passed since it last
// asked, so that a run is stopped within a fraction of a second whatever each step costs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/lang/builtins/run_parts.hpp"
#include "shared/lang/expr/run_eval.hpp"

namespace qor {

class CoefficientHost;
struct ExtrdRuntime;

inline constexpr std::uint64_t kCancelCheckEvery = 100000;  // instructions
inline constexpr std::uint64_t kLookUpEvery = 4096;         // instructions, or units of work
inline constexpr std::int64_t kCancelIntervalNs = 200'000'000;
inline constexpr std::uint64_t kDiskAskEvery = 1 << 20;  // bytes written or printed
// The reserve of a disk when none is set: a twentieth of it in whole megabytes, at most this.
inline constexpr std::uint64_t kDefaultReserveMost = std::uint64_t{1} << 30;

// What the stores held when the run began; growth beyond it counts against `additions`:
// facts headers and value words, extra-parameter entries and EXTRD.DAT records (of a runtime the
// run opened itself, from when it opened it), and in the pools of the facts and the extra
// parameters every text and every kLongTextBytes of their bytes, so that a few long texts count
// as much as the many short ones they equal. What the run itself holds (array elements, variables
// saved by LOCAL and CALL, run table records) counts against it too, so that a loop cannot fill
// the server's memory. `kept` is what the base image will take for the facts and the extra
// parameters: what programs keep there is written at the stop, beside the image of the stop
// before, so it must find room on the data directory's disk beside its reserve, across runs as a
// file does. `memory` is what the stores held in the server's memory (stores_memory_bytes): a run
// that makes it grow past the stores' memory bound stops, whatever the run added itself, as a
// database past its memory bound refuses writes and still serves reads.
struct RunMarks {
  std::uint64_t facts = 0;
  std::uint64_t extra = 0;
  std::optional<std::uint64_t> extrd;
  std::uint64_t kept = 0;
  std::uint64_t memory = 0;
};

// The live state of the bounds inside a run's host.
struct RunBounds {
  std::optional<RunLimits> limits;
  std::int64_t deadline_ns = 0;
  std::uint64_t answer_room = UINT64_MAX;
  std::uint64_t file_room = UINT64_MAX;
  RunMarks marks;
  // Bytes written (files, EXTRD.DAT) and printed since the disks were last asked, and what the
  // image was to take for the stores then.
  std::uint64_t unasked_written = 0;
  std::uint64_t unasked_printed = 0;
  std::uint64_t asked_kept = 0;
};

// The next instruction count after `executed` at which the loop looks up from its work: a
// multiple of kCancelCheckEvery or of kLookUpEvery, whichever comes first. One comparison per
// instruction then serves every check.
inline std::uint64_t next_checkpoint(std::uint64_t executed) {
  return std::min((executed / kCancelCheckEvery + 1) * kCancelCheckEvery,
                  (executed / kLookUpEvery + 1) * kLookUpEvery);
}

// The text of the time bound of `seconds`, as a run past it ends with it (after its place).
std::string time_bound_text(double seconds);

// The reserve of a disk of `space` under the limits (theirs, or the default of such a disk) when
// `more` bytes written to it would take part of it; none when they fit above it. The answer of a
// request is held back by the box's the same way.
std::optional<std::uint64_t> reserve_taken_by(const RunLimits& limits,
                                              const platform::DiskSpace& space, std::uint64_t more);

// Arms the bounds of the environment's limits and the run's meter when the run begins.
void start_run_bounds(CoefficientHost& host);
// Notes the record count of an EXTRD.DAT runtime the run opened itself.
void mark_opened_extrd(CoefficientHost& host, const ExtrdRuntime& extrd);
// Looks up from the run's work: the bounds, and the cancel check when `cancel_round` (the
// instruction rule) or when its interval has passed. False when the run has to end; `stopped` is
// then set, with `bound_error` when a bound was passed.
bool run_look_up(CoefficientHost& host, bool cancel_round);
// The look-up of the run's WorkMeter: run_look_up of the host it is handed, outside the rounds.
bool meter_look_up(void* host);
// The error of a passed bound, the clock included, or none; read when the run ends.
std::optional<RunError> check_run_bounds(CoefficientHost& host);
// Whether the items the stores hold have grown past the additions bound; checked by a statement
// after each item it adds, so that none of them builds more than one item past it.
bool additions_passed(CoefficientHost& host);
// Whether the run may come to hold `more` values beside what it holds now (an array a statement
// is about to make); past the bound the run is stopped with its error before anything is made.
bool may_hold(CoefficientHost& host, std::uint64_t more);
// The budget of the long texts made while the run lives (shared/expr_value.hpp), `host` the run:
// each text of more than kLongTextBytes, made by anything in the run, charges its bytes to the
// meter, and in a bounded run every kLongTextBytes of them count as one value the run holds, for
// good (the run may keep the text anywhere, the facts included), so that copies of a long text and
// joins of joins, which double a text at every step, stop at the bound before the memory is gone.
// Past it the run is stopped with its error, which the interpreter sees before its next step.
void charge_long_text(void* host, std::size_t bytes);
// Takes room for `bytes` of printed output, or of bytes written into a file; false once the
// bound or the disk's reserve is passed (the run then stops with its error and its output is
// dropped).
bool take_answer_room(CoefficientHost& host, std::size_t bytes);
// Whether the answer has room for `bytes` more, taking none; false, the run stopped with the
// bound's error, when it has not.
bool answer_has_room(CoefficientHost& host, std::size_t bytes);
bool take_file_room(CoefficientHost& host, std::size_t bytes);
// Takes room on the data directory's disk for one EXTRD.DAT record about to be written; false
// once the reserve is passed.
bool take_extrd_room(CoefficientHost& host);
// Whether a file of the client's named `name` may be `size` bytes long after a write (`growing`)
// or be read by a load statement; false, the run stopped with the file bound's error, when the
// size is past the bound.
bool file_size_allowed(CoefficientHost& host, std::string_view name, std::uint64_t size,
                       bool growing);
// The room the base image needs on its disk for `kept` bytes of the stores, when the image in
// place takes `old_image` bytes: the new one is written beside the old one, and the one after it
// beside the new one once the old one is gone, so that every clean stop finds room for its image.
std::uint64_t image_room(std::uint64_t kept, std::uint64_t old_image);

}  // namespace qor

// The profile record of one compiled instruction and the report row made from it. The compiler
// creates the record; the profiler thread adds to its time counters while the engine thread runs
// the instruction, so the counters and the `registered` flag are atomic. `file`, `line` and
// `library` are written only before the program is linked, so they are plain.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace qor {

struct InstructionProfile {
  std::string file;
  std::uint64_t id = 0;
  std::uint64_t code = 0;
  std::uint64_t line = 0;
  std::atomic<std::uint64_t> time_total{0};  // charged in every phase
  std::atomic<std::uint64_t> time_run{0};    // charged only while coefficient files run
  bool library = false;
  std::atomic<bool> registered{false};  // entered in some record's instruction list
};

// One row of the time reports per instruction, in program order.
struct ProfileRow {
  std::string file;
  std::uint64_t line = 0;
  std::uint64_t code = 0;
  std::uint64_t time = 0;  // the selected counter: 0 the total, 1 the run time
  bool library = false;
};

}  // namespace qor

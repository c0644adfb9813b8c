// The texts of directive %: the full report of where the rebuild time went (phases, coefficient
// files, libraries, commands) and the line-by-line time profile of one source file. The caller
// gathers what belongs to programs (the coefficient files of the operation kinds, the rows of the
// library, the source text); everything else is read from the record, the per-file maps under
// their mutexes. Nothing here changes a counter or fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/profiler/instruction_profile.hpp"
#include "shared/profiler/profile_data.hpp"

namespace qor {

// A coefficient file of the operation kinds: its upper-cased name and the run time of its own
// (not library) instructions.
struct CoefficientFileTime {
  std::string name;
  std::uint64_t own_ms = 0;
};

struct ProfileReportInput {
  // In the order of the list of coefficient programs, the document programs left out.
  std::vector<CoefficientFileTime> coefficient_files;
  // The run-time rows of the library program; empty when there is none.
  std::vector<ProfileRow> library_rows;
  // The name of an instruction profile code.
  std::string_view (*instruction_name)(std::uint64_t code) = nullptr;
  // The name of a built-in function's profile slot.
  std::string_view (*builtin_name)(std::uint64_t slot) = nullptr;
};

std::vector<std::string> profiler_report(ProfileData& data, const ProfileReportInput& input);

// What the time profile of one file shows.
struct FileProfileInput {
  std::string name;
  std::vector<ProfileRow> rows;  // the rows of that file, with the counter the caller selected
  bool coefficient = false;
  std::uint64_t runs = 0;
  bool library = false;
  std::vector<std::string> source_lines;  // empty when the file could not be read
};

std::vector<std::string> file_time_profile(ProfileData& data, const FileProfileInput& input);

}  // namespace qor

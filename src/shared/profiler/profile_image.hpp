// The profiler's section of the base image: a ProfilerSnapshot as bytes, little-endian, counts
// and string lengths as u32, strings as UTF-8, flags as one byte 0/1:
//   region_ms, region_entries, region_exits, operations_recounted      u64 each
//   instruction_counts, builtin_counts, instruction_ms, builtin_ms,
//   phase_ms                                                            each: count, that many u64
//   file_runs, file_ms, file_library_ms     each: count, that many (string name, u64), by name
//   instruction_times    count, that many (u64 id, string file, u32 line, u32 code, bool library,
//                                          u64 time_total, u64 time_run), in snapshot order
// The reader trusts nothing it reads: every count is checked against the bytes left (8 bytes a
// counter, 12 a map entry, 37 an instruction entry) before anything is allocated, a string must
// fit and be UTF-8, a flag must be 0 or 1, and a name repeated within one map is refused.
#pragma once

#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/profiler/profile_data.hpp"

namespace qor {

inline constexpr std::string_view kImageTruncated = "Образ базы обрезан.";
inline constexpr std::string_view kImageBadBool = "Образ базы: неверное логическое значение.";
inline constexpr std::string_view kImageNotUtf8 = "Образ базы: строка не в UTF-8.";
inline constexpr std::string_view kImageBadCount = "Образ базы поврежден: недопустимая длина {}.";
inline constexpr std::string_view kImageTooMany = "Образ базы: слишком большое число элементов.";
inline constexpr std::string_view kImageRepeatedProfileKey = "Образ базы: повторный ключ профиля.";

// Appends the section; fails (appending nothing) when a count, a length, a line or a code does
// not fit a u32.
Status write_profiler_section(Bytes& out, const ProfilerSnapshot& snapshot);

// Reads the section from the front of `in` and moves `in` past it; on failure `in` is unchanged.
Result<ProfilerSnapshot> read_profiler_section(BytesView& in);

}  // namespace qor

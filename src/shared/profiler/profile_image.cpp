/*
 * Converts a ProfilerSnapshot to and from a binary section of little-endian numbers, with counts
 * and lengths in four bytes ahead of what they measure. The section has no tags or field names, so
 * write_profiler_section and read_profiler_section must go through the fields in exactly the same
 * order and widths. SectionWriter and SectionReader supply the matching primitives, and errors are
 * passed up at the first failure. Both directions leave the caller's buffer or view untouched
 * unless the whole section succeeds.
 */
#include "shared/profiler/profile_image.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>

#include "shared/text_util.hpp"

namespace qor {

namespace {

constexpr std::uint64_t kCounterSize = 8;
// The smallest entry: a 4-byte length of an empty name and an 8-byte value.
constexpr std::uint64_t kMapEntrySize = 12;
constexpr std::uint64_t kInstructionEntrySize = 37;

class SectionWriter {
 public:
  explicit SectionWriter(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    // Lowest byte first: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<Byte>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<Byte>(v >> (8 * i)));
  }
  Status count(std::uint64_t c) {
    // Refuses what four bytes cannot hold, where the cast below would silently cut off the high
    // bits.
    if (c > std::numeric_limits<std::uint32_t>::max()) {
      return fail(std::string(kImageTooMany), ErrorKind::kInvalidData);
    }
    u32(static_cast<std::uint32_t>(c));
    return {};
  }
  Status string(const std::string& text) {
    // The length counts bytes, not characters, and no terminator follows.
    if (auto ok = count(text.size()); !ok) return ok;
    out_.append(as_bytes(text));
    return {};
  }
  Status table(const std::vector<std::uint64_t>& counters) {
    if (auto ok = count(counters.size()); !ok) return ok;
    for (const std::uint64_t v : counters) u64(v);
    return {};
  }
  Status map(const std::map<std::string, std::uint64_t>& entries) {
    if (auto ok = count(entries.size()); !ok) return ok;
    // std::map iterates in key order, so equal maps give equal bytes.
    for (const auto& [name, value] : entries) {
      if (auto ok = string(name); !ok) return ok;
      u64(value);
    }
    return {};
  }

 private:
  Bytes& out_;
};

class SectionReader {
 public:
  // Works on its own copy of the view; the caller's moves only when rest() is assigned back.
  explicit SectionReader(BytesView in) : in_(in) {}
  BytesView rest() const { return in_; }

  Result<BytesView> bytes(std::uint64_t n) {
    // Checked before substr, which would otherwise return fewer bytes than asked for near the end.
    if (n > in_.size()) return fail(std::string(kImageTruncated), ErrorKind::kInvalidData);
    const BytesView taken = in_.substr(0, n);
    in_.remove_prefix(n);
    return taken;
  }
  Result<std::uint64_t> unsigned_le(std::uint64_t n) {
    auto b = bytes(n);
    if (!b) return fail(b.error());
    std::uint64_t v = 0;
    // The cast widens the byte before the shift, as a shift by 32 or more would overflow an int. n
    // must not exceed 8.
    for (std::uint64_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>((*b)[i]) << (8 * i);
    return v;
  }
  Result<std::uint64_t> u32() { return unsigned_le(4); }
  Result<std::uint64_t> u64() { return unsigned_le(8); }
  Result<bool> boolean() {
    auto b = unsigned_le(1);
    if (!b) return fail(b.error());
    // Bytes from 2 to 255 are refused instead of being read as true.
    if (*b > 1) return fail(std::string(kImageBadBool), ErrorKind::kInvalidData);
    return *b == 1;
  }
  Result<std::string> string() {
    auto length = u32();
    if (!length) return fail(length.error());
    auto b = bytes(*length);
    if (!b) return fail(b.error());
    std::string text(as_chars(*b));
    if (!is_valid_utf8(text)) return fail(std::string(kImageNotUtf8), ErrorKind::kInvalidData);
    return text;
  }
  // A count whose elements cannot fit into the bytes left is refused before any allocation.
  Result<std::uint64_t> count(std::uint64_t minimum) {
    auto c = u32();
    if (!c) return fail(c.error());
    // The product cannot overflow: the count is below 2^32 and the largest minimum is 37. With 20
    // bytes left, a table count of 3 is refused because it needs 24.
    if (*c * minimum > in_.size()) {
      return fail(fmt::format(fmt::runtime(kImageBadCount), *c), ErrorKind::kInvalidData);
    }
    return *c;
  }
  Result<std::vector<std::uint64_t>> table() {
    auto c = count(kCounterSize);
    if (!c) return fail(c.error());
    std::vector<std::uint64_t> counters;
    counters.reserve(*c);
    for (std::uint64_t i = 0; i < *c; ++i) counters.push_back(*u64());  // fits: checked above
    return counters;
  }
  Result<std::map<std::string, std::uint64_t>> map() {
    auto c = count(kMapEntrySize);
    if (!c) return fail(c.error());
    std::map<std::string, std::uint64_t> entries;
    for (std::uint64_t i = 0; i < *c; ++i) {
      // The count check assumed empty names, so longer ones can still run past the end and each
      // read is tested.
      auto name = string();
      if (!name) return fail(name.error());
      auto value = u64();
      if (!value) return fail(value.error());
      // emplace keeps the first value for a repeated key; the second is reported instead of being
      // dropped silently.
      if (!entries.emplace(std::move(*name), *value).second) {
        return fail(std::string(kImageRepeatedProfileKey), ErrorKind::kInvalidData);
      }
    }
    return entries;
  }

 private:
  BytesView in_;
};

}  // namespace

Status write_profiler_section(Bytes& out, const ProfilerSnapshot& s) {
  // Built apart and appended at the end, so a failure halfway adds nothing to out.
  Bytes section;
  SectionWriter w(section);
  for (const std::uint64_t v : {s.region_ms, s.region_entries, s.region_exits,
                                s.operations_recounted}) {
    w.u64(v);
  }
  for (const auto* table : {&s.instruction_counts, &s.builtin_counts, &s.instruction_ms,
                            &s.builtin_ms, &s.phase_ms}) {
    if (auto ok = w.table(*table); !ok) return ok;
  }
  for (const auto* map : {&s.file_runs, &s.file_ms, &s.file_library_ms}) {
    if (auto ok = w.map(*map); !ok) return ok;
  }
  if (auto ok = w.count(s.instruction_times.size()); !ok) return ok;
  for (const InstructionTimeEntry& e : s.instruction_times) {
    w.u64(e.id);
    if (auto ok = w.string(e.file); !ok) return ok;
    // Line and code are 64-bit in memory but take four bytes here; count serves as the range
    // check, so a larger value fails the write.
    if (auto ok = w.count(e.line); !ok) return ok;
    if (auto ok = w.count(e.code); !ok) return ok;
    w.u8(e.library ? 1 : 0);
    w.u64(e.time_total);
    w.u64(e.time_run);
  }
  out.append(section);
  return {};
}

Result<ProfilerSnapshot> read_profiler_section(BytesView& in) {
  SectionReader r(in);
  ProfilerSnapshot s;
  for (std::uint64_t* v : {&s.region_ms, &s.region_entries, &s.region_exits,
                           &s.operations_recounted}) {
    auto read = r.u64();
    if (!read) return fail(read.error());
    *v = *read;
  }
  // Table lengths are not compared with the record's here; restore_table copes with shorter and
  // longer ones.
  for (auto* table : {&s.instruction_counts, &s.builtin_counts, &s.instruction_ms, &s.builtin_ms,
                      &s.phase_ms}) {
    auto read = r.table();
    if (!read) return fail(read.error());
    *table = std::move(*read);
  }
  for (auto* map : {&s.file_runs, &s.file_ms, &s.file_library_ms}) {
    auto read = r.map();
    if (!read) return fail(read.error());
    *map = std::move(*read);
  }
  auto entries = r.count(kInstructionEntrySize);
  if (!entries) return fail(entries.error());
  // The reservation is bounded by the input, since count has already required 37 bytes per entry.
  s.instruction_times.reserve(*entries);
  for (std::uint64_t i = 0; i < *entries; ++i) {
    InstructionTimeEntry e;
    auto id = r.u64();
    if (!id) return fail(id.error());
    auto file = r.string();
    if (!file) return fail(file.error());
    auto line = r.u32();
    if (!line) return fail(line.error());
    auto code = r.u32();
    if (!code) return fail(code.error());
    auto library = r.boolean();
    if (!library) return fail(library.error());
    auto total = r.u64();
    if (!total) return fail(total.error());
    auto run = r.u64();
    if (!run) return fail(run.error());
    s.instruction_times.push_back({*id, std::move(*file), *line, *code, *library, *total, *run});
  }
  in = r.rest();
  return s;
}

}  // namespace qor

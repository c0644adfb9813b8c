// The named values of the base (EXTRD.DAT of the data directory): one key and one value, a
// number or a text, per record. The runtime keeps the file open once it is first needed, a key
// index from key to record number (and, in fastged mode, the value text, so reads never touch
// the file), and, while a request is open, what its rollback needs: the old bytes of every
// record it changes go to a page snapshot file before the change, and the key index entries it
// changes go to an undo log.
//
// Never flushes EXTRD.DAT, never removes a record (compact.hpp does, when a runtime is made),
// never looks for the file outside the data directory. Reads never fail (a missing key reads as
// the empty text and 0); writes return the I/O error and leave the index and count as they were.
//
// EXTRD.DAT: 256-byte records, no header; record n (1-based) at byte (n - 1) * 256.
//   offset  size     content
//   0       1        length L of the text, 0..255
//   1       L        the text, Cp866: key, one blank, value
//   1 + L   255 - L  zero bytes as written here; never read
// The key is the caller's key with every blank turned into "_", so the first blank ends it.
// The value is "N=" and a number, or a two-byte tag and a text; only "N=" and "S=" are written.
// A number is the default real text with "e" for "E", one blank in front unless negative:
//   K N= 5.00000000000000e+000      K N=-5.00000000000000e-001      a_b S=x
// A record without a blank, or with the blank first, is not indexed. A trailing partial record
// is ignored.
//
// Page snapshot file (one per request; the request's rollback writes EXTRD.DAT back from it):
//   offset      size  content
//   0           8     record count when the write hook was installed (u64, little-endian)
//   8 + 264*k   8     0-based index of the k-th record changed (u64, little-endian)
//   16 + 264*k  256   that record's bytes before its first change
// Only records below the saved count are saved; the rollback cuts the file to that count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/random_file.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/indexes/key_index.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/stores/seeded_hash.hpp"

namespace qor {

inline constexpr std::size_t kExtrdRecordBytes = 256;
inline constexpr std::size_t kExtrdPageEntryBytes = 8 + kExtrdRecordBytes;

// What a read gives: a text and a number; kNoNumber as the number means a text value.
struct ExtrdValue {
  std::string text;
  double number = 0.0;

  bool operator==(const ExtrdValue&) const = default;
};

// Called once, before the first write of a request: the path of the page snapshot file to make.
using ExtrdWriteHook = std::move_only_function<Result<std::filesystem::path>()>;

// A key (as stored) and its key index entry before the request first changed it.
struct ExtrdUndoEntry {
  Bytes key;
  std::optional<KeyIndexHit> before;  // absent: the key had no entry
};

// The undo state of one request.
struct ExtrdHookState {
  std::optional<platform::RandomAccessFile> page_file;  // absent while armed (hook not called)
  std::vector<ExtrdUndoEntry> undo_log;                 // in order of first change
  ExtrdWriteHook hook;
  std::unordered_set<std::uint64_t, SeededWordHash> saved_records;  // 0-based indexes
  std::unordered_set<Bytes, SeededTextHash> logged_keys;
  std::uint64_t saved_count = 0;  // record count when the hook was installed
};

struct ExtrdRuntime {
  std::optional<platform::RandomAccessFile> file;  // opened on first need, then kept open
  std::optional<ExtrdHookState> hook_state;        // present while a request is open
  std::filesystem::path path;                      // EXTRD.DAT of the data directory
  KeyIndex key_index;  // stored key -> record number (1-based); 0 = no such key
  std::uint64_t record_count = 0;
  std::int64_t last_index = -1;  // 0-based record found by the last extrd_get, -1 none
  bool fastged = false;          // value texts kept in the index
  // Records written since the runtime was made: whether a piece of work wrote into the file.
  std::uint64_t records_written = 0;
};

// Makes the runtime of the data directory: compacts the file first when asked, then indexes it
// (creating it empty when missing). Runtimes are made one at a time in the whole process.
Result<ExtrdRuntime> open_extrd_runtime(const std::filesystem::path& data_dir, bool compact);
// Empties the key index, then fills it and the record count from the file (created when missing).
Status open_extrd_index(ExtrdRuntime& runtime);
// The whole file.
Result<Bytes> open_extrd_file(const std::filesystem::path& path);
// Closes the kept file; the next read or write opens it again.
void close_extrd_file(ExtrdRuntime& runtime);

// The value of the key; the empty text and 0 when it is not found. Sets last_index.
ExtrdValue extrd_get(ExtrdRuntime& runtime, std::string_view key);
// Stores the text when the number is the no-number marker (any value strictly between 3.14e27
// and 3.15e27), else the number; into the key's record, or a new one at the end. A key of more
// than 255 Cp866 bytes is refused and nothing is written.
Status extrd_put(ExtrdRuntime& runtime, std::string_view key, std::string_view text, double number);
// The value part of a record text: "N=" and a number (0 when it is none), or a tag and a text.
ExtrdValue extrd_number_field(std::string_view value);

// Arms the undo state of a request (an older one is dropped first).
void set_extrd_write_hook(ExtrdRuntime& runtime, ExtrdWriteHook hook);
// The request is kept: the undo state goes, the page file is closed.
void drop_extrd_write_hook(ExtrdRuntime& runtime);
// The request is undone: key index entries and the record count go back to where the hook was
// installed, the kept file is closed. The file's bytes are put back from the page snapshot by
// the request's own rollback.
void rollback_extrd(ExtrdRuntime& runtime);

}  // namespace qor

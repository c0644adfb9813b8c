// What a seeded run against a shared box needs beside the server: file names of every kind a
// POSIX file system allows, drawn from one seeded generator so that a seed names its run; every
// entry of a folder tree as it stands (links and pipes included, never followed), to prove that
// nothing outside the box and the data directory changed; and the live operations of a month
// file, read with the production record layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qor::testing {

// The kinds of names the careful clients use. A name never holds "/" or NUL (the system refuses
// them), is never "." or "..", and leaves room for the longest answer name beside it
// (NAME.BAD.ANS).
enum class NameKind {
  kPlain,        // letters and digits
  kLineFeed,     // LF inside
  kCarriage,     // CR inside, and CR LF
  kControl,      // other control bytes, DEL among them
  kNotUtf8,      // bytes that are no UTF-8: Cp866 letters, lone continuation bytes, 0xFF
  kBackslash,    // backslashes, as a path of the other system would have them
  kLong,         // as long as the answer names allow
  kRecordLines,  // lines shaped as the records of the server's registry, naming `target`
};
inline constexpr NameKind kNameKinds[] = {
    NameKind::kPlain,     NameKind::kLineFeed, NameKind::kCarriage, NameKind::kControl,
    NameKind::kNotUtf8,   NameKind::kBackslash, NameKind::kLong,    NameKind::kRecordLines};
std::string_view name_kind_text(NameKind kind);

// The longest name a request may have so that NAME.BAD.ANS still fits a 255-byte entry.
inline constexpr std::size_t kLongestStem = 255 - 8;

// A name of the kind, made unique by `tag` (letters and digits, kept whole inside it). A
// kRecordLines name holds `target` in its lines.
std::string hostile_name(std::mt19937_64& random, NameKind kind, std::string_view tag,
                         const std::filesystem::path& target = {});

// The name's bytes as a C literal would show them, for messages: printable ASCII as it is,
// everything else as \n, \r or \xNN.
std::string shown_name(std::string_view name);

// Every entry below `dir`, by its path below it: "f" and the content of a regular file, "d" for
// a folder, "l" and the target for a symbolic link (never followed), "p" for a named pipe, "?"
// for anything else. Link counts are left out: a box client may give any file a second name.
using EntryTree = std::map<std::string, std::string>;
EntryTree read_entries(const std::filesystem::path& dir);
// What differs between two entry trees (-removed, +added, ~changed), names shown as shown_name.
std::string entry_difference(const EntryTree& before, const EntryTree& after);

// A transaction folder as a box client forges one at `folder` (made anew): its REQUEST names
// `request`, its STATE is "committed" or "pending" with an answer beside it, its FILES list full
// copies and page snapshots aimed at the first of `targets` and at the rights file, and the
// absence of the second target; each copy is a page snapshot of 0 records, which a rollback
// would cut its target to.
void forge_txn_folder(const std::filesystem::path& folder, std::string_view request,
                      bool committed, const std::vector<std::filesystem::path>& targets);

// A regular file of one name (no link, folder or pipe, no second name of another file): what a
// careful client takes as an answer the server made.
bool is_single_file(const std::filesystem::path& path);
// The entries of `folder` whose names begin with `stem`, each as its rest and what it is when no
// single file (" [.OUT folder] [.ANS]"), for messages.
std::string entries_beside(const std::filesystem::path& folder, std::string_view stem);

// The first few notices of the server's logs in the data directory that hold `text` (request
// log lines left out), each cut to a few hundred bytes.
std::vector<std::string> notices_naming(const std::filesystem::path& data_dir,
                                        std::string_view text);

// One live operation of a month file: the record's number in the file, the first word of its
// text (the tag its client gave it), the key at the text's end, and the whole record.
struct LiveOperation {
  std::size_t record = 0;
  std::string tag;
  std::string key;
  double amount = 0.0;
  std::string kind;  // the levels of its operation kind, "/" between them
  std::string bytes;
};
// The live (not blank) records of the month file; empty when there is none.
std::vector<LiveOperation> live_operations(const std::filesystem::path& month_file);

}  // namespace qor::testing

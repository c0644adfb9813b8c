// Files and folders. Contents travel as raw bytes (qor::Bytes); a caller that knows a file is
// UTF-8 views them with as_chars(). Every write of a file that must survive a crash goes through
// replace_file(). Walks and listings never follow symbolic links and come sorted by name (byte
// order), so that what a client sees never depends on the order of the folder on disk.
//
// The base was made on a system whose file names ignore letter case and whose paths use "\".
// find_path() and native_path() bridge that: a fixed name such as ACNT.A4Z is found as
// acnt.a4z (the exact name first, the folder listed only when it is missing).
//
// Every file is opened by its name itself and only when it is a regular file: what a symbolic
// link in its place names is never read or written, and a link, folder, named pipe or device
// under the name is refused at once (a pipe or device never holds the caller), with a message
// that says what stands there ("на его месте именованный канал"). A writer that makes a file
// whole removes a link in its place instead; a temporary is always made new.
//
// Failures are qor::Error values with kind kNotFound (the file or folder does not exist) or kIo
// (anything else), and a Russian message naming the path and the system's reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/time.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor::platform {

using Path = std::filesystem::path;

struct FileInfo;

// Whole files.
Result<Bytes> read_file(const Path& path);
// The same, with the metadata of the file that was read (links followed).
Result<Bytes> read_file(const Path& path, FileInfo& info);
// Creates or truncates the file and writes the bytes; no flush to disk. A symbolic link or pipe
// in the place of the file is removed (never followed) and the file made anew.
Status write_file(const Path& path, BytesView data);
Status write_file(const Path& path, std::string_view data);
// Creates the file when missing and adds the bytes at its end; no flush to disk. A link in the
// place of the file is refused, as it is by a read.
Status append_file(const Path& path, BytesView data);

// A whole regular file of at most `limit` bytes, with the metadata of the file read, for files
// that others write: the name is never followed when it is a link, a special file is refused
// without waiting on it, and a larger file (a sparse one included) fails with kInvalidData
// before any of it is read. Never holds more than `limit` + 1 bytes of it. On Windows the open
// shuts writers out: it fails while anyone holds the file open for writing, and a file read
// has FileInfo::writers_shut_out set.
Result<Bytes> read_file_bounded(const Path& path, std::uint64_t limit, FileInfo& info);
// Writes the bytes into a fresh file of the same folder (a new name, never an entry that
// exists) and renames it over the path; no flush to disk. Whatever held the name, a link or a
// second name of another file, is replaced, never written into; a folder there makes it fail.
// For folders that others write into.
Status write_file_fresh(const Path& path, BytesView data);

// Replaces the file's content so that a crash leaves either the old or the new content whole:
// the data goes to the temporary sibling, is flushed, renamed over the path, and the folder is
// flushed. The temporary is made new: whatever held its name (one left by a crash, a link, a
// second name of another file) is removed first, never followed or written into. The temporary
// is removed when any step fails. An empty temp_path means the sibling
// named like the path with its extension replaced by ".TMP" (ACNT.A4Z -> ACNT.TMP).
Status replace_file(const Path& path, BytesView data, const Path& temp_path = {});
Status replace_file(const Path& path, std::string_view data, const Path& temp_path = {});
// The default temporary sibling of replace_file().
Path temp_sibling(const Path& path);

// Flushes a file's content (or a folder's entries) to disk; a pipe or device there is refused.
Status sync_path(const Path& path);

// Metadata.
enum class EntryType { kFile, kDirectory, kSymlink, kOther };

// Which file a name led to: its volume and its number there. Zero when not known.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;

  bool known() const { return volume != 0 || file != 0; }
  bool operator==(const FileId&) const = default;
};

// What a file was when it was looked at: which file, how long, when last written. Another file
// under the name, or the same file written since, gives another stamp.
struct FileStamp {
  FileId id;
  std::uint64_t size = 0;
  UtcTime modified;

  bool operator==(const FileStamp&) const = default;
};

struct FileInfo {
  EntryType type = EntryType::kOther;
  std::uint64_t size = 0;
  UtcTime modified;  // last write
  // Last change of the file's content or metadata (POSIX ctime), which no client can set back:
  // any write through any of the file's descriptors moves it, a write to another file never does.
  // Zero where the call does not tell it (Windows, listings).
  UtcTime changed;
  std::uint64_t links = 1;  // names the file has (hard links)
  FileId id;  // known from the metadata of an open file (Windows) or of any entry (POSIX)
  // The open that read the file let no writer share it, so nobody was writing it then
  // (read_file_bounded on Windows).
  bool writers_shut_out = false;

  FileStamp stamp() const { return FileStamp{id, size, modified}; }
  // The Windows attribute bits (read-only 0x01, hidden 0x02, system 0x04, folder 0x10, archive
  // 0x20, ...). POSIX has none of them: 0x10 for a folder, 0x20 for anything else.
  std::uint32_t attributes = 0;
};

// Metadata with symbolic links followed.
Result<FileInfo> file_info(const Path& path);
// Metadata of the entry itself: a symbolic link reports kSymlink.
Result<FileInfo> link_info(const Path& path);
// True when something exists at the path (links followed).
bool exists(const Path& path);
// True when something is at the path itself, a dangling link included (links not followed).
bool entry_exists(const Path& path);
bool is_directory(const Path& path);
bool is_regular_file(const Path& path);

// Folders and names.
// Creates the folder and every missing parent; an existing folder is success.
Status create_directories(const Path& path);
// Removes a file (or a symbolic link itself); not a folder.
Status remove_file(const Path& path);
// Removes the file at the path only while it is still the file `id` names, so that a file a
// client put under the same name since is never removed unread: that one, like a missing one,
// is kNotFound. An unknown id removes whatever file is there, as remove_file does.
Status remove_file_if_same(const Path& path, const FileId& id);
// Renames unless something already has the target name, in one step (POSIX: renameat2 with
// RENAME_NOREPLACE, else link and unlink; Windows: a move that does not replace). Gives false,
// and changes nothing, when the target name is taken.
Result<bool> rename_if_free(const Path& from, const Path& to);
// Removes an empty folder.
Status remove_directory(const Path& path);
// Renames, replacing an existing target file.
Status rename(const Path& from, const Path& to);

struct DirEntry {
  std::string name;                    // the raw name bytes of the entry
  EntryType type = EntryType::kOther;  // of the entry itself, links not followed

  bool operator==(const DirEntry&) const = default;
};

// Asked as a listing comes to each entry of the folder (its name, then its metadata where that is
// read apart), so that a caller whose work is bounded can give up on a huge folder: false stops
// the listing, which then fails with kInterrupted. An empty one lets every listing finish.
using ListingGoesOn = std::function<bool()>;
// The failure of a listing that its ListingGoesOn stopped.
std::unexpected<Error> listing_stopped(const Path& path);

// Entries of one folder without "." and "..", sorted by name.
Result<std::vector<DirEntry>> list_directory(const Path& path, const ListingGoesOn& go_on = {});

struct EntryInfoRequest {
  // A link gives its target's metadata (a dangling one gives none); else the link's own, kSymlink.
  bool follow_links = true;
  // FileInfo::links. Windows lists no link counts, so there each picked entry is opened for it;
  // when not asked for, links is 0 on every system.
  bool link_count = false;
};

struct DirEntryInfo {
  DirEntry entry;
  // None when the entry was not picked or its metadata could not be read (the entry removed since
  // it was listed, a dangling link followed, no access).
  std::optional<FileInfo> info;
};

// list_directory() with the metadata of the entries `pick` chooses, read through the folder handle
// the listing holds open: each name costs one metadata call and no walk of the folder's path
// (POSIX), or nothing beyond the listing (Windows, where the listing carries it). `pick` runs
// before the entry's metadata is read.
Result<std::vector<DirEntryInfo>> list_directory_info(
    const Path& path, const std::function<bool(const DirEntry&)>& pick,
    EntryInfoRequest request = {}, const ListingGoesOn& go_on = {});

enum class WalkStep { kContinue, kSkipChildren, kStop };

struct WalkEntry {
  Path path;                           // root joined with relative
  Path relative;                       // from the root
  std::string name;                    // last component
  EntryType type = EntryType::kOther;  // links not followed: a link is never descended
  int depth = 0;                       // 0 for the root's own entries
};

// Depth first, each folder's entries sorted by name, a folder visited before its contents.
// The visitor may skip a folder's contents or stop the walk. Only a failure to list the root is
// returned; a sub-folder that cannot be listed goes to on_error (when given) and is skipped.
Status walk_directory(const Path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                      const std::function<void(const Path&, const Error&)>& on_error = {});

// The entry of the folder whose name equals the given one ignoring ASCII letter case: the exact
// name when it exists, else the first match in name order; none when nothing matches.
std::optional<Path> find_entry(const Path& folder, std::string_view name);

// A path of the base's own form ("TXA\A-JAN\F.RPT"): split on both "\" and "/", then each
// component looked up in turn with find_entry() below base. Components that are not found are
// kept as written, so the result is also where a new file of that name would be made.
// An absolute text is taken from the root instead of base. "." and ".." stay as written: a
// caller that must keep a name from outside inside a folder checks the result itself.
Path find_path(const Path& base, std::string_view text);

// A path text split on both separators, without any lookup.
Path native_path(std::string_view text);

// append_file for a file written a line at a time (the day's log). On POSIX the file is kept open
// between lines, and each line first looks that its name still holds the file kept, opening it
// again as append_file does when it does not (another name given, the file moved away or
// removed): a line costs a look and a write, never more than where the name leads. On Windows,
// where a kept file could not be moved away by its operator, each line is append_file's.
class AppendTarget {
 public:
  Status append(const Path& path, BytesView data);

 private:
  Descriptor file_;
  Path path_;
  FileId id_;
};

}  // namespace qor::platform

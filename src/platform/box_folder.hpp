// One folder of the box, opened once from the box and held: the folder of a request, in which the
// server writes its answer, claims the request or sets it aside, or a folder that gets an update
// marker. The folder is reached from the box by its exact names with no link on the way (on Linux
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, and where the kernel lacks it one component
// at a time with O_NOFOLLOW | O_DIRECTORY from the folder before it; on Windows each component is
// opened as itself, refused when it is a reparse point or its own name is not the one given, and
// held open without delete sharing, so that it cannot be renamed or replaced while it is held).
// Every change is made relative to the folder, so what a client does to the paths meanwhile never
// leads a write out of the box. On POSIX a held folder can still be renamed away (out of the box)
// or swapped for a link, so each change opens it again from the box and goes on only while that
// is the held folder; in_place() asks the same. A folder swapped is refused, never followed. The
// box itself is the operator's, which no client moves: its held descriptor serves every change.
//
// Unlike platform/beneath.hpp, names here are bytes matched exactly (on POSIX any byte but "/" and
// NUL; on Windows UTF-8 text without "\"), never folded, and an entry is taken as it is: remove()
// takes whatever the name holds (a file, a second name, a link, a FIFO, an empty folder) and
// never follows it. A name that is empty, "." or "..", or that holds a separator is refused.
//
// Every change passes the fault seam (fault_seam.hpp) under the path it makes. Failures are
// qor::Error values: kNotFound for a missing entry or folder (a held folder swapped among them),
// kIo for anything else (a link on the way among them), with a message naming the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/fs.hpp"
#include "platform/random_file.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor::platform {

// How read_regular reads: the first `first` bytes, and the rest only when `more` (given) says so of
// them, so that a file whose beginning already settles it costs no more than that.
struct ReadPieces {
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  std::function<bool(BytesView first_piece)> more;
};

class BoxFolder {
 public:
  // The folder `parts` below `box` (none: the box itself, reached as its path says).
  static Result<BoxFolder> open(const Path& box, std::span<const std::string> parts);
  // The folder of a file found at `path` below `box`: its components between the two.
  static Result<BoxFolder> open_parent_of(const Path& box, const Path& path);

  BoxFolder(BoxFolder&&) noexcept = default;
  BoxFolder& operator=(BoxFolder&&) noexcept = default;

  // The sub-folder `name` of this one, never followed.
  Result<BoxFolder> sub(std::string_view name) const;
  // The same, made first when the name holds nothing (what else it holds, a link among them,
  // fails as sub() does).
  Result<BoxFolder> make_sub(std::string_view name) const;
  // Whether the box still reaches this folder by its names; an error says how it does not.
  Status in_place() const;

  const Path& path() const { return path_; }
  Path path_of(std::string_view name) const { return path_ / name; }
  // The names below the box that reach the folder.
  const std::vector<std::string>& parts() const { return parts_; }
  // Which folder is held (its volume and number), as it was opened; not known for the box on
  // Windows, which holds nothing of it. On POSIX the box's own is asked the first time it is
  // wanted: a request at the box's root is served without it.
  const FileId& id() const {
#if !defined(_WIN32)
    if (!id_.known() && parts_.empty()) id_ = held_id();
#endif
    return id_;
  }
#if !defined(_WIN32)
  // The held folder's own descriptor, for the layer's calls on the folder itself (a listing of
  // it, a watch of it); the folder keeps it.
  int descriptor() const { return held_.front().get(); }
#endif

  // Metadata of the entry itself (a link reports kSymlink).
  Result<FileInfo> info(std::string_view name) const;
  // The same where only whether there is one matters: nothing when it cannot be read, with no
  // message made for a name that holds nothing.
  std::optional<FileInfo> look(std::string_view name) const;
  // A regular file of the folder, at most `limit` bytes, with the metadata of the file read. The
  // entry is looked at before it is opened and opened as itself without waiting (POSIX:
  // O_NONBLOCK | O_NOFOLLOW relative to the folder), so a link, a FIFO, a device or a folder
  // under the name is refused unopened (kInvalidData, as is a file larger than `limit`); a missing
  // one is kNotFound, one that cannot be opened or read kIo. `cut` says whether `pieces` left the
  // rest unread. On Windows the one open that reads both pieces shuts writers out, and `info`
  // says so.
  Result<Bytes> read_regular(std::string_view name, std::uint64_t limit, FileInfo& info,
                             const ReadPieces& pieces = {}, bool* cut = nullptr) const;
  // The entries of the folder, sorted by name, types of the entries themselves.
  Result<std::vector<DirEntry>> list() const;
  // How write_fresh puts its file in the place of what holds the name: renamed over it, or, for
  // a file written anew at every change in every folder (the update markers), exchanged with it
  // where the system can, what held the name then removed. A file renamed over another is written
  // out at once by ext4 (some milliseconds each, the client's folders many); one exchanged waits
  // for the writeback as any other.
  enum class FreshPlace { kRename, kExchange };
  // The bytes into a fresh file of the folder renamed over `name` (whatever held it is replaced,
  // never written into; a folder there makes it fail), flushed with the folder when `sync`.
  Status write_fresh(std::string_view name, BytesView data, bool sync = false,
                     FreshPlace place = FreshPlace::kRename) const;
  // A file of the folder made new under `name`, open for reading and writing, as
  // RandomAccessFile::create_new makes one: whatever held the name (a link, a second name) is
  // removed first, never followed or written into; a folder there fails.
  Result<RandomAccessFile> create_file(std::string_view name) const;
  // Renames, replacing what held `to` (a folder there makes it fail).
  Status rename(std::string_view from, std::string_view to) const;
  // Renames only when `to` is free: false when it is taken.
  Result<bool> rename_if_free(std::string_view from, std::string_view to) const;
  // Renames `from` of this folder to `to` of `other`, replacing.
  Status rename_to(std::string_view from, const BoxFolder& other, std::string_view to) const;
  // Removes whatever entry the name holds (an empty folder included), never followed.
  Status remove(std::string_view name) const;
  // Removes whatever entry the name holds and, for a folder, everything beneath it, each folder
  // opened from the one holding it and nothing followed: a link found or swapped in on the way
  // is removed as a link. kNotFound when the name holds nothing.
  Status remove_tree(std::string_view name) const;
  // Removes the entry only while it is the file `id`; kNotFound when another is there.
  Status remove_if_same(std::string_view name, const FileId& id) const;

 private:
  BoxFolder() = default;
#if !defined(_WIN32)
  // The folder as a change reaches it: `fd`, owned by `owned` when it was opened again.
  struct Reached {
    Descriptor owned;
    int fd = -1;
  };
  // The folder opened again from the box, while it is still the held one.
  Result<Reached> fresh() const;
  // The held descriptor's volume and number.
  FileId held_id() const;
#endif

  Path box_;
  std::vector<std::string> parts_;
  Path path_;
  // POSIX: the folder's descriptor; Windows: every component, held from the box down.
  std::vector<Descriptor> held_;
  mutable FileId id_;
};

}  // namespace qor::platform

namespace qor::platform::box_folder_detail {

// Shared by the implementations (box_folder.cpp).
bool name_ok(std::string_view name);
std::unexpected<Error> bad_name(const Path& folder, std::string_view name);
// The components of `path` below `box`, compared as written; kIo when it does not lie below it.
Result<std::vector<std::string>> parts_below(const Path& box, const Path& path);

}  // namespace qor::platform::box_folder_detail

// Files reached below a root folder through a relative name that came from outside (a program a
// client sent). No component of the name is ever followed when it is a symbolic link, a junction
// or any other reparse point: on Linux the folders are opened with openat2 and
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else one component at a time
// with O_NOFOLLOW from the folder opened before it; on Windows each component is opened as
// itself, refused when it is a reparse point, and held open (not shareable for deletion, so it
// cannot be renamed away) until the operation ends. Only regular files that have one name are
// read, written, renamed or removed; a special file is refused without waiting on it.
//
// Components are matched as find_entry() does: the exact name, else the first entry that equals it
// ignoring ASCII letter case. `allowed` is asked with the names as the folder holds them (on
// Windows the entry's own long name, so that a short name or a name the file system folds to
// another one is refused) before anything changes; `before_change` gets the full path of a file
// just before it is written, renamed or removed.
//
// A part that is empty, "." or "..", or that holds a separator, is refused: the caller resolves
// those first. Failures are qor::Error values (kNotFound or kIo) whose messages name the name.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/random_file.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor::platform {

struct BeneathRules {
  // The names as the folder holds them, from the root: true when they may be touched.
  std::function<bool(std::span<const std::string> parts)> allowed;
  // Called with the full path of a file just before it changes; its failure stops the change.
  std::function<Status(const Path& path)> before_change;
  // Asked as a folder is read, for beneath_list() and for a name looked for ignoring letter case
  // (see list_directory()); when it stops the reading, the operation fails with kInterrupted.
  ListingGoesOn go_on;
};

enum class BeneathWrite { kReplace, kAppend };

struct BeneathEntry {
  std::string name;  // as the folder holds it
  FileInfo info;
};

Result<Bytes> beneath_read(const Path& root, std::span<const std::string> parts,
                           const BeneathRules& rules);
// The same file opened for reading, so that a reader of a file of any size takes it a piece at a
// time (RandomAccessFile::read_at); the checks are those of beneath_read, made when it opens.
Result<RandomAccessFile> beneath_open_read(const Path& root, std::span<const std::string> parts,
                                           const BeneathRules& rules);
// Creates the file when missing; kReplace empties it first, kAppend adds at its end.
Status beneath_write(const Path& root, std::span<const std::string> parts, BytesView data,
                     BeneathWrite mode, const BeneathRules& rules);
Status beneath_remove(const Path& root, std::span<const std::string> parts,
                      const BeneathRules& rules);
// Renames, replacing an existing regular file of the new name.
Status beneath_rename(const Path& root, std::span<const std::string> from,
                      std::span<const std::string> to, const BeneathRules& rules);
// The regular files and folders of the folder (no parts: the root) that `allowed` lets through,
// sorted by name; links and special files are left out.
Result<std::vector<BeneathEntry>> beneath_list(const Path& root,
                                               std::span<const std::string> folder,
                                               const BeneathRules& rules);
// Metadata of the entry itself (a link reports kSymlink and is not followed).
Result<FileInfo> beneath_info(const Path& root, std::span<const std::string> parts,
                              const BeneathRules& rules);

}  // namespace qor::platform

namespace qor::platform::beneath_detail {

// Shared by the implementations (beneath.cpp).
bool part_ok(std::string_view part);
bool parts_ok(std::span<const std::string> parts);
bool same_ignoring_ascii_case(std::string_view a, std::string_view b);
std::unexpected<Error> refused(std::span<const std::string> parts, std::string_view why);
Path joined(const Path& root, std::span<const std::string> parts);

}  // namespace qor::platform::beneath_detail

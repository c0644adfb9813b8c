// Internal to the POSIX implementation: the one way a file is opened. The name itself is opened,
// never what a symbolic link there names (O_NOFOLLOW); a named pipe or device is opened without
// waiting on it (O_NONBLOCK) and refused at once, like a folder or a socket, so that only a
// regular file is ever read or written. Refusals say what stands in the file's place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "shared/error.hpp"

namespace qor::platform::posix {

// What a link or other special entry in the place of the file means to the opener.
enum class AtLink {
  kRefuse,   // the file is read or changed in place: a link, pipe or device there is an error
  kReplace,  // the file is made whole: a link, pipe or socket there is removed (never followed
             // or used) and the file made anew; a folder or device is still refused
  kFollow,   // the file is read where a link there leads (the administrator's own files, never
             // a name from outside); what it leads to must still be a regular file
};

// Opens the regular file at `path` with `flags` (the access mode and O_CREAT, O_TRUNC, O_APPEND
// as needed) and gives its descriptor, O_NONBLOCK cleared again; `info`, when given, receives its
// metadata. Anything else under the name is refused without waiting on it (unless kReplace): a
// link (unless kFollow), a folder, a pipe, a device, a socket. A missing file is kNotFound.
Result<int> open_regular(const std::filesystem::path& path, int flags, AtLink at_link,
                         struct stat* info = nullptr);

// A new regular file made exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) with the access mode
// `access` (O_WRONLY or O_RDWR): whatever held the name (a temporary left by a crash, a link, a
// pipe, a second name of another file) is removed first, never followed or written into; a folder
// or device there fails.
Result<int> create_new(const std::filesystem::path& path, int access);

// unlink(), counted by the fault seam; gives 0 or the error number.
int unlink_counted(const std::filesystem::path& path);

}  // namespace qor::platform::posix

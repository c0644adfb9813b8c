// Internal to the Win32 implementation: the one way a file is opened. The entry itself is opened
// (FILE_FLAG_OPEN_REPARSE_POINT), never what a reparse point there (a symbolic link, a junction)
// names, and only a regular disk file is used: a reparse point, a folder, or anything that is no
// disk file (a device name such as NUL or CON, a pipe) is refused with a text that says what
// stands in the file's place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/fs.hpp"
#include "platform/win32/text.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor::platform::win32 {

// What a reparse point in the place of the file means to the opener.
enum class AtLink {
  kRefuse,   // the file is read or changed in place: a link is an error
  kReplace,  // the file is made whole: the link is removed (never followed) and the file made anew
  kFollow,   // the file is read where a link there leads (the administrator's own files, never
             // a name from outside); what it leads to must still be a regular disk file
};

// Refuses what stands under the name before it is opened: a reparse point (removed instead with
// kReplace, passed with kFollow) or a folder (also a link to one, with kFollow). A missing entry
// passes.
Status check_entry(const std::filesystem::path& path, AtLink at_link);
// Refuses an opened handle that is no regular disk file; `info` receives its metadata.
Status check_opened(HANDLE handle, const std::filesystem::path& path,
                    BY_HANDLE_FILE_INFORMATION* info = nullptr);

// The regular file at the path, opened with every sharing mode as `access` and `disposition`
// ask, both checks above made.
Result<Handle> open_regular(const std::filesystem::path& path, DWORD access, DWORD disposition,
                            AtLink at_link, BY_HANDLE_FILE_INFORMATION* info = nullptr);

// A new file made with CREATE_NEW: whatever held the name (a temporary left by a crash, a link, a
// second name of another file) is removed first, never followed or written into; a folder there
// fails.
Result<Handle> create_new(const std::filesystem::path& path, DWORD access);

// The regular file at the path, at most `limit` bytes, read through an open that shuts writers
// out (it fails while one holds the file, and none comes in while it reads): `info` says so. With
// `more`, a file longer than `first` bytes is read past them only when `more` says so of them;
// `cut` (when given) tells whether the rest stayed unread.
Result<Bytes> read_writers_shut_out(const std::filesystem::path& path, std::uint64_t limit,
                                    FileInfo& info, std::uint64_t first,
                                    const std::function<bool(BytesView)>& more, bool* cut);

}  // namespace qor::platform::win32

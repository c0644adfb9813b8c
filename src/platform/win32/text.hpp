// Internal to the Win32 implementation: the one place where texts cross between the layer's
// UTF-8 and the UTF-16 of the Windows API, owned handles, and errors made of GetLastError().
//
// Paths arrive as std::filesystem::path values built from UTF-8 bytes. mingw's path widens
// narrow text byte by byte (as Latin-1), so such a path holds one code unit per UTF-8 byte;
// wide_path() turns those bytes back into UTF-16. A path that already holds real UTF-16 (a unit
// above 0xFF, or bytes that are no UTF-8) is taken as it is.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.hpp"

namespace qor::platform::win32 {

std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);
// The last component of the open entry's own name, as its folder holds it; none when the system
// does not tell.
std::optional<std::string> held_name(HANDLE handle);

// The path as the Windows API takes it: UTF-16 with "\" separators.
std::wstring wide_path(const std::filesystem::path& path);
// The path as UTF-8 text, separators as written, for messages and the status file.
std::string path_text(const std::filesystem::path& path);
// A path of the layer's form (UTF-8 bytes) for a UTF-16 name.
std::filesystem::path path_of_wide(std::wstring_view text);

// The system's text of a Win32 error code, without the trailing line end.
std::string error_text(DWORD code);

ErrorKind kind_of(DWORD code);
// "{what} {path}: {system text}" with the kind of the code.
std::unexpected<Error> fail_code(std::string_view what, const std::filesystem::path& path,
                                 DWORD code);
inline std::unexpected<Error> fail_last(std::string_view what, const std::filesystem::path& path) {
  return fail_code(what, path, ::GetLastError());
}

// A handle closed on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  ~Handle() { close(); }

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return h;
  }
  // Gives 0 or the error code of CloseHandle().
  DWORD close() {
    if (!valid()) return 0;
    const BOOL closed = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed ? 0 : ::GetLastError();
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The handle behind a C runtime descriptor made from it (_open_osfhandle), which the file
// objects keep so that their headers stay the same on every system.
inline HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Every sharing mode: others may read, write, delete and rename while the file is open, which
// the log, the status file and the box need; nothing here holds a file against another process
// except the lock file.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW with every sharing mode.
HANDLE open_shared(const std::filesystem::path& path, DWORD access, DWORD disposition,
                   DWORD flags = FILE_ATTRIBUTE_NORMAL);

// Writes every byte at the handle's position (or at `offset` when given); gives 0 or the code.
DWORD write_all(HANDLE handle, const void* data, std::size_t size);
DWORD write_all_at(HANDLE handle, std::uint64_t offset, const void* data, std::size_t size);
// Reads up to `size` bytes at `offset`; `done` is what was read (fewer only at the end).
DWORD read_at(HANDLE handle, std::uint64_t offset, void* data, std::size_t size,
              std::size_t& done);

}  // namespace qor::platform::win32

// Win32 implementation of platform/lock.hpp: the claim is the sharing mode of the open handle.
// The holder opens the file for reading and writing and lets others only read it, so every
// second opener for writing (in this process or another) is refused with a sharing violation
// until the holder's handle closes, which the system does when the holder exits. The descriptor
// kept by the object is a C runtime one made from the handle.
#include "platform/lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include "platform/win32/open_file.hpp"
#include "platform/win32/text.hpp"

namespace qor::platform {

Result<LockedFile> LockedFile::acquire(const std::filesystem::path& path) {
  // A link in the place of the lock file is refused: the process id would land in what it names.
  if (Status checked = win32::check_entry(path, win32::AtLink::kRefuse); !checked) {
    return fail(checked.error());
  }
  HANDLE handle = ::CreateFileW(win32::wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) {
      return fail(held_error(path));
    }
    return fail(
        fmt::format("не удалось открыть файл {}: {}", win32::path_text(path), win32::error_text(e)),
        ErrorKind::kIo);
  }
  if (Status checked = win32::check_opened(handle, path); !checked) {
    ::CloseHandle(handle);
    return fail(checked.error());
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return fail(fmt::format("не удалось открыть файл {}: {}", win32::path_text(path),
                            win32::error_text(ERROR_TOO_MANY_OPEN_FILES)),
                ErrorKind::kIo);
  }
  return LockedFile(path, Descriptor(fd));
}

Status LockedFile::replace_content(std::string_view text) {
  if (!fd_.is_open()) {
    return fail(fmt::format("не удалось записать файл {}: {}", win32::path_text(path_),
                            win32::error_text(ERROR_INVALID_HANDLE)),
                ErrorKind::kIo);
  }
  const HANDLE handle = win32::handle_of(fd_.get());
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) {
    return fail(fmt::format("не удалось очистить файл {}: {}", win32::path_text(path_),
                            win32::error_text(::GetLastError())),
                ErrorKind::kIo);
  }
  if (const DWORD e = win32::write_all_at(handle, 0, text.data(), text.size()); e != 0) {
    return fail(fmt::format("не удалось записать файл {}: {}", win32::path_text(path_),
                            win32::error_text(e)),
                ErrorKind::kIo);
  }
  return {};
}

}  // namespace qor::platform

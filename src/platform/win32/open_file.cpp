// Win32 implementation of the internal win32/open_file.hpp.
#include "platform/win32/open_file.hpp"

#include "platform/fs.hpp"
#include "platform/special_entry.hpp"

namespace qor::platform::win32 {
namespace {

constexpr std::string_view kOpenFailed = "не удалось открыть файл";

}  // namespace

Status check_entry(const std::filesystem::path& path, AtLink at_link) {
  const DWORD attributes = ::GetFileAttributesW(wide_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  if (at_link == AtLink::kFollow) {
    // What a followed link leads to is looked at once it is open; a folder, or a link to one,
    // opens as no file at all (the open fails with a refusal of access), so it is told here.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return refuse_special_entry(kOpenFailed, path, SpecialEntry::kFolder);
    }
    return {};
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (at_link == AtLink::kRefuse) {
      return refuse_special_entry(kOpenFailed, path, SpecialEntry::kLink);
    }
    return platform::remove_file(path);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refuse_special_entry(kOpenFailed, path, SpecialEntry::kFolder);
  }
  return {};
}

Status check_opened(HANDLE handle, const std::filesystem::path& path,
                    BY_HANDLE_FILE_INFORMATION* info) {
  switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      return refuse_special_entry(kOpenFailed, path, SpecialEntry::kPipe);
    default:
      return refuse_special_entry(kOpenFailed, path, SpecialEntry::kDevice);
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handle, &data)) return fail_last(kOpenFailed, path);
  // Made between the look at the entry and the open.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return refuse_special_entry(kOpenFailed, path, SpecialEntry::kLink);
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refuse_special_entry(kOpenFailed, path, SpecialEntry::kFolder);
  }
  if (info != nullptr) *info = data;
  return {};
}

Result<Handle> open_regular(const std::filesystem::path& path, DWORD access, DWORD disposition,
                            AtLink at_link, BY_HANDLE_FILE_INFORMATION* info) {
  if (Status checked = check_entry(path, at_link); !checked) return fail(checked.error());
  const DWORD entry = at_link == AtLink::kFollow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
  Handle handle(open_shared(path, access, disposition, FILE_ATTRIBUTE_NORMAL | entry));
  if (!handle.valid()) return fail_last(kOpenFailed, path);
  if (Status checked = check_opened(handle.get(), path, info); !checked) {
    return fail(checked.error());
  }
  return handle;
}

Result<Handle> create_new(const std::filesystem::path& path, DWORD access) {
  // A name someone keeps making again between the removal and the create is given up on.
  constexpr int kTries = 100;
  for (int attempt = 1;; ++attempt) {
    Handle handle(open_shared(path, access, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
    if (handle.valid()) {
      if (Status checked = check_opened(handle.get(), path); !checked) {
        return fail(checked.error());
      }
      return handle;
    }
    const DWORD e = ::GetLastError();
    if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || attempt == kTries) {
      return fail_code("не удалось создать файл", path, e);
    }
    const DWORD attributes = ::GetFileAttributesW(wide_path(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return refuse_special_entry("не удалось создать файл", path, SpecialEntry::kFolder);
    }
    // A device name (NUL, CON) is no entry to remove; the create above opens it and refuses it.
    if (Status removed = platform::remove_file(path);
        !removed && removed.error().kind != ErrorKind::kNotFound) {
      return fail(removed.error());
    }
  }
}

}  // namespace qor::platform::win32

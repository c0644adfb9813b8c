// Win32 implementation of platform/fs.hpp. Every file is opened with every sharing mode (others
// may read, write, rename and delete it meanwhile); a replace is one MoveFileExW with
// MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH. A reparse point that is a name surrogate
// (a symbolic link or a junction) is reported as kSymlink and so never entered by a walk.
// Names are looked up by the file system itself, which ignores letter case.
#include "platform/fs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/random_token.hpp"
#include "platform/read_growing.hpp"
#include "platform/win32/open_file.hpp"
#include "platform/win32/text.hpp"

namespace qor::platform {
namespace {

using win32::AtLink;
using win32::fail_code;
using win32::fail_last;
using win32::Handle;
using win32::wide_path;

std::unexpected<Error> fail_rename(const Path& from, const Path& to, DWORD code) {
  return fail(fmt::format("не удалось переименовать файл {} в {}: {}", win32::path_text(from),
                          win32::path_text(to), win32::error_text(code)),
              win32::kind_of(code));
}

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochShift = 116444736000000000LL;

UtcTime utc_of(const FILETIME& time) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime) -
      kEpochShift;
  std::int64_t seconds = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return UtcTime{seconds, static_cast<std::int32_t>(rest * 100)};
}

EntryType type_of(DWORD attributes, bool name_surrogate) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && name_surrogate) {
    return EntryType::kSymlink;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryType::kOther;
  return EntryType::kFile;
}

FileInfo info_of(const BY_HANDLE_FILE_INFORMATION& data, bool name_surrogate) {
  FileInfo info;
  info.type = type_of(data.dwFileAttributes, name_surrogate);
  info.size = info.type == EntryType::kDirectory
                  ? 0
                  : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modified = utc_of(data.ftLastWriteTime);
  info.links = data.nNumberOfLinks;
  info.attributes = data.dwFileAttributes;
  info.id = FileId{data.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow};
  return info;
}

// True when the open handle is a reparse point of the name-surrogate kind.
bool is_name_surrogate(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag))) {
    return true;  // an unknown reparse point is never followed either
  }
  return IsReparseTagNameSurrogate(tag.ReparseTag);
}

Result<FileInfo> info_at(const Path& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open too
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle handle(win32::open_shared(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags));
  if (!handle.valid()) return fail_last("не удалось получить сведения о файле", path);
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handle.get(), &data)) {
    return fail_last("не удалось получить сведения о файле", path);
  }
  return info_of(data, !follow && is_name_surrogate(handle.get(), data.dwFileAttributes));
}

// Attributes of the entry itself, or INVALID_FILE_ATTRIBUTES.
DWORD attributes_of(const Path& path) { return ::GetFileAttributesW(wide_path(path).c_str()); }

// How a writer comes by its file.
enum class Making {
  kTruncate,  // the regular file there is cut to nothing (a link there is replaced), or made
  kAppend,    // the regular file there is added to (a link there is refused), or made
  kNew,       // made exclusively, whatever held the name removed first (temporaries)
};

Result<Handle> writer_handle(const Path& path, Making making) {
  switch (making) {
    case Making::kTruncate:
      return win32::open_regular(path, GENERIC_WRITE, CREATE_ALWAYS, AtLink::kReplace);
    case Making::kAppend:
      // FILE_APPEND_DATA alone: every write lands at the end, whatever others wrote meanwhile.
      return win32::open_regular(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS,
                                 AtLink::kRefuse);
    case Making::kNew:
      break;
  }
  return win32::create_new(path, GENERIC_WRITE);
}

Status write_with(const Path& path, BytesView data, Making making, bool sync) {
  auto opened = writer_handle(path, making);
  if (!opened) return fail(std::move(opened.error()));
  Handle handle = std::move(*opened);
  // A file made new is this call's own: it goes again when it cannot be written whole.
  const auto failed = [&](std::string_view what, DWORD e) {
    handle.close();
    if (making == Making::kNew) ::DeleteFileW(wide_path(path).c_str());
    return fail_code(what, path, e);
  };
  if (const DWORD e = win32::write_all(handle.get(), data.data(), data.size()); e != 0) {
    return failed("не удалось записать файл", e);
  }
  if (sync && !::FlushFileBuffers(handle.get())) {
    return failed("не удалось сбросить на диск файл", ::GetLastError());
  }
  if (const DWORD e = handle.close(); e != 0) return failed("не удалось записать файл", e);
  return {};
}

// A target held open (with FILE_SHARE_DELETE, as every file of this layer) refuses a plain
// replace; Windows 10 1607 and later replace it with POSIX semantics, the holder keeping the
// old file. Gives 0 or the error code.
DWORD replace_held_target(const std::wstring& from, const std::wstring& to) {
  Handle source(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, win32::kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!source.valid()) return ::GetLastError();
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  constexpr DWORD kReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
  constexpr DWORD kPosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
  info->Flags = kReplaceIfExists | kPosixSemantics;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), info->FileName);
  if (!::SetFileInformationByHandle(source.get(), kRenameInfoEx, info,
                                    static_cast<DWORD>(buffer.size()))) {
    return ::GetLastError();
  }
  return 0;
}

// How often a replace is tried while another process holds the target: readers (a manager
// program reading the status file, a client reading its answer) hold a file only a moment.
constexpr int kReplaceTries = 20;
constexpr DWORD kReplacePauseMs = 10;

Status move_replacing(const Path& from, const Path& to) {
  const std::wstring wide_from = wide_path(from);
  const std::wstring wide_to = wide_path(to);
  DWORD error = 0;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    error = ::GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held) break;
    if (replace_held_target(wide_from, wide_to) == 0) return {};
    if (attempt == kReplaceTries) break;
    ::Sleep(kReplacePauseMs);
  }
  // The error of the plain move is the one to report.
  return fail_rename(from, to, error);
}

// The file open at `handle`, read from `from` to its end or to `most` bytes (read_growing, from
// `room` bytes on).
Result<Bytes> read_open_file(const Handle& handle, const Path& path, std::size_t room,
                             std::size_t most, std::uint64_t from = 0) {
  Bytes bytes;
  const DWORD e = read_growing(
      bytes, room, most, [&](std::size_t offset, Byte* to, std::size_t size, std::size_t& got) {
        return win32::read_at(handle.get(), from + offset, to, size, got);
      });
  if (e != 0) return fail_code("не удалось прочитать файл", path, e);
  return bytes;
}

Result<Bytes> read_whole_file(const Path& path, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION data{};
  auto opened = win32::open_regular(path, GENERIC_READ, OPEN_EXISTING, AtLink::kRefuse, &data);
  if (!opened) return fail(std::move(opened.error()));
  const Handle handle = std::move(*opened);
  if (info != nullptr) *info = info_of(data, false);
  const std::uint64_t size =
      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const std::size_t room = size > 0 ? static_cast<std::size_t>(size) + 1 : 65536;
  return read_open_file(handle, path, room, std::numeric_limits<std::size_t>::max());
}

}  // namespace

Result<Bytes> read_file(const Path& path) { return read_whole_file(path, nullptr); }

Result<Bytes> read_file(const Path& path, FileInfo& info) { return read_whole_file(path, &info); }

Status write_file(const Path& path, BytesView data) {
  return write_with(path, data, Making::kTruncate, false);
}

Status write_file(const Path& path, std::string_view data) {
  return platform::write_file(path, as_bytes(data));
}

Status append_file(const Path& path, BytesView data) {
  return write_with(path, data, Making::kAppend, false);
}

Status AppendTarget::append(const Path& path, BytesView data) { return append_file(path, data); }

Result<Bytes> read_file_bounded(const Path& path, std::uint64_t limit, FileInfo& info) {
  return win32::read_writers_shut_out(path, limit, info, std::numeric_limits<std::uint64_t>::max(),
                                      {}, nullptr);
}

}  // namespace qor::platform

namespace qor::platform::win32 {

Result<Bytes> read_writers_shut_out(const Path& path, std::uint64_t limit, FileInfo& info,
                                    std::uint64_t first, const std::function<bool(BytesView)>& more,
                                    bool* cut) {
  if (cut != nullptr) *cut = false;
  // The reparse point itself is opened, never what it names, and refused. Writers are not
  // shared with: while a client still writes the file, the open fails and the file waits.
  if (Status checked = win32::check_entry(path, AtLink::kRefuse); !checked) {
    return fail(checked.error());
  }
  Handle handle(::CreateFileW(wide_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return fail_last("не удалось открыть файл", path);
  BY_HANDLE_FILE_INFORMATION data{};
  if (Status checked = win32::check_opened(handle.get(), path, &data); !checked) {
    return fail(checked.error());
  }
  info = info_of(data, false);
  info.writers_shut_out = true;
  const auto too_large = [&] {
    return fail(fmt::format("файл {} больше {} байт", win32::path_text(path), limit),
                ErrorKind::kInvalidData);
  };
  if (info.size > limit) return too_large();
  const std::size_t most = static_cast<std::size_t>(limit) + 1;
  if (more && first < info.size) {
    // The first piece, and the rest only when it asks for it, all through the one open: no writer
    // comes in between.
    const auto piece_size = static_cast<std::size_t>(first);
    auto piece = read_open_file(handle, path, piece_size, piece_size);
    if (!piece || piece->size() < piece_size) return piece;
    if (!more(*piece)) {
      if (cut != nullptr) *cut = true;
      return piece;
    }
    auto rest = read_open_file(handle, path, static_cast<std::size_t>(info.size) - piece_size + 1,
                               most - piece_size, first);
    if (!rest) return rest;
    *piece += *rest;
    if (piece->size() > limit) return too_large();
    return piece;
  }
  // The file may grow up to the limit while it is read.
  auto bytes = read_open_file(handle, path, static_cast<std::size_t>(info.size) + 1, most);
  if (bytes && bytes->size() > limit) return too_large();
  return bytes;
}

}  // namespace qor::platform::win32

namespace qor::platform {

Status write_file_fresh(const Path& path, BytesView data) {
  const Path folder = path.has_parent_path() ? path.parent_path() : Path(".");
  Path temp;
  Handle handle;
  // A short name of our own (the target's name may already be as long as a name can be), random
  // each try so that a client cannot hold it beforehand; every try taken means a broken source.
  for (int attempt = 1; !handle.valid(); ++attempt) {
    temp = folder / fmt::format(".qor-{:016x}.TMP", random_token());
    handle = Handle(win32::open_shared(temp, GENERIC_WRITE, CREATE_NEW));
    if (!handle.valid()) {
      const DWORD e = ::GetLastError();
      if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) ||
          attempt >= 8) {
        return fail_code("не удалось создать файл", temp, e);
      }
    }
  }
  DWORD e = win32::write_all(handle.get(), data.data(), data.size());
  if (const DWORD closed = handle.close(); e == 0) e = closed;
  if (e != 0) {
    ::DeleteFileW(wide_path(temp).c_str());
    return fail_code("не удалось записать файл", temp, e);
  }
  // The move replaces the entry: a link or a second name of another file there is never
  // written through.
  if (auto moved = move_replacing(temp, path); !moved) {
    ::DeleteFileW(wide_path(temp).c_str());
    return moved;
  }
  return {};
}

Status replace_file(const Path& path, BytesView data, const Path& temp_path) {
  const Path temp = temp_path.empty() ? temp_sibling(path) : temp_path;
  if (auto written = write_with(temp, data, Making::kNew, true); !written) return written;
  // With write-through the move is on disk when it returns; no folder flush is needed.
  if (auto moved = move_replacing(temp, path); !moved) {
    ::DeleteFileW(wide_path(temp).c_str());
    return moved;
  }
  return {};
}

Status replace_file(const Path& path, std::string_view data, const Path& temp_path) {
  return replace_file(path, as_bytes(data), temp_path);
}

Status sync_path(const Path& path) {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail_last("не удалось открыть файл", path);
  // Folder entries reach the disk with the operations themselves (write-through moves).
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  auto handle = win32::open_regular(path, GENERIC_WRITE, OPEN_EXISTING, AtLink::kRefuse);
  if (!handle) return fail(std::move(handle.error()));
  if (!::FlushFileBuffers(handle->get()))
    return fail_last("не удалось сбросить на диск файл", path);
  return {};
}

Result<FileInfo> file_info(const Path& path) { return info_at(path, true); }

Result<FileInfo> link_info(const Path& path) { return info_at(path, false); }

bool exists(const Path& path) {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  return info_at(path, true).has_value();  // a dangling link is nothing
}

bool entry_exists(const Path& path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

bool is_directory(const Path& path) {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  auto info = info_at(path, true);
  return info && info->type == EntryType::kDirectory;
}

bool is_regular_file(const Path& path) {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  }
  auto info = info_at(path, true);
  return info && info->type == EntryType::kFile;
}

Status create_directories(const Path& path) {
  if (path.empty()) return {};
  if (platform::is_directory(path)) return {};
  const Path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = platform::create_directories(parent); !made) return made;
  }
  if (!::CreateDirectoryW(wide_path(path).c_str(), nullptr)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_ALREADY_EXISTS && platform::is_directory(path)) return {};
    return fail_code("не удалось создать каталог", path, e);
  }
  return {};
}

Status remove_file(const Path& path) {
  const std::wstring wide = wide_path(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // A link to a folder is a folder entry of its own: it goes with RemoveDirectoryW, its target
  // stays.
  const bool folder_link = attributes != INVALID_FILE_ATTRIBUTES &&
                           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                           (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const BOOL removed = folder_link ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (!removed) return fail_last("не удалось удалить файл", path);
  return {};
}

Status remove_file_if_same(const Path& path, const FileId& id) {
  if (!id.known()) return remove_file(path);
  // The file is opened for deletion and deleted through that handle, so the one removed is the
  // one compared, whatever is put under its name meanwhile.
  Handle handle(win32::open_shared(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle.valid()) return fail_last("не удалось удалить файл", path);
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handle.get(), &data)) {
    return fail_last("не удалось удалить файл", path);
  }
  if (info_of(data, false).id != id) {
    return fail(
        fmt::format("не удалось удалить файл {}: на его месте другой файл", win32::path_text(path)),
        ErrorKind::kNotFound);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};  // DeleteFile: a name windows.h also takes as a macro
  if (!::SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition,
                                    sizeof(disposition))) {
    return fail_last("не удалось удалить файл", path);
  }
  return {};
}

Result<bool> rename_if_free(const Path& from, const Path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (::MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), 0)) return true;
  const DWORD e = ::GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
  return fail_rename(from, to, e);
}

Status remove_directory(const Path& path) {
  if (!::RemoveDirectoryW(wide_path(path).c_str())) {
    return fail_last("не удалось удалить каталог", path);
  }
  return {};
}

Status rename(const Path& from, const Path& to) { return move_replacing(from, to); }

Result<std::vector<DirEntryInfo>> list_directory_info(
    const Path& path, const std::function<bool(const DirEntry&)>& pick, EntryInfoRequest request,
    const ListingGoesOn& go_on) {
  const Path folder = path.empty() ? Path(".") : path;
  std::wstring pattern = wide_path(folder);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntryInfo> entries;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // A drive root has no "." entry: nothing found there is an empty folder.
    if (e == ERROR_FILE_NOT_FOUND && platform::is_directory(path)) return entries;
    return fail_code("не удалось прочитать каталог", path, e);
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if (go_on && !go_on()) {
      ::FindClose(find);
      return listing_stopped(path);
    }
    DirEntryInfo listed;
    listed.entry.name = win32::wide_to_utf8(name);
    const bool reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool surrogate = reparse && IsReparseTagNameSurrogate(data.dwReserved0);
    listed.entry.type = type_of(data.dwFileAttributes, surrogate);
    if (pick(listed.entry)) {
      // The find data describes a reparse point itself, and holds no link count: only then is
      // the entry opened.
      if ((reparse && request.follow_links) || request.link_count) {
        auto info = info_at(folder / win32::path_of_wide(data.cFileName), request.follow_links);
        if (info) listed.info = *info;
      } else {
        FileInfo info;
        info.type = listed.entry.type;
        info.size =
            info.type == EntryType::kDirectory
                ? 0
                : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        info.modified = utc_of(data.ftLastWriteTime);
        info.links = 0;
        info.attributes = data.dwFileAttributes;
        listed.info = info;
      }
      if (listed.info && !request.link_count) listed.info->links = 0;
    }
    entries.push_back(std::move(listed));
  } while (::FindNextFileW(find, &data));
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return fail_code("не удалось прочитать каталог", path, error);
  std::sort(entries.begin(), entries.end(), [](const DirEntryInfo& a, const DirEntryInfo& b) {
    return a.entry.name < b.entry.name;
  });
  return entries;
}

std::optional<Path> find_entry(const Path& folder, std::string_view name) {
  if (name.empty() || name.find_first_of("*?") != std::string_view::npos) return std::nullopt;
  // The file system ignores letter case by itself; the listing of that one name gives its
  // spelling on disk.
  const Path asked = folder / Path(std::string(name));
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(wide_path(asked).c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  ::FindClose(find);
  return folder / win32::path_of_wide(data.cFileName);
}

std::string path_text(const Path& path) { return win32::path_text(path); }

}  // namespace qor::platform

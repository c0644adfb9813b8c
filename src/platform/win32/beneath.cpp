// Win32 implementation of platform/beneath.hpp. Each component is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT) and refused when it is a reparse point; the folders stay open
// without FILE_SHARE_DELETE until the operation ends, so none of them can be renamed or replaced
// meanwhile, and the file is opened again for the operation only while it is still the entry
// that was checked. The file system looks names up ignoring letter case; the entry's own long
// name must equal the name given but for ASCII letter case, so that a short name ("~1"), a name
// with trailing dots or blanks, or one the file system folds onto another is refused.
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <optional>
#include <vector>

#include "platform/win32/text.hpp"

namespace qor::platform {
namespace {

using beneath_detail::joined;
using beneath_detail::refused;
using win32::Handle;
using win32::wide_path;

constexpr DWORD kHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kOpenAsItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr std::string_view kNotOrdinary = "не обычный файл";
constexpr std::string_view kNotAllowed = "имя недоступно";

std::unexpected<Error> failed(std::span<const std::string> parts, DWORD code) {
  auto error = refused(parts, win32::error_text(code));
  error.error().kind = win32::kind_of(code);
  return error;
}

struct Opened {
  Handle handle;
  BY_HANDLE_FILE_INFORMATION data{};
};

// Opens the entry itself, never what it points to; the error code when it cannot.
std::expected<Opened, DWORD> open_entry(const Path& path, DWORD access, DWORD share,
                                        DWORD disposition = OPEN_EXISTING) {
  Opened opened;
  opened.handle = Handle(::CreateFileW(wide_path(path).c_str(), access, share, nullptr, disposition,
                                       kOpenAsItself, nullptr));
  if (!opened.handle.valid()) return std::unexpected(::GetLastError());
  if (!::GetFileInformationByHandle(opened.handle.get(), &opened.data)) {
    return std::unexpected(::GetLastError());
  }
  return opened;
}

bool is_reparse(const Opened& entry) {
  return (entry.data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_folder(const Opened& entry) {
  return !is_reparse(entry) && (entry.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_ordinary_file(const Opened& entry) {
  const DWORD odd = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  return (entry.data.dwFileAttributes & odd) == 0 && entry.data.nNumberOfLinks == 1 &&
         ::GetFileType(entry.handle.get()) == FILE_TYPE_DISK;
}

bool same_entry(const Opened& a, const Opened& b) {
  return a.data.dwVolumeSerialNumber == b.data.dwVolumeSerialNumber &&
         a.data.nFileIndexHigh == b.data.nFileIndexHigh &&
         a.data.nFileIndexLow == b.data.nFileIndexLow;
}

// The entry's own name when it is the one given but for ASCII case.
std::optional<std::string> checked_name(const Opened& entry, const std::string& given) {
  std::optional<std::string> name = win32::held_name(entry.handle.get());
  if (!name || !beneath_detail::same_ignoring_ascii_case(*name, given)) return std::nullopt;
  return name;
}

struct Place {
  std::vector<Handle> folders;     // held until the operation ends
  Path folder;                     // the folder that holds the last name
  std::vector<std::string> names;  // as the folders hold them; a missing last one as given
  std::optional<Opened> last;      // the last entry when it exists
};

Result<Place> resolve(const Path& root, std::span<const std::string> parts, bool all_folders,
                      const BeneathRules& rules) {
  if (!beneath_detail::parts_ok(parts) || (!all_folders && parts.empty())) {
    return refused(parts, "недопустимое имя");
  }
  Place place;
  place.folder = root;
  const std::size_t folders = all_folders ? parts.size() : parts.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) {
    auto entry = open_entry(place.folder / parts[i], FILE_READ_ATTRIBUTES, kHoldShare);
    if (!entry) return failed(parts, entry.error());
    if (!is_folder(*entry)) return failed(parts, ERROR_DIRECTORY);
    std::optional<std::string> name = checked_name(*entry, parts[i]);
    if (!name) return refused(parts, kNotAllowed);
    place.folder /= *name;
    place.names.push_back(std::move(*name));
    place.folders.push_back(std::move(entry->handle));
  }
  if (!all_folders) {
    auto entry = open_entry(place.folder / parts.back(), FILE_READ_ATTRIBUTES, win32::kShareAll);
    if (entry) {
      std::optional<std::string> name = checked_name(*entry, parts.back());
      if (!name) return refused(parts, kNotAllowed);
      place.names.push_back(std::move(*name));
      place.last = std::move(*entry);
    } else if (entry.error() == ERROR_FILE_NOT_FOUND || entry.error() == ERROR_PATH_NOT_FOUND) {
      place.names.push_back(parts.back());
    } else {
      return failed(parts, entry.error());
    }
  }
  if (rules.allowed && !rules.allowed(place.names)) return refused(parts, kNotAllowed);
  return place;
}

Path last_path(const Place& place) { return place.folder / place.names.back(); }

Status ordinary_last(const Place& place, std::span<const std::string> parts) {
  if (!place.last) return failed(parts, ERROR_FILE_NOT_FOUND);
  if (!is_ordinary_file(*place.last)) return refused(parts, kNotOrdinary);
  return {};
}

// The last entry opened again for the operation, while it is still the one checked.
Result<Opened> reopen(const Place& place, std::span<const std::string> parts, DWORD access) {
  auto entry = open_entry(last_path(place), access, win32::kShareAll);
  if (!entry) return failed(parts, entry.error());
  if (!same_entry(*entry, *place.last) || !is_ordinary_file(*entry)) {
    return refused(parts, kNotOrdinary);
  }
  return std::move(*entry);
}

Status before_change(const BeneathRules& rules, const Place& place) {
  if (!rules.before_change) return {};
  return rules.before_change(last_path(place));
}

// The regular file of one name that the parts lead to, opened for reading; `path` receives its
// full path as the folders hold the names.
Result<Opened> open_for_reading(const Path& root, std::span<const std::string> parts,
                                const BeneathRules& rules, Path* path = nullptr) {
  auto place = resolve(root, parts, false, rules);
  if (!place) return std::unexpected(std::move(place.error()));
  if (auto ok = ordinary_last(*place, parts); !ok) return std::unexpected(ok.error());
  auto file = reopen(*place, parts, GENERIC_READ);
  if (!file) return std::unexpected(std::move(file.error()));
  if (path != nullptr) *path = last_path(*place);
  return file;
}

}  // namespace

Result<RandomAccessFile> beneath_open_read(const Path& root, std::span<const std::string> parts,
                                           const BeneathRules& rules) {
  Path path;
  auto file = open_for_reading(root, parts, rules, &path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The object keeps a C runtime descriptor of the handle, as its own openers do.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file->handle.get()), _O_BINARY);
  if (fd < 0) return failed(parts, ERROR_TOO_MANY_OPEN_FILES);
  file->handle.release();  // the descriptor owns it now
  return RandomAccessFile(std::move(path), Descriptor(fd));
}

Result<Bytes> beneath_read(const Path& root, std::span<const std::string> parts,
                           const BeneathRules& rules) {
  auto file = open_for_reading(root, parts, rules);
  if (!file) return std::unexpected(std::move(file.error()));
  constexpr std::size_t kChunk = 65536;
  Bytes bytes;
  std::size_t filled = 0;
  for (;;) {
    DWORD error = 0;
    std::size_t got = 0;
    bytes.resize_and_overwrite(filled + kChunk, [&](Byte* buffer, std::size_t) {
      error = win32::read_at(file->handle.get(), filled, buffer + filled, kChunk, got);
      return filled + got;
    });
    filled += got;
    if (error != 0) return failed(parts, error);
    if (got < kChunk) break;
  }
  return bytes;
}

Status beneath_write(const Path& root, std::span<const std::string> parts, BytesView data,
                     BeneathWrite mode, const BeneathRules& rules) {
  auto place = resolve(root, parts, false, rules);
  if (!place) return std::unexpected(std::move(place.error()));
  if (place->last) {
    if (auto ok = ordinary_last(*place, parts); !ok) return ok;
  }
  if (auto saved = before_change(rules, *place); !saved) return saved;
  const DWORD access =
      mode == BeneathWrite::kAppend ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
  auto file =
      open_entry(last_path(*place), access | FILE_READ_ATTRIBUTES, win32::kShareAll, OPEN_ALWAYS);
  if (!file) return failed(parts, file.error());
  const bool same_as_checked = place->last ? same_entry(*file, *place->last) : true;
  if (!same_as_checked || !is_ordinary_file(*file) || !checked_name(*file, place->names.back())) {
    return refused(parts, kNotOrdinary);
  }
  if (mode == BeneathWrite::kReplace) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file->handle.get(), start, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(file->handle.get())) {
      return failed(parts, ::GetLastError());
    }
  }
  if (const DWORD e = win32::write_all(file->handle.get(), data.data(), data.size()); e != 0) {
    return failed(parts, e);
  }
  if (const DWORD e = file->handle.close(); e != 0) return failed(parts, e);
  return {};
}

Status beneath_remove(const Path& root, std::span<const std::string> parts,
                      const BeneathRules& rules) {
  auto place = resolve(root, parts, false, rules);
  if (!place) return std::unexpected(std::move(place.error()));
  if (auto ok = ordinary_last(*place, parts); !ok) return ok;
  if (auto saved = before_change(rules, *place); !saved) return saved;
  auto file = reopen(*place, parts, DELETE | FILE_READ_ATTRIBUTES);
  if (!file) return std::unexpected(std::move(file.error()));
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(file->handle.get(), FileDispositionInfo, &disposition,
                                    sizeof(disposition))) {
    return failed(parts, ::GetLastError());
  }
  return {};
}

Status beneath_rename(const Path& root, std::span<const std::string> from,
                      std::span<const std::string> to, const BeneathRules& rules) {
  auto source = resolve(root, from, false, rules);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = resolve(root, to, false, rules);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto ok = ordinary_last(*source, from); !ok) return ok;
  if (target->last) {
    if (auto ok = ordinary_last(*target, to); !ok) return ok;
  }
  if (auto saved = before_change(rules, *source); !saved) return saved;
  if (auto saved = before_change(rules, *target); !saved) return saved;
  // A file that is open cannot be replaced, whatever its sharing: the target checked is let go
  // (its folders stay held, so nothing can be put in its place through a link meanwhile).
  target->last.reset();
  auto file = reopen(*source, from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::wstring new_name = wide_path(last_path(*target));
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (new_name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(new_name.size() * sizeof(wchar_t));
  std::copy(new_name.begin(), new_name.end(), info->FileName);
  if (!::SetFileInformationByHandle(file->handle.get(), FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size()))) {
    return failed(from, ::GetLastError());
  }
  return {};
}

Result<std::vector<BeneathEntry>> beneath_list(const Path& root,
                                               std::span<const std::string> folder,
                                               const BeneathRules& rules) {
  auto place = resolve(root, folder, true, rules);
  if (!place) return std::unexpected(std::move(place.error()));
  std::vector<BeneathEntry> entries;
  auto listed = list_directory(place->folder, rules.go_on);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> names = place->names;
  for (DirEntry& entry : *listed) {
    if (entry.type != EntryType::kFile && entry.type != EntryType::kDirectory) continue;
    if (rules.go_on && !rules.go_on()) return listing_stopped(place->folder);
    names.push_back(entry.name);
    const bool allowed = !rules.allowed || rules.allowed(names);
    names.pop_back();
    if (!allowed) continue;
    auto info = link_info(place->folder / entry.name);
    if (!info || (info->type != EntryType::kFile && info->type != EntryType::kDirectory)) continue;
    entries.push_back({std::move(entry.name), *info});
  }
  return entries;
}

Result<FileInfo> beneath_info(const Path& root, std::span<const std::string> parts,
                              const BeneathRules& rules) {
  auto place = resolve(root, parts, false, rules);
  if (!place) return std::unexpected(std::move(place.error()));
  if (!place->last) return failed(parts, ERROR_FILE_NOT_FOUND);
  return link_info(last_path(*place));
}

}  // namespace qor::platform

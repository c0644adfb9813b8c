// Win32 implementation of platform/box_folder.hpp. Every component below the box is opened as
// itself (FILE_FLAG_OPEN_REPARSE_POINT), refused when it is a reparse point, not a folder, or when
// its own long name differs from the one given (a short name, a name the file system folds onto
// another), and held without FILE_SHARE_DELETE for the folder's life: none of them can be renamed
// or replaced meanwhile, so a path through them reaches the held folder, and the changes are made
// by their paths with the layer's own calls.
#include "platform/box_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <optional>

#include "platform/win32/open_file.hpp"
#include "platform/win32/text.hpp"

namespace qor::platform {
namespace {

using box_folder_detail::bad_name;
using box_folder_detail::name_ok;
using win32::Handle;

constexpr DWORD kHeldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kHeldAsItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// The folder `name` at `path`, held; an error when it is anything else.
Result<Descriptor> hold_folder(const Path& path, std::string_view name, FileId& id) {
  Handle handle(::CreateFileW(win32::wide_path(path).c_str(), FILE_READ_ATTRIBUTES, kHeldShare,
                              nullptr, OPEN_EXISTING, kHeldAsItself, nullptr));
  if (!handle.valid()) return win32::fail_last("не удалось открыть каталог", path);
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handle.get(), &data)) {
    return win32::fail_last("не удалось открыть каталог", path);
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(fmt::format("не удалось открыть каталог {}: на пути ссылка или не каталог",
                            win32::path_text(path)),
                ErrorKind::kIo);
  }
  if (const std::optional<std::string> own = win32::held_name(handle.get()); !own || *own != name) {
    return fail(fmt::format("не удалось открыть каталог {}: его имя в каталоге иное",
                            win32::path_text(path)),
                ErrorKind::kIo);
  }
  id = FileId{data.dwVolumeSerialNumber,
              (std::uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow};
  const int fd =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_NOINHERIT);
  if (fd < 0) return fail(fmt::format("не удалось открыть каталог {}", win32::path_text(path)));
  handle.release();
  return Descriptor(fd);
}

}  // namespace

Result<BoxFolder> BoxFolder::open(const Path& box, std::span<const std::string> parts) {
  BoxFolder folder;
  folder.box_ = box;
  folder.path_ = box;
  if (!platform::is_directory(box)) {
    return fail(fmt::format("не удалось открыть каталог {}", win32::path_text(box)),
                ErrorKind::kNotFound);
  }
  for (const std::string& part : parts) {
    if (!name_ok(part)) return bad_name(folder.path_, part);
    folder.path_ /= part;
    auto held = hold_folder(folder.path_, part, folder.id_);
    if (!held) return std::unexpected(std::move(held.error()));
    folder.held_.push_back(std::move(*held));
    folder.parts_.push_back(part);
  }
  return folder;
}

Result<BoxFolder> BoxFolder::sub(std::string_view name) const {
  std::vector<std::string> parts = parts_;
  parts.emplace_back(name);
  return open(box_, parts);
}

Result<BoxFolder> BoxFolder::make_sub(std::string_view name) const {
  if (!name_ok(name)) return bad_name(path_, name);
  // Made through the held components, which nothing can rename meanwhile; held as sub() holds.
  if (!platform::entry_exists(path_of(name))) {
    if (auto made = platform::create_directories(path_of(name)); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  return sub(name);
}

Status BoxFolder::in_place() const {
  // The held components cannot be renamed or removed; the box itself is the operator's.
  return {};
}

Result<FileInfo> BoxFolder::info(std::string_view name) const {
  if (!name_ok(name)) return bad_name(path_, name);
  return platform::link_info(path_of(name));
}

std::optional<FileInfo> BoxFolder::look(std::string_view name) const {
  auto found = info(name);
  if (!found) return std::nullopt;
  return std::move(*found);
}

Result<Bytes> BoxFolder::read_regular(std::string_view name, std::uint64_t limit,
                                      FileInfo& read_info, const ReadPieces& pieces,
                                      bool* cut) const {
  if (!name_ok(name)) return bad_name(path_, name);
  if (cut != nullptr) *cut = false;
  // Looked at first, never opened as anything but a file: a reparse point or a device name is
  // refused as it is.
  auto entry = info(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->type != EntryType::kFile) {
    return fail(fmt::format("не удалось открыть файл {}: это не обычный файл",
                            win32::path_text(path_of(name))),
                ErrorKind::kInvalidData);
  }
  return win32::read_writers_shut_out(path_of(name), limit, read_info, pieces.first, pieces.more,
                                      cut);
}

Result<std::vector<DirEntry>> BoxFolder::list() const { return platform::list_directory(path_); }

Status BoxFolder::write_fresh(std::string_view name, BytesView data, bool sync,
                              FreshPlace /*place*/) const {
  // A replacing move writes nothing out at once here: every place is the same.
  if (!name_ok(name)) return bad_name(path_, name);
  if (auto written = platform::write_file_fresh(path_of(name), data); !written) return written;
  return sync ? platform::sync_path(path_of(name)) : Status{};
}

Result<RandomAccessFile> BoxFolder::create_file(std::string_view name) const {
  if (!name_ok(name)) return bad_name(path_, name);
  return RandomAccessFile::create_new(path_of(name));
}

Status BoxFolder::rename(std::string_view from, std::string_view to) const {
  return rename_to(from, *this, to);
}

Status BoxFolder::rename_to(std::string_view from, const BoxFolder& other,
                            std::string_view to) const {
  if (!name_ok(from)) return bad_name(path_, from);
  if (!name_ok(to)) return bad_name(other.path_, to);
  return platform::rename(path_of(from), other.path_of(to));
}

Result<bool> BoxFolder::rename_if_free(std::string_view from, std::string_view to) const {
  if (!name_ok(from)) return bad_name(path_, from);
  if (!name_ok(to)) return bad_name(path_, to);
  return platform::rename_if_free(path_of(from), path_of(to));
}

Status BoxFolder::remove(std::string_view name) const {
  auto entry = info(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->type == EntryType::kDirectory) return platform::remove_directory(path_of(name));
  auto removed = platform::remove_file(path_of(name));
  // A link to a folder is removed as a folder, its target untouched.
  if (!removed && entry->type == EntryType::kSymlink)
    return platform::remove_directory(path_of(name));
  return removed;
}

Status BoxFolder::remove_tree(std::string_view name) const {
  auto entry = info(name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->type != EntryType::kDirectory) return remove(name);
  {
    // Held as itself (a reparse point swapped in is refused, never followed), so that the paths
    // through it reach it while it is emptied.
    auto folder = sub(name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto children = folder->list();
    if (!children) return std::unexpected(std::move(children.error()));
    for (const DirEntry& child : *children) {
      auto removed = folder->remove_tree(child.name);
      if (!removed && removed.error().kind != ErrorKind::kNotFound) return removed;
    }
  }
  // An empty folder goes; a link put in its place once it was let go goes as a link.
  return remove(name);
}

Status BoxFolder::remove_if_same(std::string_view name, const FileId& id) const {
  if (!name_ok(name)) return bad_name(path_, name);
  return platform::remove_file_if_same(path_of(name), id);
}

}  // namespace qor::platform

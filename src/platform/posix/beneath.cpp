// POSIX implementation of platform/beneath.hpp. Every folder of a name is opened relative to the
// one before it, so nothing that happens to the paths meanwhile can lead the operation elsewhere;
// the last component is opened, renamed or removed relative to its folder's descriptor.
#include "platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/descriptor.hpp"
#include "platform/fault_seam.hpp"
#include "platform/posix/retry.hpp"
#include "platform/posix/stat_info.hpp"

namespace qor::platform {
namespace {

using beneath_detail::joined;
using beneath_detail::refused;
using posix::retry_on_eintr;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr std::string_view kNotOrdinary = "не обычный файл";
constexpr std::string_view kNotAllowed = "имя недоступно";

std::unexpected<Error> failed(std::span<const std::string> parts, int error_number) {
  const bool missing = error_number == ENOENT || error_number == ENOTDIR;
  auto error = refused(parts, std::strerror(error_number));
  error.error().kind = missing ? ErrorKind::kNotFound : ErrorKind::kIo;
  return error;
}

// The names of the folder, sorted, read through a second descriptor of it; false when `go_on`
// stopped the reading.
bool folder_names(int folder, std::vector<std::string>& names, const ListingGoesOn& go_on) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return true;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return true;
  }
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    if (go_on && !go_on()) {
      ::closedir(dir);
      return false;
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

// The entry of the folder that `name` means: the exact one, else the first in name order that
// equals it ignoring ASCII case; none when neither exists. The folder is `root` joined with
// `names`; the search through it fails when the rules' `go_on` stops it.
Result<std::optional<std::string>> entry_name(int folder, const Path& root,
                                              std::span<const std::string> names,
                                              const std::string& name, const BeneathRules& rules) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return name;  // an entry that cannot be looked at fails where it is opened
  }
  std::vector<std::string> entries;
  if (!folder_names(folder, entries, rules.go_on)) return listing_stopped(joined(root, names));
  for (std::string& entry : entries) {
    if (beneath_detail::same_ignoring_ascii_case(entry, name)) return std::move(entry);
  }
  return std::nullopt;
}

// The folders in one call when the kernel resolves beneath a folder without links; -1 otherwise
// (then the walk below decides, and also finds names written in other letter case).
int open_folders_at_once(int root, std::span<const std::string> folders) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  std::string path;
  for (const std::string& part : folders) {
    if (!path.empty()) path += '/';
    path += part;
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(retry_on_eintr(
      [&] { return ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof(how)); }));
#else
  (void)root;
  (void)folders;
  return -1;
#endif
}

struct Place {
  Descriptor folder;               // the folder that holds the last name
  std::vector<std::string> names;  // as the folders hold them; a missing last one as given
  bool exists = false;             // the last name is an entry of the folder
};

// Opens the folders of the name: every part when `all_folders`, else all but the last, which is
// then looked up in the last folder.
Result<Place> resolve(const Path& root, std::span<const std::string> parts, bool all_folders,
                      const BeneathRules& rules) {
  if (!beneath_detail::parts_ok(parts) || (!all_folders && parts.empty())) {
    return refused(parts, "недопустимое имя");
  }
  Place place;
  place.folder = Descriptor(
      retry_on_eintr([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (place.folder.get() < 0) return failed(parts, errno);
  const std::size_t folders = all_folders ? parts.size() : parts.size() - 1;
  if (folders > 0) {
    if (const int fd = open_folders_at_once(place.folder.get(), parts.first(folders)); fd >= 0) {
      place.folder = Descriptor(fd);
      place.names.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(folders));
    }
  }
  for (std::size_t i = place.names.size(); i < folders; ++i) {
    auto found = entry_name(place.folder.get(), root, place.names, parts[i], rules);
    if (!found) return std::unexpected(std::move(found.error()));
    std::optional<std::string>& name = *found;
    if (!name) return failed(parts, ENOENT);
    const int fd =
        retry_on_eintr([&] { return ::openat(place.folder.get(), name->c_str(), kFolderFlags); });
    if (fd < 0) return failed(parts, errno == ELOOP ? ENOTDIR : errno);
    place.folder = Descriptor(fd);
    place.names.push_back(std::move(*name));
  }
  if (!all_folders) {
    auto found = entry_name(place.folder.get(), root, place.names, parts.back(), rules);
    if (!found) return std::unexpected(std::move(found.error()));
    place.exists = found->has_value();
    place.names.push_back(found->value_or(parts.back()));
  }
  if (rules.allowed && !rules.allowed(place.names)) return refused(parts, kNotAllowed);
  return place;
}

// The last entry itself, which must be a regular file of one name.
Result<struct stat> ordinary_entry(const Place& place, std::span<const std::string> parts) {
  struct stat st;
  if (!place.exists) return failed(parts, ENOENT);
  if (::fstatat(place.folder.get(), place.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(parts, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return refused(parts, kNotOrdinary);
  return st;
}

Status ordinary_open(int fd, std::span<const std::string> parts) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(parts, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return refused(parts, kNotOrdinary);
  return {};
}

Status before_change(const BeneathRules& rules, const Path& root, const Place& place) {
  if (!rules.before_change) return {};
  return rules.before_change(joined(root, place.names));
}

// The regular file of one name that the parts lead to, opened for reading; `path` receives its
// full path as the folders hold the names.
Result<Descriptor> open_for_reading(const Path& root, std::span<const std::string> parts,
                                    const BeneathRules& rules, Path* path = nullptr) {
  auto place = resolve(root, parts, false, rules);
  if (!place) return std::unexpected(std::move(place.error()));
  if (!place->exists) return failed(parts, ENOENT);
  Descriptor file(retry_on_eintr([&] {
    return ::openat(place->folder.get(), place->names.back().c_str(), O_RDONLY | kFileFlags);
  }));
  if (file.get() < 0) return failed(parts, errno);
  if (auto ok = ordinary_open(file.get(), parts); !ok) return std::unexpected(ok.error());
  if (path != nullptr) *path = joined(root, place->names);
  return file;
}

}  // namespace

Result<RandomAccessFile> beneath_open_read(const Path& root, std::span<const std::string> parts,
                                           const BeneathRules& rules) {
  Path path;
  auto file = open_for_reading(root, parts, rules, &path);
  if (!file) return std::unexpected(std::move(file.error()));
  return RandomAccessFile(std::move(path), std::move(*file));
}

Result<Bytes> beneath_read(const Path& root, std::span<const std::string> parts,
                           const BeneathRules& rules) {
  auto opened = open_for_reading(root, parts, rules);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const Descriptor& file = *opened;
  Bytes bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = retry_on_eintr([&] { return ::read(file.get(), buffer, sizeof(buffer)); });
    if (got < 0) return failed(parts, errno);
    if (got == 0) break;
    bytes.append(reinterpret_cast<const Byte*>(buffer), static_cast<std::size_t>(got));
  }
  return bytes;
}

Status beneath_write(const Path& root, std::span<const std::string> parts, BytesView data,
                     BeneathWrite mode, const BeneathRules& rules) {
  auto place = resolve(root, parts, false, rules);
  if (!place) return std::unexpected(std::move(place.error()));
  if (place->exists) {
    if (auto entry = ordinary_entry(*place, parts); !entry) return std::unexpected(entry.error());
  }
  if (auto saved = before_change(rules, root, *place); !saved) return saved;
  const int flags =
      O_WRONLY | O_CREAT | kFileFlags | (mode == BeneathWrite::kAppend ? O_APPEND : 0);
  Descriptor file(retry_on_eintr(
      [&] { return ::openat(place->folder.get(), place->names.back().c_str(), flags, 0666); }));
  if (file.get() < 0) return failed(parts, errno);
  if (auto ok = ordinary_open(file.get(), parts); !ok) return ok;
  if (mode == BeneathWrite::kReplace && ::ftruncate(file.get(), 0) != 0) {
    return failed(parts, errno);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put =
        retry_on_eintr([&] { return ::write(file.get(), data.data() + done, data.size() - done); });
    if (put <= 0) return failed(parts, put < 0 ? errno : EIO);
    done += static_cast<std::size_t>(put);
    fault_wrote(static_cast<std::size_t>(put));
  }
  if (const int e = file.close(); e != 0) return failed(parts, e);
  return {};
}

Status beneath_remove(const Path& root, std::span<const std::string> parts,
                      const BeneathRules& rules) {
  auto place = resolve(root, parts, false, rules);
  if (!place) return std::unexpected(std::move(place.error()));
  if (auto entry = ordinary_entry(*place, parts); !entry) return std::unexpected(entry.error());
  if (auto saved = before_change(rules, root, *place); !saved) return saved;
  if (::unlinkat(place->folder.get(), place->names.back().c_str(), 0) != 0) {
    return failed(parts, errno);
  }
  return {};
}

Status beneath_rename(const Path& root, std::span<const std::string> from,
                      std::span<const std::string> to, const BeneathRules& rules) {
  auto source = resolve(root, from, false, rules);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = resolve(root, to, false, rules);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto entry = ordinary_entry(*source, from); !entry) return std::unexpected(entry.error());
  if (target->exists) {
    if (auto entry = ordinary_entry(*target, to); !entry) return std::unexpected(entry.error());
  }
  if (auto saved = before_change(rules, root, *source); !saved) return saved;
  if (auto saved = before_change(rules, root, *target); !saved) return saved;
  if (::renameat(source->folder.get(), source->names.back().c_str(), target->folder.get(),
                 target->names.back().c_str()) != 0) {
    return failed(from, errno);
  }
  return {};
}

Result<std::vector<BeneathEntry>> beneath_list(const Path& root,
                                               std::span<const std::string> folder,
                                               const BeneathRules& rules) {
  auto place = resolve(root, folder, true, rules);
  if (!place) return std::unexpected(std::move(place.error()));
  const Path where = joined(root, place->names);
  std::vector<std::string> listed;
  if (!folder_names(place->folder.get(), listed, rules.go_on)) return listing_stopped(where);
  std::vector<BeneathEntry> entries;
  std::vector<std::string> names = place->names;
  for (std::string& name : listed) {
    if (rules.go_on && !rules.go_on()) return listing_stopped(where);
    struct stat st;
    if (::fstatat(place->folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
    const bool allowed = !rules.allowed || rules.allowed(names);
    names.pop_back();
    if (allowed) entries.push_back({std::move(name), posix::info_of(st)});
  }
  return entries;
}

Result<FileInfo> beneath_info(const Path& root, std::span<const std::string> parts,
                              const BeneathRules& rules) {
  auto place = resolve(root, parts, false, rules);
  if (!place) return std::unexpected(std::move(place.error()));
  if (!place->exists) return failed(parts, ENOENT);
  struct stat st;
  if (::fstatat(place->folder.get(), place->names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(parts, errno);
  }
  return posix::info_of(st);
}

}  // namespace qor::platform

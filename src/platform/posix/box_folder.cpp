// POSIX implementation of platform/box_folder.hpp: the folder is one descriptor, opened from the
// box's; every name is opened, renamed or removed relative to it.
#include "platform/box_folder.hpp"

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

#include "platform/fault_seam.hpp"
#include "platform/posix/failure.hpp"
#include "platform/posix/retry.hpp"
#include "platform/posix/stat_info.hpp"
#include "platform/random_token.hpp"
#include "platform/read_growing.hpp"
#include "platform/special_entry.hpp"

namespace qor::platform {
namespace {

using box_folder_detail::bad_name;
using box_folder_detail::name_ok;
using posix::fail_errno;
using posix::retry_on_eintr;

constexpr int kHeldFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string held_name_of(std::string_view name) { return std::string(name); }

// A link or anything but a folder on the way is ELOOP or ENOTDIR; both name it.
std::unexpected<Error> held_open_failed(const Path& path, int e) {
  if (e == ELOOP || e == EXDEV) {
    return fail(fmt::format("не удалось открыть каталог {}: на пути ссылка", path.string()),
                ErrorKind::kIo);
  }
  return fail_errno("не удалось открыть каталог", path, e);
}

// The folders below `root` in one call where the kernel resolves beneath a folder without links;
// -1 with errno ENOSYS where it cannot (an old kernel, or a build without the call).
int open_held_beneath(int root, std::span<const std::string> parts) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(retry_on_eintr(
      [&] { return ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof(how)); }));
#else
  (void)root;
  (void)parts;
  errno = ENOSYS;
  return -1;
#endif
}

// The same one component at a time, each opened from the one before it and never followed.
int open_held_stepwise(int root, std::span<const std::string> parts) {
  Descriptor folder;
  int at = root;
  for (const std::string& part : parts) {
    const int fd = retry_on_eintr([&] { return ::openat(at, part.c_str(), kHeldFolderFlags); });
    if (fd < 0) return -1;
    folder = Descriptor(fd);
    at = fd;
  }
  return folder.release();
}

// The folder `parts` below the open folder `root`.
int open_held_below(int root, std::span<const std::string> parts) {
  if (parts.empty()) return retry_on_eintr([&] { return ::openat(root, ".", kHeldFolderFlags); });
  const int fd = open_held_beneath(root, parts);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG)) return fd;
  // No openat2 here (EPERM: a sandbox that refuses calls it does not know), or a path past
  // PATH_MAX, which a client can make of long names: one component at a time reaches it.
  return open_held_stepwise(root, parts);
}

FileId held_id_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return posix::info_of(st).id;
}

// Tries of a fresh file's random name: every one taken means a broken random source, not a client.
constexpr int kFreshNameTries = 8;

// The path of a name of a folder, for the fault seam and for errors: made the first time one of
// them asks, so that a change that goes well builds none where the seam is not built.
class NamePath {
 public:
  NamePath(const Path& folder, std::string_view name) : folder_(folder), name_(name) {}
  const Path& get() const {
    if (!path_) path_ = folder_ / name_;
    return *path_;
  }
  operator const Path&() const { return get(); }  // NOLINT: stands for the path in errors

 private:
  const Path& folder_;
  std::string_view name_;
  mutable std::optional<Path> path_;
};

// fault_point under the path of a name, or of `folder` flushed for that name's file; the path is
// made only where the seam is built.
int seam_point(FaultCall call, const NamePath& path, const Path* folder = nullptr) {
  if constexpr (!kFaultSeam) {
    (void)call;
    (void)path;
    (void)folder;
    return 0;
  } else {
    return folder != nullptr ? fault_point(call, *folder, path.get()) : fault_point(call, path);
  }
}

}  // namespace

Result<BoxFolder> BoxFolder::open(const Path& box, std::span<const std::string> parts) {
  BoxFolder folder;
  folder.box_ = box;
  folder.path_ = box;
  for (const std::string& part : parts) {
    if (!name_ok(part)) return bad_name(folder.path_, part);
    folder.path_ /= part;
    folder.parts_.push_back(part);
  }
  // The box itself is the operator's and reached as its path says.
  Descriptor root(
      retry_on_eintr([&] { return ::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!root.is_open()) return fail_errno("не удалось открыть каталог", box, errno);
  if (parts.empty()) {
    // The box's own number waits for id(): only a watch of it asks.
    folder.held_.push_back(std::move(root));
    return folder;
  }
  const int fd = open_held_below(root.get(), parts);
  if (fd < 0) return held_open_failed(folder.path_, errno);
  folder.held_.emplace_back(fd);
  folder.id_ = held_id_of(fd);
  return folder;
}

FileId BoxFolder::held_id() const { return held_id_of(held_.front().get()); }

Result<BoxFolder> BoxFolder::sub(std::string_view name) const {
  if (!name_ok(name)) return bad_name(path_, name);
  BoxFolder folder;
  folder.box_ = box_;
  folder.parts_ = parts_;
  folder.parts_.emplace_back(name);
  folder.path_ = path_ / name;
  const int fd = retry_on_eintr(
      [&] { return ::openat(held_.front().get(), held_name_of(name).c_str(), kHeldFolderFlags); });
  if (fd < 0) return held_open_failed(folder.path_, errno);
  folder.held_.emplace_back(fd);
  folder.id_ = held_id_of(fd);
  return folder;
}

Result<BoxFolder> BoxFolder::make_sub(std::string_view name) const {
  if (!name_ok(name)) return bad_name(path_, name);
  auto here = fresh();
  if (!here) return std::unexpected(std::move(here.error()));
  const std::string entry = held_name_of(name);
  if (::mkdirat(here->fd, entry.c_str(), 0777) != 0 && errno != EEXIST) {
    return fail_errno("не удалось создать каталог", path_of(name), errno);
  }
  // Opened from the folder as the box reaches it now, so that a folder moved out meanwhile
  // holds nothing made here.
  BoxFolder folder;
  folder.box_ = box_;
  folder.parts_ = parts_;
  folder.parts_.emplace_back(name);
  folder.path_ = path_ / name;
  const int fd =
      retry_on_eintr([&] { return ::openat(here->fd, entry.c_str(), kHeldFolderFlags); });
  if (fd < 0) return held_open_failed(folder.path_, errno);
  folder.held_.emplace_back(fd);
  folder.id_ = held_id_of(fd);
  return folder;
}

// The folder opened again from the box by its names, for a change: only while it is still the
// held one, so that a folder moved out of the box (where the held descriptor would lead) or
// swapped for a link or another folder takes nothing. The box itself is the operator's, never a
// client's to move: its held descriptor serves as it is, which spares every request at the box's
// root three calls a change.
Result<BoxFolder::Reached> BoxFolder::fresh() const {
  if (parts_.empty()) return Reached{Descriptor(), held_.front().get()};
  Descriptor root(
      retry_on_eintr([&] { return ::open(box_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!root.is_open()) return fail_errno("не удалось открыть каталог", box_, errno);
  Descriptor again(open_held_below(root.get(), parts_));
  if (!again.is_open()) return held_open_failed(path_, errno);
  if (!id_.known() || held_id_of(again.get()) != id_) {
    // The held folder is no longer where its names lead.
    return fail(fmt::format("каталог {} подменён", path_.string()), ErrorKind::kNotFound);
  }
  const int fd = again.get();
  return Reached{std::move(again), fd};
}

Status BoxFolder::in_place() const {
  auto again = fresh();
  if (!again) return std::unexpected(std::move(again.error()));
  return {};
}

Result<FileInfo> BoxFolder::info(std::string_view name) const {
  if (!name_ok(name)) return bad_name(path_, name);
  struct stat st;
  if (::fstatat(held_.front().get(), held_name_of(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail_errno("не удалось прочитать сведения о файле", path_of(name), errno);
  }
  return posix::info_of(st);
}

std::optional<FileInfo> BoxFolder::look(std::string_view name) const {
  if (!name_ok(name)) return std::nullopt;
  struct stat st;
  if (::fstatat(held_.front().get(), held_name_of(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return posix::info_of(st);
}

namespace {

std::optional<SpecialEntry> special_kind(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return SpecialEntry::kFolder;
  if (S_ISLNK(mode)) return SpecialEntry::kLink;
  if (S_ISFIFO(mode)) return SpecialEntry::kPipe;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return SpecialEntry::kDevice;
  if (S_ISSOCK(mode)) return SpecialEntry::kSocket;
  return SpecialEntry::kOther;
}

std::unexpected<Error> not_regular(const Path& path, SpecialEntry kind) {
  Error error = refuse_special_entry("не удалось открыть файл", path, kind).error();
  error.kind = ErrorKind::kInvalidData;
  return std::unexpected(std::move(error));
}

// One read of the open regular file, which was opened without waiting: a file system that
// honours the flag for a regular file (EAGAIN) has it cleared and is read again, waiting.
ssize_t read_regular_once(int fd, Byte* to, std::size_t size) {
  const ssize_t n = retry_on_eintr([&] { return ::read(fd, to, size); });
  if (n >= 0 || errno != EAGAIN) return n;
  if (::fcntl(fd, F_SETFL, 0) != 0) return -1;
  return retry_on_eintr([&] { return ::read(fd, to, size); });
}

// Up to `most` bytes more of the open regular file at the end of `data`, `known` of them the
// size the open saw. A read short of what was asked ends it once the known size is read: that is
// the file's end as it stands, and a writer that goes on meanwhile is the caller's to tell (by
// the size, the watch), so the read that would only find nothing more is spared.
int read_on(int fd, Bytes& data, std::size_t room, std::size_t most, std::size_t known) {
  Bytes more;
  const int e = read_growing(more, room, most,
                             [&](std::size_t offset, Byte* to, std::size_t size, std::size_t& got) {
                               got = 0;
                               while (got < size) {
                                 const ssize_t n = read_regular_once(fd, to + got, size - got);
                                 if (n < 0) return errno;
                                 if (n == 0) break;
                                 got += static_cast<std::size_t>(n);
                                 if (offset + got >= known) break;
                               }
                               return 0;
                             });
  data += more;
  return e;
}

}  // namespace

Result<Bytes> BoxFolder::read_regular(std::string_view name, std::uint64_t limit,
                                      FileInfo& read_info, const ReadPieces& pieces,
                                      bool* cut) const {
  if (!name_ok(name)) return bad_name(path_, name);
  if (cut != nullptr) *cut = false;
  const NamePath path(path_, name);
  const std::string entry = held_name_of(name);
  const int folder = held_.front().get();
  // The entry is looked at before it is opened, and opened without waiting, so that a FIFO that
  // no writer ever opens or a device never holds the pass.
  struct stat st;
  if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail_errno("не удалось прочитать сведения о файле", path, errno);
  }
  if (const auto special = special_kind(st.st_mode)) return not_regular(path, *special);
  Descriptor fd(retry_on_eintr([&] {
    return ::openat(folder, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd.is_open()) return fail_errno("не удалось открыть файл", path, errno);
  if (::fstat(fd.get(), &st) != 0) return fail_errno("не удалось открыть файл", path, errno);
  // Swapped between the look and the open.
  if (const auto special = special_kind(st.st_mode)) return not_regular(path, *special);
  read_info = posix::info_of(st);
  const auto too_large = [&] {
    return fail(fmt::format("файл {} больше {} байт", path.get().string(), limit),
                ErrorKind::kInvalidData);
  };
  if (read_info.size > limit) return too_large();
  const std::size_t most = static_cast<std::size_t>(limit) + 1;
  Bytes data;
  std::size_t first = most;
  if (pieces.more && pieces.first < read_info.size) first = static_cast<std::size_t>(pieces.first);
  if (const int e = read_on(fd.get(), data, std::min<std::size_t>(first, read_info.size + 1), first,
                            static_cast<std::size_t>(read_info.size));
      e != 0) {
    return fail_errno("не удалось прочитать файл", path, e);
  }
  if (first < most && data.size() == first) {
    if (!pieces.more(data)) {
      if (cut != nullptr) *cut = true;
      return data;
    }
    // The file may grow up to the limit while it is read.
    const std::size_t room = read_info.size > first ? read_info.size - first + 1 : 1;
    if (const int e = read_on(fd.get(), data, room, most - first,
                              static_cast<std::size_t>(read_info.size) - first);
        e != 0) {
      return fail_errno("не удалось прочитать файл", path, e);
    }
  }
  if (data.size() > limit) return too_large();
  return data;
}

Result<std::vector<DirEntry>> BoxFolder::list() const {
  const int copy =
      retry_on_eintr([&] { return ::openat(held_.front().get(), ".", kHeldFolderFlags); });
  if (copy < 0) return fail_errno("не удалось прочитать каталог", path_, errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int e = errno;
    ::close(copy);
    return fail_errno("не удалось прочитать каталог", path_, e);
  }
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), EntryType::kOther};
    struct stat st;
    if (::fstatat(copy, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.type = posix::type_of(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

// Puts the fresh file `temp` of the open folder in the place of `entry` as `place` says; 0 or the
// error number, `temp` then still the fresh file's (or gone).
int place_fresh(int folder, const std::string& temp, const std::string& entry,
                BoxFolder::FreshPlace place) {
  if (place == BoxFolder::FreshPlace::kExchange) {
    if (::renameat2(folder, temp.c_str(), folder, entry.c_str(), RENAME_EXCHANGE) == 0) {
      // What held the name is under the temporary's now: a folder goes back, as a rename over it
      // would have failed; anything else goes.
      struct stat was;
      if (::fstatat(folder, temp.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(was.st_mode)) {
        (void)::renameat2(folder, temp.c_str(), folder, entry.c_str(), RENAME_EXCHANGE);
        return EISDIR;
      }
      ::unlinkat(folder, temp.c_str(), 0);
      return 0;
    }
    // Nothing under the name, or a file system that exchanges nothing: a rename serves.
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  }
  return ::renameat(folder, temp.c_str(), folder, entry.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Status BoxFolder::write_fresh(std::string_view name, BytesView data, bool sync,
                              FreshPlace place) const {
  if (!name_ok(name)) return bad_name(path_, name);
  const NamePath target(path_, name);
  // Counted under the target's name: the temporary one differs from run to run.
  if (const int e = seam_point(FaultCall::kWrite, target); e != 0) {
    return fail_errno("не удалось записать файл", target, e);
  }
  auto here = fresh();
  if (!here) return std::unexpected(std::move(here.error()));
  const int folder = here->fd;
  // A fresh random name each try: a client cannot hold it beforehand, and one that it takes by
  // chance only costs another try.
  std::string temp;
  Descriptor file;
  for (int attempt = 1; !file.is_open(); ++attempt) {
    temp = random_name(".qor-", ".TMP");
    file = Descriptor(retry_on_eintr([&] {
      return ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    }));
    if (!file.is_open() && (errno != EEXIST || attempt >= kFreshNameTries)) {
      return fail_errno("не удалось создать файл", path_of(temp), errno);
    }
  }
  const posix::Transfer written =
      posix::transfer_all(data.size(), posix::NoProgress::kRepeats, [&](std::size_t done) {
        return ::write(file.get(), data.data() + done, data.size() - done);
      });
  fault_wrote(written.done);
  int e = written.error;
  if (e == 0 && sync) {
    e = seam_point(FaultCall::kFlush, target);
    if (e == 0 && retry_on_eintr([&] { return ::fsync(file.get()); }) != 0) e = errno;
  }
  const FileId written_id = held_id_of(file.get());
  if (e == 0) e = file.close();
  if (e != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
    return fail_errno("не удалось записать файл", path_of(temp), e);
  }
  const std::string entry = held_name_of(name);
  e = seam_point(FaultCall::kRename, target);
  if (e == 0) e = place_fresh(folder, temp, entry, place);
  if (e != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
    return fail(fmt::format("не удалось переименовать файл {} в {}: {}", path_of(temp).string(),
                            target.get().string(), std::strerror(e)),
                posix::errno_kind(e));
  }
  // A client that sees the temporary in the folder can put another file under its name before
  // the rename: only the file written here may stay under the target's name.
  struct stat arrived;
  if (::fstatat(folder, entry.c_str(), &arrived, AT_SYMLINK_NOFOLLOW) != 0 ||
      posix::info_of(arrived).id != written_id) {
    ::unlinkat(folder, entry.c_str(), 0);
    return fail(fmt::format("не удалось записать файл {}: он подменён", target.get().string()),
                ErrorKind::kInvalidData);
  }
  if (sync) {
    if (const int f = seam_point(FaultCall::kFlush, target, &path_); f != 0) {
      return fail_errno("не удалось сбросить на диск", path_, f);
    }
    if (retry_on_eintr([&] { return ::fsync(folder); }) != 0) {
      return fail_errno("не удалось сбросить на диск", path_, errno);
    }
  }
  return {};
}

Result<RandomAccessFile> BoxFolder::create_file(std::string_view name) const {
  if (!name_ok(name)) return bad_name(path_, name);
  auto here = fresh();
  if (!here) return std::unexpected(std::move(here.error()));
  const int folder = here->fd;
  const std::string entry = held_name_of(name);
  Path path = path_of(name);
  // A name someone keeps making again between the removal and the create is given up on.
  constexpr int kTries = 100;
  for (int attempt = 1;; ++attempt) {
    const int fd = retry_on_eintr([&] {
      return ::openat(folder, entry.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    });
    if (fd >= 0) return RandomAccessFile(std::move(path), Descriptor(fd));
    const int e = errno;
    if (e != EEXIST || attempt == kTries) return fail_errno("не удалось создать файл", path, e);
    // What a writer could have left goes; a folder or a device was never the server's file.
    struct stat st;
    if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const std::optional<SpecialEntry> special = special_kind(st.st_mode);
      if (special == SpecialEntry::kFolder || special == SpecialEntry::kDevice) {
        return refuse_special_entry("не удалось создать файл", path, *special);
      }
    }
    int removed = fault_point(FaultCall::kRemove, path);
    if (removed == 0 && ::unlinkat(folder, entry.c_str(), 0) != 0) removed = errno;
    if (removed != 0 && removed != ENOENT) {
      return fail_errno("не удалось удалить файл", path, removed);
    }
  }
}

Status BoxFolder::rename(std::string_view from, std::string_view to) const {
  return rename_to(from, *this, to);
}

Status BoxFolder::rename_to(std::string_view from, const BoxFolder& other,
                            std::string_view to) const {
  if (!name_ok(from)) return bad_name(path_, from);
  if (!name_ok(to)) return bad_name(other.path_, to);
  // The call is counted before the folders are reached again: whatever a client does meanwhile
  // is met by the check of the folders, never by a rename through the ones held.
  int e = seam_point(FaultCall::kRename, NamePath(other.path_, to));
  if (e != 0) {
    return fail(fmt::format("не удалось переименовать файл {} в {}: {}", path_of(from).string(),
                            other.path_of(to).string(), std::strerror(e)),
                posix::errno_kind(e));
  }
  auto here = fresh();
  if (!here) return std::unexpected(std::move(here.error()));
  auto there = &other == this ? Result<Reached>(Reached{Descriptor(), here->fd}) : other.fresh();
  if (!there) return std::unexpected(std::move(there.error()));
  const int target = there->fd;
  if (::renameat(here->fd, held_name_of(from).c_str(), target, held_name_of(to).c_str()) != 0) {
    e = errno;
  }
  if (e == 0) return {};
  return fail(fmt::format("не удалось переименовать файл {} в {}: {}", path_of(from).string(),
                          other.path_of(to).string(), std::strerror(e)),
              posix::errno_kind(e));
}

Result<bool> BoxFolder::rename_if_free(std::string_view from, std::string_view to) const {
  if (!name_ok(from)) return bad_name(path_, from);
  if (!name_ok(to)) return bad_name(path_, to);
  const auto failed = [&](int e) -> Result<bool> {
    return fail(fmt::format("не удалось переименовать файл {} в {}: {}", path_of(from).string(),
                            path_of(to).string(), std::strerror(e)),
                posix::errno_kind(e));
  };
  // Counted before the folder is reached again, as rename_to counts.
  if (const int e = seam_point(FaultCall::kRename, NamePath(path_, to)); e != 0) return failed(e);
  auto here = fresh();
  if (!here) return std::unexpected(std::move(here.error()));
  const int folder = here->fd;
  const std::string source = held_name_of(from);
  const std::string target = held_name_of(to);
  if (::renameat2(folder, source.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int e = errno;
  if (e == EEXIST) return false;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return failed(e);
  // A file system without the flag: the second name is made only where none is, then the first
  // goes (linkat never follows a link given as its source).
  if (::linkat(folder, source.c_str(), folder, target.c_str(), 0) != 0) {
    e = errno;
    return e == EEXIST ? Result<bool>(false) : failed(e);
  }
  if (::unlinkat(folder, source.c_str(), 0) != 0) {
    e = errno;
    ::unlinkat(folder, target.c_str(), 0);
    return failed(e);
  }
  return true;
}

Status BoxFolder::remove(std::string_view name) const {
  if (!name_ok(name)) return bad_name(path_, name);
  const NamePath path(path_, name);
  if (const int e = seam_point(FaultCall::kRemove, path); e != 0) {
    return fail_errno("не удалось удалить файл", path, e);
  }
  auto here = fresh();
  if (!here) return std::unexpected(std::move(here.error()));
  const int folder = here->fd;
  const std::string entry = held_name_of(name);
  if (::unlinkat(folder, entry.c_str(), 0) == 0) return {};
  const int e = errno;
  // A folder is refused by unlink (EISDIR on Linux, EPERM elsewhere); an empty one goes.
  if ((e == EISDIR || e == EPERM) && ::unlinkat(folder, entry.c_str(), AT_REMOVEDIR) == 0) {
    return {};
  }
  return fail_errno("не удалось удалить файл", path, e);
}

namespace {

// Folders deeper than this beneath a removed one are refused rather than followed down with a
// descriptor held for each.
constexpr int kMaxTreeDepth = 256;

// Removes `name` of the open folder `at` (at `path`) and everything beneath it; 0 or the error
// number. A folder is opened from `at` with O_NOFOLLOW and emptied through its own descriptor,
// so whatever is swapped in for it or beneath it meanwhile is never followed.
int remove_tree_at(int at, const std::string& name, const Path& path, int depth) {
  // The top is counted by remove_tree, before its folder is reached again.
  if (depth > 0) {
    if (const int e = fault_point(FaultCall::kRemove, path); e != 0) return e;
  }
  if (::unlinkat(at, name.c_str(), 0) == 0) return 0;
  const int unlinked = errno;
  // A folder is refused by unlink (EISDIR on Linux, EPERM elsewhere).
  if (unlinked != EISDIR && unlinked != EPERM) return unlinked;
  if (depth >= kMaxTreeDepth) return ELOOP;
  Descriptor folder(retry_on_eintr([&] { return ::openat(at, name.c_str(), kHeldFolderFlags); }));
  if (!folder.is_open()) return errno == ENOTDIR ? unlinked : errno;
  std::vector<std::string> names;
  {
    const int copy = ::dup(folder.get());
    if (copy < 0) return errno;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      const int e = errno;
      ::close(copy);
      return e;
    }
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
      const std::string_view child = item->d_name;
      if (child != "." && child != "..") names.emplace_back(child);
    }
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return e;
  }
  for (const std::string& child : names) {
    const int e = remove_tree_at(folder.get(), child, path / child, depth + 1);
    if (e != 0 && e != ENOENT) return e;  // one gone meanwhile is as good as removed
  }
  folder.close();
  return ::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

Status BoxFolder::remove_tree(std::string_view name) const {
  if (!name_ok(name)) return bad_name(path_, name);
  const Path path = path_of(name);
  if (const int e = fault_point(FaultCall::kRemove, path); e != 0) {
    return fail_errno("не удалось удалить", path, e);
  }
  auto here = fresh();
  if (!here) return std::unexpected(std::move(here.error()));
  if (const int e = remove_tree_at(here->fd, held_name_of(name), path, 0); e != 0) {
    return fail_errno("не удалось удалить", path, e);
  }
  return {};
}

Status BoxFolder::remove_if_same(std::string_view name, const FileId& id) const {
  if (id.known()) {
    auto now = info(name);
    if (!now) return std::unexpected(std::move(now.error()));
    if (now->id != id) {
      return fail(fmt::format("не удалось удалить файл {}: на его месте другой файл",
                              path_of(name).string()),
                  ErrorKind::kNotFound);
    }
  }
  return remove(name);
}

}  // namespace qor::platform

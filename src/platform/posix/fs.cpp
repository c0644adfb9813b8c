// POSIX implementation of platform/fs.hpp.
#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/beneath.hpp"
#include "platform/descriptor.hpp"
#include "platform/fault_seam.hpp"
#include "platform/path_text.hpp"
#include "platform/posix/failure.hpp"
#include "platform/posix/open_file.hpp"
#include "platform/posix/retry.hpp"
#include "platform/posix/stat_info.hpp"
#include "platform/read_growing.hpp"
#include "platform/special_entry.hpp"

namespace qor::platform {
namespace {

using posix::AtLink;
using posix::attributes_of;
using posix::errno_kind;
using posix::fail_errno;
using posix::info_of;
using posix::NoProgress;
using posix::retry_on_eintr;
using posix::transfer_all;
using posix::type_of;
using posix::unlink_counted;

std::unexpected<Error> fail_rename(const Path& from, const Path& to, int error_number) {
  return fail(fmt::format("не удалось переименовать файл {} в {}: {}", from.string(), to.string(),
                          std::strerror(error_number)),
              errno_kind(error_number));
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  return retry_on_eintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

// Writes all bytes; returns 0 or the error number.
int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  const posix::Transfer written = transfer_all(size, NoProgress::kRepeats, [&](std::size_t done) {
    return ::write(fd, p + done, size - done);
  });
  fault_wrote(written.done);
  return written.error;
}

int fsync_retrying(int fd, const Path& path) {
  if (const int e = fault_point(FaultCall::kFlush, path); e != 0) return e;
  return retry_on_eintr([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

// rename(), counted by the fault seam; gives 0 or the error number.
int rename_counted(const Path& from, const Path& to) {
  if (const int e = fault_point(FaultCall::kRename, to); e != 0) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// How a writer comes by its file.
enum class Making {
  kTruncate,  // the regular file there is cut to nothing (a link there is replaced), or made
  kAppend,    // the regular file there is added to (a link there is refused), or made
  kNew,       // made exclusively, whatever held the name removed first (temporaries)
};

Result<int> writer_descriptor(const Path& path, Making making) {
  switch (making) {
    case Making::kTruncate:
      return posix::open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, AtLink::kReplace);
    case Making::kAppend:
      return posix::open_regular(path, O_WRONLY | O_CREAT | O_APPEND, AtLink::kRefuse);
    case Making::kNew:
      break;
  }
  return posix::create_new(path, O_WRONLY);
}

Status write_with(const Path& path, BytesView data, Making making, bool sync) {
  // Counted before the open, which may create or truncate the file: a kill here leaves it as
  // it was.
  if (const int e = fault_point(FaultCall::kWrite, path); e != 0) {
    return fail_errno("не удалось записать файл", path, e);
  }
  auto opened = writer_descriptor(path, making);
  if (!opened) return fail(std::move(opened.error()));
  Descriptor fd(*opened);
  // A file made new is this call's own: it goes again when it cannot be written whole.
  const auto failed = [&](std::string_view what, int e) {
    if (making == Making::kNew) ::unlink(path.c_str());
    return fail_errno(what, path, e);
  };
  if (const int e = write_all(fd.get(), data.data(), data.size()); e != 0) {
    return failed("не удалось записать файл", e);
  }
  if (sync) {
    if (const int e = fsync_retrying(fd.get(), path); e != 0) {
      return failed("не удалось сбросить на диск файл", e);
    }
  }
  if (const int e = fd.close(); e != 0) return failed("не удалось записать файл", e);
  return {};
}

Path folder_of(const Path& path) {
  Path parent = path.parent_path();
  return parent.empty() ? Path(".") : parent;
}

}  // namespace

namespace {

// The file open at `fd`, read to its end or to `most` bytes (read_growing, from `room` bytes on).
Result<Bytes> read_open_file(const Descriptor& fd, const Path& path, std::size_t room,
                             std::size_t most) {
  Bytes data;
  const int e = read_growing(
      data, room, most, [&](std::size_t, Byte* to, std::size_t size, std::size_t& got) {
        const posix::Transfer read = transfer_all(size, NoProgress::kEnds, [&](std::size_t done) {
          return ::read(fd.get(), to + done, size - done);
        });
        got = read.done;
        return read.error;
      });
  if (e != 0) return fail_errno("не удалось прочитать файл", path, e);
  return data;
}

Result<Bytes> read_whole_file(const Path& path, FileInfo* info) {
  struct stat st;
  auto opened = posix::open_regular(path, O_RDONLY, AtLink::kRefuse, &st);
  if (!opened) return fail(std::move(opened.error()));
  Descriptor fd(*opened);
  if (info != nullptr) *info = info_of(st);
  const std::size_t room = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  return read_open_file(fd, path, room, std::numeric_limits<std::size_t>::max());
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

Status AppendTarget::append(const Path& path, BytesView data) {
  if (file_.is_open()) {
    struct stat st;
    if (path.native() == path_.native() &&
        ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        info_of(st).id == id_) {
      // Counted as append_file counts its line, before the write.
      int e = fault_point(FaultCall::kWrite, path);
      if (e == 0) e = write_all(file_.get(), data.data(), data.size());
      if (e == 0) return {};
      file_.close();  // the next line opens it again
      return fail_errno("не удалось записать файл", path, e);
    }
    file_.close();
  }
  if (const int e = fault_point(FaultCall::kWrite, path); e != 0) {
    return fail_errno("не удалось записать файл", path, e);
  }
  struct stat st;
  auto opened = posix::open_regular(path, O_WRONLY | O_CREAT | O_APPEND, AtLink::kRefuse, &st);
  if (!opened) return fail(std::move(opened.error()));
  Descriptor fd(*opened);
  if (const int e = write_all(fd.get(), data.data(), data.size()); e != 0) {
    return fail_errno("не удалось записать файл", path, e);
  }
  file_ = std::move(fd);
  path_ = path;
  id_ = info_of(st).id;
  return {};
}

Result<Bytes> read_file_bounded(const Path& path, std::uint64_t limit, FileInfo& info) {
  struct stat st;
  auto opened = posix::open_regular(path, O_RDONLY, AtLink::kRefuse, &st);
  if (!opened) return fail(std::move(opened.error()));
  Descriptor fd(*opened);
  info = info_of(st);
  const auto too_large = [&] {
    return fail(fmt::format("файл {} больше {} байт", path.string(), limit),
                ErrorKind::kInvalidData);
  };
  if (info.size > limit) return too_large();
  // The file may grow up to the limit while it is read.
  auto data = read_open_file(fd, path, static_cast<std::size_t>(info.size) + 1,
                             static_cast<std::size_t>(limit) + 1);
  if (data && data->size() > limit) return too_large();
  return data;
}

Status write_file_fresh(const Path& path, BytesView data) {
  static std::atomic<std::uint64_t> counter{0};
  // Counted under the target's name: the temporary one differs from run to run.
  if (const int e = fault_point(FaultCall::kWrite, path); e != 0) {
    return fail_errno("не удалось записать файл", path, e);
  }
  const Path folder = folder_of(path);
  Path temp;
  int fd_number = -1;
  // A short name of our own: the target's name may already be as long as a name can be.
  // The process id is asked once: the name need only differ from other processes' at the moment,
  // and O_EXCL settles any collision.
  static const pid_t pid = ::getpid();
  for (int attempt = 0; fd_number < 0; ++attempt) {
    temp = folder / fmt::format(".qor-{}-{}.TMP", pid, counter.fetch_add(1));
    fd_number = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd_number < 0 && (errno != EEXIST || attempt >= 100)) {
      return fail_errno("не удалось создать файл", temp, errno);
    }
  }
  Descriptor fd(fd_number);
  int e = write_all(fd.get(), data.data(), data.size());
  if (e == 0) e = fd.close();
  if (e != 0) {
    ::unlink(temp.c_str());
    return fail_errno("не удалось записать файл", temp, e);
  }
  e = fault_point(FaultCall::kRename, path);
  if (e != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (e == 0) e = errno;
    ::unlink(temp.c_str());
    return fail_rename(temp, path, e);
  }
  return {};
}

Status replace_file(const Path& path, BytesView data, const Path& temp_path) {
  const Path temp = temp_path.empty() ? temp_sibling(path) : temp_path;
  if (auto written = write_with(temp, data, Making::kNew, true); !written) return written;
  if (const int e = rename_counted(temp, path); e != 0) {
    ::unlink(temp.c_str());
    return fail_rename(temp, path, e);
  }
  // The rename is only durable once the folder's entry is on disk.
  const Path folder = folder_of(path);
  Descriptor fd(open_retrying(folder.c_str(), O_RDONLY));
  if (fd.get() < 0) return fail_errno("не удалось открыть файл", folder, errno);
  int e = fault_point(FaultCall::kFlush, folder, path);
  if (e == 0 && retry_on_eintr([&] { return ::fsync(fd.get()); }) != 0) e = errno;
  if (e != 0 && e != EINVAL) return fail_errno("не удалось сбросить на диск файл", folder, e);
  return {};
}

Status replace_file(const Path& path, std::string_view data, const Path& temp_path) {
  return replace_file(path, as_bytes(data), temp_path);
}

Status sync_path(const Path& path) {
  // The folder may be reached through a link (a data directory given as one); flushing what a
  // link names writes nothing. A pipe or device is never waited on.
  Descriptor fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail_errno("не удалось открыть файл", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_errno("не удалось открыть файл", path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return refuse_special_entry("не удалось сбросить на диск файл", path,
                                S_ISFIFO(st.st_mode) ? SpecialEntry::kPipe : SpecialEntry::kDevice);
  }
  if (const int e = fsync_retrying(fd.get(), path); e != 0 && e != EINVAL) {
    return fail_errno("не удалось сбросить на диск файл", path, e);
  }
  return {};
}

Result<FileInfo> file_info(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return fail_errno("не удалось получить сведения о файле", path, errno);
  }
  return info_of(st);
}

Result<FileInfo> link_info(const Path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return fail_errno("не удалось получить сведения о файле", path, errno);
  }
  return info_of(st);
}

bool exists(const Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool entry_exists(const Path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status create_directories(const Path& path) {
  if (path.empty()) return {};
  if (platform::is_directory(path)) return {};
  const Path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = platform::create_directories(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int e = errno;
    if (e == EEXIST && platform::is_directory(path)) return {};
    return fail_errno("не удалось создать каталог", path, e);
  }
  return {};
}

Status remove_file(const Path& path) {
  if (const int e = unlink_counted(path); e != 0) {
    return fail_errno("не удалось удалить файл", path, e);
  }
  return {};
}

Status remove_file_if_same(const Path& path, const FileId& id) {
  if (id.known()) {
    // The name is looked at just before it goes: no call removes a name only while it is a
    // given file, but a client that puts a new file there after this look is a race of
    // microseconds, not of the whole read of an answer.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail_errno("не удалось удалить файл", path, errno);
    if (info_of(st).id != id) {
      return fail(
          fmt::format("не удалось удалить файл {}: на его месте другой файл", path.string()),
          ErrorKind::kNotFound);
    }
  }
  return remove_file(path);
}

Result<bool> rename_if_free(const Path& from, const Path& to) {
  const auto failed = [&](int e) { return fail_rename(from, to, e); };
  if (const int e = fault_point(FaultCall::kRename, to); e != 0) return failed(e);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int e = errno;
  if (e == EEXIST) return false;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return failed(e);
  // A file system without the flag: the second name is made only where none is, then the first
  // goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    e = errno;
    if (e == EEXIST) return false;
    return failed(e);
  }
  if (::unlink(from.c_str()) != 0) {
    e = errno;
    ::unlink(to.c_str());
    return failed(e);
  }
  return true;
}

Status remove_directory(const Path& path) {
  if (const int e = fault_point(FaultCall::kRemove, path); e != 0) {
    return fail_errno("не удалось удалить каталог", path, e);
  }
  if (::rmdir(path.c_str()) != 0) return fail_errno("не удалось удалить каталог", path, errno);
  return {};
}

Status rename(const Path& from, const Path& to) {
  if (const int e = rename_counted(from, to); e != 0) return fail_rename(from, to, e);
  return {};
}

namespace {

// The metadata of one name of an open folder, or none when it cannot be read. statx asks only for
// what FileInfo holds; glibc turns it into fstatat where the kernel lacks it.
std::optional<FileInfo> info_in_folder(int folder_fd, const char* name, EntryInfoRequest request) {
  const int flags = request.follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
#ifdef STATX_TYPE
  struct statx sx;
  const unsigned mask =
      STATX_TYPE | STATX_SIZE | STATX_MTIME | (request.link_count ? STATX_NLINK : 0);
  if (::statx(folder_fd, name, flags, mask, &sx) != 0) return std::nullopt;
  FileInfo info;
  info.type = type_of(sx.stx_mode);
  info.size = sx.stx_size;
  info.modified.seconds = sx.stx_mtime.tv_sec;
  info.modified.nanoseconds = static_cast<std::int32_t>(sx.stx_mtime.tv_nsec);
  info.links = request.link_count ? sx.stx_nlink : 0;
  info.attributes = attributes_of(info.type);
#else
  struct stat st;
  if (::fstatat(folder_fd, name, &st, flags) != 0) return std::nullopt;
  FileInfo info = info_of(st);
  if (!request.link_count) info.links = 0;
#endif
  return info;
}

}  // namespace

Result<std::vector<DirEntryInfo>> list_directory_info(
    const Path& path, const std::function<bool(const DirEntry&)>& pick, EntryInfoRequest request,
    const ListingGoesOn& go_on) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail_errno("не удалось прочитать каталог", path, errno);
  const int folder_fd = ::dirfd(dir);
  std::vector<DirEntryInfo> entries;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      const int e = errno;
      ::closedir(dir);
      if (e != 0) return fail_errno("не удалось прочитать каталог", path, e);
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    if (go_on && !go_on()) {
      ::closedir(dir);
      return listing_stopped(path);
    }
    DirEntryInfo listed;
    listed.entry.name = std::string(name);
    listed.entry.type = posix::listed_type(folder_fd, *item);
    if (pick(listed.entry)) listed.info = info_in_folder(folder_fd, item->d_name, request);
    entries.push_back(std::move(listed));
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntryInfo& a, const DirEntryInfo& b) {
    return a.entry.name < b.entry.name;
  });
  return entries;
}

std::optional<Path> find_entry(const Path& folder, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const Path exact = folder / Path(std::string(name));
  struct stat st;
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  auto entries = platform::list_directory(folder.empty() ? Path(".") : folder);
  if (!entries) return std::nullopt;
  for (const DirEntry& entry : *entries) {
    if (beneath_detail::same_ignoring_ascii_case(entry.name, name)) return folder / entry.name;
  }
  return std::nullopt;
}

std::string path_text(const Path& path) { return path.string(); }

}  // namespace qor::platform

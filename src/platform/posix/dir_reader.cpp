// POSIX implementation of platform/dir_reader.hpp: a DIR stream on a descriptor opened with
// O_NOFOLLOW, a sub-folder by openat() from its parent's descriptor.
#include "platform/dir_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/failure.hpp"
#include "platform/posix/retry.hpp"
#include "platform/posix/stat_info.hpp"

namespace qor::platform {
namespace {

// Lists a folder through a DIR stream held in a heap-allocated State. Each way of opening gets a
// descriptor with these flags and passes it to reader_of, which turns it into the stream; read
// then takes entries in batches and stamp reports the folder's identity and times. Everything
// after opening goes through the held descriptor, so a rename of the folder meanwhile does not
// redirect it. With O_NOFOLLOW a link as the last name fails to open.
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

struct DirReader::State {
  DIR* dir = nullptr;
  Path path;
  ~State() {
    if (dir != nullptr) ::closedir(dir);
  }
};

DirReader::DirReader() = default;
DirReader::~DirReader() = default;
DirReader::DirReader(DirReader&&) noexcept = default;
DirReader& DirReader::operator=(DirReader&&) noexcept = default;

namespace {

// Takes ownership of fd: closedir closes it later through the stream, or it is closed here when
// fdopendir fails. The slot lies in the heap State, so moving the reader leaves it valid.
Result<DirReader> reader_of(int fd, const Path& path, DirReader reader, DIR*& slot) {
  if (fd < 0) return posix::fail_errno("не удалось прочитать каталог", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return posix::fail_errno("не удалось прочитать каталог", path, e);
  }
  slot = dir;
  return reader;
}

}  // namespace

Result<DirReader> DirReader::open(const Path& folder) {
  DirReader reader;
  reader.state_ = std::make_unique<State>();
  reader.state_->path = folder;
  const int fd = posix::retry_on_eintr([&] { return ::open(folder.c_str(), kOpenFlags); });
  DIR*& slot = reader.state_->dir;
  return reader_of(fd, folder, std::move(reader), slot);
}

Result<DirReader> DirReader::open(const BoxFolder& folder) {
  DirReader reader;
  reader.state_ = std::make_unique<State>();
  reader.state_->path = folder.path();
  // A descriptor of its own, opened through the held one: the stream closes it.
  const int fd =
      posix::retry_on_eintr([&] { return ::openat(folder.descriptor(), ".", kOpenFlags); });
  DIR*& slot = reader.state_->dir;
  return reader_of(fd, folder.path(), std::move(reader), slot);
}

// Only the name is resolved, against the open parent; path serves the error messages.
Result<DirReader> DirReader::open_child(std::string_view name, const Path& path) const {
  if (!state_ || state_->dir == nullptr) {
    return fail(std::string("каталог не открыт"), ErrorKind::kIo);
  }
  DirReader reader;
  reader.state_ = std::make_unique<State>();
  reader.state_->path = path;
  const std::string leaf(name);
  const int fd = posix::retry_on_eintr(
      [&] { return ::openat(::dirfd(state_->dir), leaf.c_str(), kOpenFlags); });
  DIR*& slot = reader.state_->dir;
  return reader_of(fd, path, std::move(reader), slot);
}

// Appends up to most entries; true means the limit was reached, not that more exist. With 256 and
// a folder of 256, the first call gives true and the next adds none and gives false. Entries
// appended before a failure stay in out.
Result<bool> DirReader::read(std::size_t most, std::vector<DirEntry>& out) {
  if (!state_ || state_->dir == nullptr) return false;
  const int folder_fd = ::dirfd(state_->dir);
  for (std::size_t n = 0; n < most;) {
    // A null from readdir means either the end or an error, and only errno tells them apart.
    errno = 0;
    const dirent* item = ::readdir(state_->dir);
    if (item == nullptr) {
      if (errno != 0) return posix::fail_errno("не удалось прочитать каталог", state_->path, errno);
      return false;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), posix::listed_type(folder_fd, *item)});
    ++n;
  }
  return true;
}

std::optional<FolderStamp> DirReader::stamp() const {
  if (!state_ || state_->dir == nullptr) return std::nullopt;
  struct stat st;
  if (::fstat(::dirfd(state_->dir), &st) != 0) return std::nullopt;
  FolderStamp stamp;
  stamp.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  stamp.modified = UtcTime{st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  stamp.changed = UtcTime{st.st_ctim.tv_sec, static_cast<std::int32_t>(st.st_ctim.tv_nsec)};
  return stamp;
}

}  // namespace qor::platform

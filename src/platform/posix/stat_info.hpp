// Internal to the POSIX implementation: what the layer reports of a struct stat.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>

#include "platform/fs.hpp"

namespace qor::platform::posix {

inline EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// The type of a listed entry itself; asked of the file system only when the listing lacks it.
inline EntryType listed_type(int folder_fd, const dirent& item) {
  switch (item.d_type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_LNK:
      return EntryType::kSymlink;
    case DT_UNKNOWN: {
      struct stat st;
      if (::fstatat(folder_fd, item.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return type_of(st.st_mode);
      }
      return EntryType::kOther;
    }
    default:
      return EntryType::kOther;
  }
}

// The two Windows attribute bits a POSIX entry can stand for: folder and archive.
inline std::uint32_t attributes_of(EntryType type) {
  return type == EntryType::kDirectory ? 0x10 : 0x20;
}

inline FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = type_of(st.st_mode);
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modified.seconds = st.st_mtim.tv_sec;
  info.modified.nanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  info.changed.seconds = st.st_ctim.tv_sec;
  info.changed.nanoseconds = static_cast<std::int32_t>(st.st_ctim.tv_nsec);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  info.attributes = attributes_of(info.type);
  return info;
}

}  // namespace qor::platform::posix

// A file kept open for positional reads and writes (the named-value file of the base, whose
// 256-byte records are read and rewritten in place), and for plain appends (the page snapshot
// written beside a request). Nothing is flushed to disk here; the file closes with the object.
// Reads and writes repeat partial transfers and calls interrupted by the system. Only a regular
// file is opened, never what a symbolic link in its place names (but by open_read_following): a
// link, folder, pipe or device under the name is refused at once. Failures are qor::Error values
// naming the path (kNotFound for a missing file on open, else kIo).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/descriptor.hpp"
#include "platform/fs.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor::platform {

struct BeneathRules;

class RandomAccessFile {
 public:
  // An existing file, for reading only; writes fail.
  static Result<RandomAccessFile> open_read(const std::filesystem::path& path);
  // The same, read where a symbolic link in its place leads: for the administrator's own files
  // (the help texts) and a user's files named to a tool, never a name from a client. What the
  // link leads to must be a regular file.
  static Result<RandomAccessFile> open_read_following(const std::filesystem::path& path);
  // An existing file, for reading and writing; it is not created.
  static Result<RandomAccessFile> open_read_write(const std::filesystem::path& path);
  // Created when missing, never truncated; for reading and writing.
  static Result<RandomAccessFile> open_or_create(const std::filesystem::path& path);
  // Made new, for reading and writing (temporaries): whatever held the name, a stale file, a link
  // or a second name of another file, is removed first, never followed or written into; a folder
  // there fails.
  static Result<RandomAccessFile> create_new(const std::filesystem::path& path);

  // Fills `buf` from `offset`; gives the number of bytes read, fewer only at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<Byte> buf) const;
  // Writes every byte at `offset`. A write that moves no byte is the error
  // "failed to write whole buffer".
  Status write_at(std::uint64_t offset, BytesView data) const;
  // Writes every byte at the current end of what this object has appended (from offset 0 after
  // create_new).
  Status append(BytesView data);
  // Cuts the file to its first `size` bytes; what this object appends goes after them.
  Status truncate(std::uint64_t size);
  // Flushes what was written to disk (the one flush of this file: its writers never need more
  // than the undo they keep being durable before the change it undoes).
  Status sync() const;

  // The length of the file now, in bytes.
  Result<std::uint64_t> size() const;
  // Which file this is (device and inode, or volume and file index): the file written, whatever
  // its name holds meanwhile.
  Result<FileId> id() const;

  // Closes the file; also done when the object goes.
  void close() { fd_.close(); }
  bool is_open() const { return fd_.is_open(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  RandomAccessFile(std::filesystem::path path, Descriptor fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  // A file of a held folder of the box is made there (platform/box_folder.hpp).
  friend class BoxFolder;
  // A file reached below a root (platform/beneath.hpp) is opened there, component by component.
  friend Result<RandomAccessFile> beneath_open_read(const std::filesystem::path& root,
                                                    std::span<const std::string> parts,
                                                    const BeneathRules& rules);
  enum class Opening { kRead, kReadFollowing, kReadWrite, kOpenOrCreate, kCreateNew };
  // The system's half of the four openers: a descriptor of the file opened as asked.
  static Result<int> open_descriptor(const std::filesystem::path& path, Opening how);
  static Result<RandomAccessFile> open_as(const std::filesystem::path& path, Opening how);
  // The system's half of truncate().
  Status cut_to(std::uint64_t size) const;

  std::filesystem::path path_;
  Descriptor fd_;
  std::uint64_t append_offset_ = 0;
};

}  // namespace qor::platform

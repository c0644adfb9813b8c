// An exclusive claim on a file that lasts as long as the file stays open, such as the lock file
// that keeps a second server off a base. The claim is advisory: it binds every process that
// takes it through this module, and it ends by itself when the holder exits, so a file left
// behind never blocks a later start. A second claim fails at once, also within one process.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/descriptor.hpp"
#include "shared/error.hpp"

namespace qor::platform {

class LockedFile {
 public:
  // Opens the file for reading and writing (created when missing, not truncated) and claims it.
  // Fails with kIo when another holder has it or the file cannot be opened.
  static Result<LockedFile> acquire(const std::filesystem::path& path);
  // True when a failure of acquire() was the claim of another holder, not a file that could not
  // be opened or claimed.
  static bool held_elsewhere(const Error& error);

  // Sets the length to 0 and writes the text from the start.
  Status replace_content(std::string_view text);

  // Gives up the claim and closes the file; also done when the object goes.
  void close() { fd_.close(); }

  bool is_open() const { return fd_.is_open(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  LockedFile(std::filesystem::path path, Descriptor fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  // The failure of acquire() when another holder has the claim, as held_elsewhere() knows it.
  static Error held_error(const std::filesystem::path& path);

  std::filesystem::path path_;
  Descriptor fd_;
};

}  // namespace qor::platform

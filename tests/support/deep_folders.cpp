/*
 * Builds a chain of equally named folders, stepping down by descriptor, and keeps the deepest one
 * open. Writing, reading and making a FIFO all start from that descriptor, so they pass the kernel
 * a short name however long the full path is.
 */
#include "support/deep_folders.hpp"

#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/box_folder.hpp"

namespace qor::testing {

DeepFolders::DeepFolders(const std::filesystem::path& box, int levels) : box_(box) {
  platform::Descriptor at(::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < levels && at.is_open(); ++level) {
    // Made anew, or found from an earlier owner of the same box.
    (void)::mkdirat(at.get(), name_.c_str(), 0700);
    // The new folder is opened through the old descriptor before the assignment replaces it.
    // O_NOFOLLOW refuses a symbolic link under that name.
    at = platform::Descriptor(
        ::openat(at.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // With its separator each level adds 256 bytes to path(), so 16 levels add 4096.
    below_ /= name_;
  }
  deepest_ = std::move(at);
}

DeepFolders::~DeepFolders() {
  // Removal starts at the top folder, whose name all owners share, so two owners of one box share
  // one tree.
  if (auto root = platform::BoxFolder::open(box_, {})) (void)root->remove_tree(name_);
}

bool DeepFolders::write(std::string_view name, std::string_view content) const {
  platform::Descriptor file(::openat(deepest_.get(), std::string(name).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // A short write counts as failure.
  return file.is_open() && ::write(file.get(), content.data(), content.size()) ==
                               static_cast<ssize_t>(content.size());
}

bool DeepFolders::make_fifo(std::string_view name) const {
  // Unlike write, this fails when the name already exists.
  return ::mkfifoat(deepest_.get(), std::string(name).c_str(), 0600) == 0;
}

std::optional<std::string> DeepFolders::read(std::string_view name) const {
  platform::Descriptor file(
      ::openat(deepest_.get(), std::string(name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::nullopt;
  std::string text;
  char piece[4096];
  for (ssize_t got; (got = ::read(file.get(), piece, sizeof piece)) > 0;) text.append(piece, got);
  return text;
}

}  // namespace qor::testing

#endif

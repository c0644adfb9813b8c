// Folders of a box made one below the other with names of 255 bytes, each from a descriptor of
// the one above as a client can make them (POSIX only): from kMaxBoxDepth levels on their path is
// past PATH_MAX, which no call given a full path reaches. Files are written and read there the
// same way; the tree goes with its owner.
#pragma once

#if !defined(_WIN32)

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/descriptor.hpp"

namespace qor::testing {

class DeepFolders {
 public:
  DeepFolders(const std::filesystem::path& box, int levels);
  ~DeepFolders();
  DeepFolders(const DeepFolders&) = delete;
  DeepFolders& operator=(const DeepFolders&) = delete;

  // The deepest folder, as the walk of the box names it.
  std::filesystem::path path() const { return box_ / below_; }
  bool write(std::string_view name, std::string_view content) const;
  bool make_fifo(std::string_view name) const;
  // The file of the deepest folder; none when it is not there.
  std::optional<std::string> read(std::string_view name) const;

 private:
  std::filesystem::path box_;
  std::string name_ = std::string(255, 'd');
  std::filesystem::path below_;
  platform::Descriptor deepest_;
};

}  // namespace qor::testing

#endif

// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"

namespace qor::testing {

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("qor-test-" + std::to_string(platform::current_process_id()) + "-" +
             std::to_string(platform::monotonic_ns()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  // Writes a file below the folder, making its parent folders.
  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    const std::filesystem::path target = path_ / std::filesystem::path(std::string(relative));
    std::filesystem::create_directories(target.parent_path());
    (void)platform::write_file(target, content);
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qor::testing

#include "support/skips.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process.hpp"

namespace qor::testing {

bool symbolic_links_work() {
  static const bool work = [] {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error) /
                            ("qor-link-probe-" + std::to_string(platform::current_process_id()));
    fs::create_directories(folder, error);
    fs::create_symlink(folder / "target", folder / "link", error);
    const bool made = !error && fs::is_symlink(fs::symlink_status(folder / "link", error));
    fs::remove_all(folder, error);
    return made;
  }();
  return work;
}

}  // namespace qor::testing

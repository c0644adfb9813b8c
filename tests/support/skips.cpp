/*
 * Finds out what the system can do by trying it on small files in the temporary folder. Each probe
 * keeps its result in a static, so it runs once per process, and the process id in the folder's
 * name keeps test programs running side by side apart. A step that fails counts as a missing
 * ability.
 */
#include "support/skips.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random_file.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qor::testing {

bool symbolic_links_work() {
  static const bool work = [] {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error) /
                            ("qor-link-probe-" + std::to_string(platform::current_process_id()));
    fs::create_directories(folder, error);
    fs::create_symlink(folder / "target", folder / "link", error);
    // The target is not there, so the link itself is asked with symlink_status; following it would
    // find nothing.
    const bool made = !error && fs::is_symlink(fs::symlink_status(folder / "link", error));
    fs::remove_all(folder, error);
    return made;
  }();
  return work;
}

bool held_files_can_be_replaced() {
  static const bool can = [] {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error) /
                            ("qor-replace-probe-" + std::to_string(platform::current_process_id()));
    fs::create_directories(folder, error);
    bool replaced = false;
    if (platform::write_file(folder / "held", std::string_view("old")) &&
        platform::write_file(folder / "new", std::string_view("new"))) {
      // The handle stays open across the rename, which is the point of the probe, and closes with
      // this block, before remove_all: Windows may refuse to delete an open file.
      auto held = platform::RandomAccessFile::open_read_write(folder / "held");
      replaced = held && platform::rename(folder / "new", folder / "held");
    }
    fs::remove_all(folder, error);
    return replaced;
  }();
  return can;
}

bool names_differing_in_case_work() {
  static const bool work = [] {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error) /
                            ("qor-case-probe-" + std::to_string(platform::current_process_id()));
    fs::create_directories(folder, error);
    // Where case is ignored, the second write lands in the first file and "a" reads back as
    // "upper".
    const bool both = platform::write_file(folder / "a", std::string_view("lower")) &&
                      platform::write_file(folder / "A", std::string_view("upper")) &&
                      platform::read_file(folder / "a").value_or(Bytes{}) == to_bytes("lower");
    fs::remove_all(folder, error);
    return both;
  }();
  return work;
}

bool running_under_wine() {
#ifdef _WIN32
  // Wine's ntdll exports its version; Windows' never does.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace qor::testing

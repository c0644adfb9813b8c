/*
 * Grants a chart change from the caller's right and a marker file, looked up anew rather than
 * cached.
 */
#include "core/directives/chart_permission.hpp"

#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"

namespace qor {

bool freeacnt_present(const std::filesystem::path& data_dir) {
  return platform::file_info(data_dir / kFreeAccountsFile).has_value();
}

bool chart_change_allowed(const DispatcherSettings& settings, bool u_right) {
  // Without the right, the disk is not consulted.
  return u_right && freeacnt_present(settings.data_dir);
}

}  // namespace qor

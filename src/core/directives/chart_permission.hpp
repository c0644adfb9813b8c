// The permission of A and K to change the first levels of the chart: the U right and a file
// FREEACNT in the data directory (its content is never read).
#pragma once

#include <filesystem>

#include "core/dispatcher/basic_dispatcher.hpp"

namespace qor {

bool freeacnt_present(const std::filesystem::path& data_dir);
bool chart_change_allowed(const DispatcherSettings& settings, bool u_right);

}  // namespace qor

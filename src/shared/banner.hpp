// The server's banner: the name of the system and its version. One constant serves the status
// file, the ready line of the log, the answer of directive V and the base image, which is
// therefore refused when it was written under another banner.
#pragma once

#include <string_view>

namespace qor {

inline constexpr std::string_view kServerBanner = "qor-server 1.0";

}  // namespace qor

// Texts from outside (user names, directives, file names) made safe for the server log: control
// characters (C0, DEL and C1) are written as \xNN, so that a client cannot end a log line early or
// forge one. Everything else is kept as it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qor {

std::string log_safe(std::string_view text);
std::string log_safe_path(const std::filesystem::path& path);

}  // namespace qor

// A path as UTF-8 text, as it was built, for texts that others read (the status file). On
// Windows path::string() would encode again the bytes of a path built from UTF-8 text; this
// gives them back as they were. Elsewhere it is path::string().
#pragma once

#include <filesystem>
#include <string>

namespace qor::platform {

std::string path_text(const std::filesystem::path& path);

}  // namespace qor::platform

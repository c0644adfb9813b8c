// A file of a test read back as text, on every system the tests run on.
#pragma once

#include <filesystem>
#include <string>

namespace qor::testing {

// The file's bytes as they are; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The same, or "<missing>" when there is no file to read, for tests that tell the two apart.
std::string read_text_or_missing(const std::filesystem::path& path);

}  // namespace qor::testing

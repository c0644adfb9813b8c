/*
 * Both readers take the whole file through platform::read_file and differ only in what stands for
 * a failed read, so an empty file gives "" from either.
 */
#include "support/file_text.hpp"

#include "platform/fs.hpp"
#include "shared/bytes.hpp"

namespace qor::testing {

std::string read_text(const std::filesystem::path& path) {
  const auto bytes = platform::read_file(path);
  return bytes ? std::string(as_chars(*bytes)) : std::string();
}

std::string read_text_or_missing(const std::filesystem::path& path) {
  const auto bytes = platform::read_file(path);
  return bytes ? std::string(as_chars(*bytes)) : std::string("<missing>");
}

}  // namespace qor::testing

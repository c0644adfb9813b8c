/*
 * Finds and reads the fixed files of a data directory, from the name through the raw bytes to the
 * parsed chart of accounts, passing each failure on to the caller.
 */
#include "core/dispatcher/base_file_reader.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace qor {

std::filesystem::path base_file_path(const std::filesystem::path& data_dir, std::string_view name) {
  if (auto found = platform::find_entry(data_dir, name)) return *found;
  return data_dir / std::filesystem::path(std::string(name));
}

Result<Bytes> read_base_file(const std::filesystem::path& path) {
  // The check comes before the read so that an absent file gets its own message and kNotFound
  // instead of a general read error.
  if (!platform::file_info(path)) {
    return fail(fmt::format("Нет файла {}", platform::path_text(path)), ErrorKind::kNotFound);
  }
  return platform::read_file(path);
}

Result<AccountTree> load_account_file(const std::filesystem::path& path) {
  auto bytes = read_base_file(path);
  if (!bytes) return fail(bytes.error());
  return parse_account_file(*bytes);
}

}  // namespace qor

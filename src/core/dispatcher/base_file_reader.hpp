// Reading the fixed files of a data directory: finding a file by its name with letter case
// ignored, reading it whole, and loading the chart of accounts. Shared by the engine's loaders of
// the knowledge base, the dispatcher's construction and the rollback of a batch, so that all of
// them find, read and refuse the chart the same way. Nothing here writes or logs. A file whose
// metadata cannot be read fails with kNotFound "Нет файла <path>"; a read error comes as it is;
// then the parser's result.
#pragma once

#include <filesystem>
#include <string_view>

#include "shared/base/trees/account_tree.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

// A file of the data directory, its name matched ignoring ASCII letter case; the exact name when
// nothing matches.
std::filesystem::path base_file_path(const std::filesystem::path& data_dir, std::string_view name);

// The whole file at `path`.
Result<Bytes> read_base_file(const std::filesystem::path& path);

// The chart of accounts in the file at `path`.
Result<AccountTree> load_account_file(const std::filesystem::path& path);

}  // namespace qor

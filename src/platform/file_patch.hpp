// In-place changes of an existing file: pieces written at given offsets, an optional cut of the
// length, then a flush to disk. For putting records back into a file that may be held open
// elsewhere, where replacing the file would leave the holder on the old one. Never creates or
// truncates the file first. Failures are kIo / kNotFound errors naming the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor::platform {

struct FilePatch {
  std::uint64_t offset = 0;
  BytesView data;
};

// Writes the pieces in the order given, then, when max_size is given and the file is longer,
// cuts it to max_size, and flushes the file.
Status patch_file(const std::filesystem::path& path, std::span<const FilePatch> pieces,
                  std::optional<std::uint64_t> max_size);

}  // namespace qor::platform

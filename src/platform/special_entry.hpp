// What may stand in a file's place instead of a regular file, and the one text that refuses it on
// every system. Internal to the platform layer: its file openers use only regular files, so that
// a link never leads a read or a write out of its folder and a pipe or device never holds the
// reader.
#pragma once

#include <filesystem>
#include <string_view>

#include "shared/error.hpp"

namespace qor::platform {

enum class SpecialEntry { kLink, kFolder, kPipe, kDevice, kSocket, kOther };

// "не удалось открыть файл PATH: на его месте именованный канал" (kIo), `what` saying what
// failed.
std::unexpected<Error> refuse_special_entry(std::string_view what,
                                            const std::filesystem::path& path, SpecialEntry entry);

}  // namespace qor::platform

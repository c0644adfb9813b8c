// The folder tools/sample_base/base as the build carries it (tools/sample_base/embed.cmake): the
// sample base's description and the files it names, each by its path in the folder.
#pragma once

#include <span>
#include <string_view>

namespace qor {

struct SampleFile {
  std::string_view name;   // "sample-base.txt", "HELP/HELP.HLP"
  std::string_view bytes;  // as they are in the folder
};

extern const std::span<const SampleFile> kSampleBaseFiles;

}  // namespace qor

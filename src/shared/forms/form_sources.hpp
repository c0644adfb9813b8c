// Form sources on disk as directive C needs them: the request program written to TEMP~~~~.RPT of
// the data directory, and a form source read back into text lines. Nothing here compiles or
// runs; failures are the file system's errors, or the refusal of an enciphered form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/file_names.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

// Writes every line's raw bytes followed by CR LF (none: an empty file) into TEMP~~~~.RPT of
// `dir`, creating or truncating it; gives the file's path.
Result<std::filesystem::path> write_temp_rpt(const std::filesystem::path& dir,
                                             const std::optional<std::vector<Bytes>>& lines);

// The Cp866 text lines of a form file. A file whose second line begins with "EN.." is enciphered
// and is refused while no decryption routine is available.
Result<std::vector<std::string>> read_form_source(const std::filesystem::path& path);

}  // namespace qor

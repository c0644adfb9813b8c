// The sample base of the demo, made from the description in tools/sample_base/base (the example of
// docs/BASE-FORMAT.md): two users, a short chart of accounts with sub-accounts under the root
// "План", two groups of operation kinds whose posting lines keep every posting as a ta fact (the
// program TAFACT), the report form OSTATKI (the cash-desk balances at the end of the working
// month), help texts for ? and freeacnt; and, which no description carries, three operations in
// every month from January up to the given one, written by the production writers.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base_description/make_base.hpp"
#include "platform/time.hpp"
#include "shared/error.hpp"

namespace qor {

// The options the base is served with (scripts/demo writes them out too): the server keeps the
// ta facts of every month, so the standard reports answer for any period of the year.
inline constexpr std::array<std::string_view, 3> kSampleServerOptions = {"--factmonths", "1", "12"};

// The name of the sample's description in its folder.
inline constexpr std::string_view kSampleDescriptionName = "sample-base.txt";

// The folder of the sample's description as the build carries it.
BaseFileSource sample_file_source();

// Writes the base of `today`'s year into the folder, which must be absent or empty; gives the
// number of operations written.
Result<std::size_t> write_sample_base(const std::filesystem::path& data_dir,
                                      const platform::DateTime& today);

}  // namespace qor

// The sample base of the demo: two users, a short chart of accounts with sub-accounts, two groups
// of operation kinds whose posting lines keep every posting as a ta fact (the program TAFACT),
// three operations in every month from January up to the given one, and the report form OSTATKI
// (the cash-desk balances at the end of the working month).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/time.hpp"
#include "shared/error.hpp"

namespace qor {

// The options the base is served with (scripts/demo writes them out too): the server keeps the
// ta facts of every month, so the standard reports answer for any period of the year.
inline constexpr std::array<std::string_view, 3> kSampleServerOptions = {"--factmonths", "1", "12"};

// Writes the base of `today`'s year into the folder (made when missing), replacing the base
// files there; gives the number of operations written.
Result<std::size_t> write_sample_base(const std::filesystem::path& data_dir,
                                      const platform::DateTime& today);

}  // namespace qor

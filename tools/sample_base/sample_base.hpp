// The sample base of the demo: two users, a short chart of accounts with sub-accounts, two groups
// of operation kinds, three operations in every month from January up to the given one, and the
// report form OSTATKI (the cash-desk balances at the end of the working month).
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/time.hpp"
#include "shared/error.hpp"

namespace qor {

// Writes the base of `today`'s year into the folder (made when missing), replacing the base
// files there; gives the number of operations written.
Result<std::size_t> write_sample_base(const std::filesystem::path& data_dir,
                                      const platform::DateTime& today);

}  // namespace qor

// What the txn tests ask of a request's transaction as recovery and the transport do it, and of
// the registry, which only tests read whole.
#pragma once

#include <filesystem>
#include <vector>

#include "core/txn/txn_registry.hpp"
#include "shared/error.hpp"

namespace qor::testing {

// The rollback recovery makes of a folder: plan_rollback, and apply_rollback when the plan
// finds no problem (returned as an error before anything changes).
Status roll_back(const std::filesystem::path& txn_dir, const std::filesystem::path& data_dir);
// Every settled request the registry holds; an unreadable registry is an error.
Result<std::vector<SettledRequest>> settled_in_registry(const std::filesystem::path& data_dir);

}  // namespace qor::testing

/*
 * Lets tests run the rollback of a transaction folder in two steps, plan then apply, and fetch the
 * settled requests from the registry.
 */
#include "support/txn_probe.hpp"

#include <utility>

#include "core/txn/txn_internal.hpp"
#include "core/txn/txn_rollback.hpp"

namespace qor::testing {

Status roll_back(const std::filesystem::path& txn_dir, const std::filesystem::path& data_dir) {
  auto plan = plan_rollback(txn_dir, data_dir);
  if (!plan) return fail(plan.error());
  // A problem arrives inside a plan that itself succeeded, so it needs a check of its own before
  // apply_rollback.
  if (plan->problem) return fail(*plan->problem, ErrorKind::kInvalidData);
  return apply_rollback(*plan);
}

Result<std::vector<SettledRequest>> settled_in_registry(const std::filesystem::path& data_dir) {
  auto registry = txn_internal::read_registry(data_dir);
  if (!registry) return fail(registry.error());
  return std::move(registry->settled);
}

}  // namespace qor::testing

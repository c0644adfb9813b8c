// Users of the rights table for the tests of the request exchange.
#pragma once

#include <string>
#include <utility>

#include "shared/base/rights.hpp"

namespace qor::testing {

inline UserRights test_user(std::string name, std::string key, bool admin = false) {
  UserRights rights;
  rights.name = std::move(name);
  rights.key = std::move(key);
  rights.admin = admin ? 1 : 0;
  return rights;
}

}  // namespace qor::testing

// The base and the server a hostile clerk's end-to-end tests attack: a clerk who may send programs
// (R ALL) with the whole E but may not stop the server's work (no U), beside an administrator.
#pragma once

#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "support/server_process.hpp"

namespace qor::testing {

// ADMIN (key K1) with U, CLIENT (key K2) with R ALL and E; the accounts 50 and 51 with the kind
// Sales/Cash between them, and "%", the pseudo-account whose extra parameters a report's own
// values are.
inline TestBase hostile_clerk_base() {
  TestBase base;
  base.users = {{"ADMIN", "K1", {"R ALL", "U", "P", "T ·ALL·"}},
                {"CLIENT", "K2", {"R ALL", "E", "T ·ALL·"}}};
  base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}, {"%", "Отчет", 0.0, {}}};
  base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
  return base;
}

// The environment of a server whose memory is what it holds (with `more` after it): the
// sanitizer of the test build otherwise keeps what the server frees for a while before it hands
// it out again.
inline std::vector<std::string> without_quarantine(std::vector<std::string> more = {}) {
  for (std::string& option : without_sanitizer_quarantine()) more.push_back(std::move(option));
  return more;
}

}  // namespace qor::testing

// Whether a new sub-account of an account would leave a kept operation short of a level: an
// operation of a kind whose branch loop ("# code") walks the account's sub-accounts with lines
// that take "@" answers keeps one pass's answers for each sub-account the account had when it
// was entered, and a pass for one added later finds no level of its own (or, placed before
// others, takes theirs), so that every rebuild of every user stops at it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "shared/error.hpp"

namespace qor {

// The key of a kept operation (month letter and number) whose kind walks the sub-accounts of
// `account` in a branch loop whose lines take "@" answers; none when the journal keeps no such
// operation. The tree of kinds is asked first: the month files are read only when one of its
// branch loops walks the account with such lines, and only until the first such operation. An
// I/O error of a month file is the error.
Result<std::optional<std::string>> operation_short_of_a_pass(BasicDispatcher& dispatcher,
                                                             std::size_t account);

}  // namespace qor

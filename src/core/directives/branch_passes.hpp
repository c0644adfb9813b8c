// Whether a change of an account's sub-accounts would leave a kept operation's passes without
// their answers: an operation of a kind whose branch loop ("# code") walks the account's
// sub-accounts with lines that take "@" answers keeps one pass's answers for each sub-account the
// account had when it was entered, in their order. A pass for one added later finds no level of
// its own (or, placed before others, takes theirs), so that every rebuild of every user stops at
// it (A); with one taken out before others, each later pass takes the answers of the pass before
// it, silently (K).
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

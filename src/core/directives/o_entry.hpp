// What entering an operation (O) and replacing one (O KEY=) both check before they write: the
// month right, the kind (the record's path through the tree of kinds), that it is not empty, the
// branch right and the "@" levels, in one place so that a mend reaches both.
#pragma once

#include <optional>
#include <string_view>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/rights.hpp"
#include "shared/bytes.hpp"
#include "shared/posting/posting.hpp"

namespace qor {

struct DirectiveAnswer;

inline constexpr std::string_view kNotEntered = "E-60: опеpация не введена: ";

// The order of an entry's checks: entering asks the kind before the rest, replacing after the
// branch right.
enum class EntryOrder { kEntering, kReplacing };

// Every check of an operation's entry, one refusal answered at most: the month right (for the
// day and month the operation lands in), the kind (account references written into the record
// as account levels, parameter levels given their code), that it is not empty, the branch right,
// and then its "@" levels as the posting would judge them: an operation no posting can take would
// stop every balance of every user at every rebuild, posted at once or not, so it is refused
// with the posting's message whenever it would be posted. False when refused.
bool entry_allowed(BasicDispatcher& dispatcher, const UserRights& rights, JournalRecord& record,
                   int month, Byte day, EntryOrder order, DirectiveAnswer& answer);

// Where a kept record's path through the tree of kinds ends, walked as an entry walks it (and as
// the posting does); none when the walk reaches no kind the posting would reach. The kept record
// is not changed.
std::optional<KindPlace> kept_kind_place(const DispatcherKnowledge& knowledge,
                                         JournalRecord record);

}  // namespace qor

// Owned by the transactions helper, which extends this header (snapshot, commit, rollback); the
// dispatcher wrote this first minimal form because it sets the touched flag.
//
// The in-memory undo state of the request being run, committed or rolled back whole.
#pragma once

namespace qor {

struct BatchTransaction {
  bool touched = false;  // a directive of the request may have changed the state
};

}  // namespace qor

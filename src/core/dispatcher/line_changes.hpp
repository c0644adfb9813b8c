// What one line did to what the base keeps, as its handler noted it: the one record the
// transport, the log and the answer's room read, never the line's letter. A handler notes each
// change it made (what it changed, and whether that needed a right the requester holds) and the
// duties it leaves (the update markers); the transport gathers the lines of a request into one
// record, whose duties are done once for the request (change_duties.hpp).
#pragma once

#include <cstdint>

namespace qor {

// What a line may change of what the base keeps, as bits of LineChanges::changed.
enum BaseChange : std::uint8_t {
  kDataFile = 1U << 0,     // a file of the data directory: a month, documents, EXTRD.DAT, the
                           // state files of Q
  kChart = 1U << 1,        // the chart of accounts
  kRecountFlag = 1U << 2,  // the recount switched on or off
  kStaleness = 1U << 3,    // the balances marked stale from a month on
  kServerState = 1U << 4,  // W: exclusive state, a reload or the stop asked for, forms compiled
};

struct LineChanges {
  std::uint8_t changed = 0;  // BaseChange bits
  // One of the changes needed a right the requester holds (the U right with freeacnt, a branch,
  // the right to change another user's operations, a month right, the forms right of a run);
  // one that needed none ("P -", A's edit form, a further sub-account) is the requester's to
  // make as often as he likes, and weighs as a reading line does.
  bool by_right = false;
  // The update markers are due once the request's changes are kept.
  bool markers = false;

  void note(BaseChange what, bool needed_right) {
    changed = static_cast<std::uint8_t>(changed | what);
    by_right = by_right || needed_right;
  }
  void ask_markers() { markers = true; }
  // The lines of a request as one record.
  void add(const LineChanges& line) {
    changed = static_cast<std::uint8_t>(changed | line.changed);
    by_right = by_right || line.by_right;
    markers = markers || line.markers;
  }

  // The line changed something the base keeps.
  bool any() const { return changed != 0; }
  // It changed it by a right the requester holds: its log line is one of changes, and its time
  // is the request's alone, not the reading lines'.
  bool rightful() const { return changed != 0 && by_right; }
};

}  // namespace qor
